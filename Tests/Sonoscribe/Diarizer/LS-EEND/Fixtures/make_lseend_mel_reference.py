#!/usr/bin/python3
"""Writes lseend_mel_reference.json: the LS-EEND front end's normalised log-mel frames, in float64 with NumPy.

Run from this folder: /usr/bin/python3 make_lseend_mel_reference.py
One centred STFT over the whole recording (nFFT/2 zeros in front, periodic Hann window, Slaney mel bank),
log10 of the mel power clamped at 1e-10, each band minus its running mean over the frames so far.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../Shared/Fixtures"))
from make_mel_reference import filterbank, hann  # noqa: E402

CONFIG = dict(chunkSize=2, frameDurationSeconds=0.08, maxSpeakers=2, sampleRate=8000, maxNspks=2,
              hopLength=80, winLength=200, nMels=8, contextSize=2, subsampling=4, convDelay=1, nUnits=4,
              nHeads=2, encNLayers=1, decNLayers=1, convKernelSize=2)
N_FFT = 256


def normalised_mel(audio):
    c = CONFIG
    hop, win = c["hopLength"], c["winLength"]
    padded = np.concatenate([np.zeros(N_FFT // 2), audio.astype(np.float64)])
    frames = (len(padded) - N_FFT) // hop + 1
    window = np.zeros(N_FFT)
    offset = (N_FFT - win) // 2
    window[offset:offset + win] = hann(win, True)
    fb = filterbank(c["sampleRate"], N_FFT, c["nMels"])
    out = []
    mean = np.zeros(c["nMels"])
    for t in range(frames):
        frame = padded[t * hop:t * hop + N_FFT]
        power = np.abs(np.fft.rfft(frame * window)) ** 2
        value = np.log10(np.maximum(fb @ power, 1e-10))
        mean += (value - mean) / (t + 1)
        out.append(value - mean)
    return np.array(out)


def main():
    rng = np.random.default_rng(20260315)
    n = 3 * 640 + 48  # three audio chunks beyond the window's context
    t = np.arange(n) / CONFIG["sampleRate"]
    audio = (0.4 * np.sin(2 * np.pi * 300.0 * t) * (t < 0.12) + 0.2 * np.sin(2 * np.pi * 1800.0 * t)
             + 0.02 * rng.standard_normal(n)).astype(np.float32)
    reference = dict(config=CONFIG, audio=[float(v) for v in audio],
                     mel=[[float("%.7g" % v) for v in frame] for frame in normalised_mel(audio)])
    with open("lseend_mel_reference.json", "w") as f:
        json.dump(reference, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
