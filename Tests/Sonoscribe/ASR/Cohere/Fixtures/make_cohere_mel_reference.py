#!/usr/bin/python3
"""Writes cohere_mel_reference.json: the Cohere front end's normalised log-mel spectrogram, in float64 with NumPy.

Run from this folder: /usr/bin/python3 make_cohere_mel_reference.py
Pre-emphasis 0.97, nFFT/2 zeros on both sides, a symmetric 400-point Hann window centred in 512 points, the power
spectrum, a Slaney mel bank of 128 bands over 0 to 8 kHz, ln(2^-24 + energy), and per-band mean and standard
deviation (divided by V - 1) over the V = n / hop frames that hold audio; the frames after them are zero.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../Shared/Fixtures"))
from make_mel_reference import filterbank, hann  # noqa: E402

SAMPLE_RATE, N_FFT, WIN, HOP, N_MELS = 16000, 512, 400, 160, 128
PREEMPH, GUARD, EPSILON = 0.97, 2.0 ** -24, 1e-5


def clip(count):
    rng = np.random.RandomState(7)
    t = np.arange(count) / SAMPLE_RATE
    audio = (0.3 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1375 * t) * np.linspace(0, 1, count)
             + 0.1 * np.sin(2 * np.pi * 3100 * t) + 0.05 * rng.standard_normal(count))
    return audio.astype(np.float32)


def cohere_mel(audio):
    x = audio.astype(np.float64)
    y = np.concatenate([x[:1], x[1:] - PREEMPH * x[:-1]])
    pad = N_FFT // 2
    padded = np.concatenate([np.zeros(pad), y, np.zeros(pad)])
    frames = (len(padded) - N_FFT) // HOP + 1
    window = np.zeros(N_FFT)
    offset = (N_FFT - WIN) // 2
    window[offset:offset + WIN] = hann(WIN, False)
    fb = filterbank(SAMPLE_RATE, N_FFT, N_MELS)
    spectrum = np.stack([np.abs(np.fft.rfft(padded[t * HOP:t * HOP + N_FFT] * window)) ** 2 for t in range(frames)])
    mel = np.log(GUARD + fb @ spectrum.T)
    valid = len(audio) // HOP
    if valid > 1:
        body = mel[:, :valid]
        mel[:, :valid] = (body - body.mean(axis=1, keepdims=True)) / (body.std(axis=1, ddof=1, keepdims=True) + EPSILON)
    mel[:, valid:] = 0.0
    return mel, valid


def main():
    audio = clip(4800)
    mel, valid = cohere_mel(audio)
    with open("cohere_mel_reference.json", "w") as out:
        json.dump({"audio": [float(str(v)) for v in audio], "validFrames": valid,
                   "mel": [[round(float(v), 7) for v in row] for row in mel]}, out, separators=(",", ":"))


if __name__ == "__main__":
    main()
