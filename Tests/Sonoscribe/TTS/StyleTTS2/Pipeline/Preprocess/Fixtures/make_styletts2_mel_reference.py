#!/usr/bin/python3
"""Writes styletts2_mel_reference.json: normalised log-mel frames of the StyleTTS2 reference front end, computed in
float64 with NumPy.

Run from this folder: /usr/bin/python3 make_styletts2_mel_reference.py
Independent of the library's formulation: the bank from ramp differences in double precision, spectra from
numpy.fft.rfft, frames gathered with stride tricks. The padding mirrors the input and clamps indices, so inputs
shorter than half the transform repeat their end samples.
"""
import json

import numpy as np

N_FFT, WIN, HOP, N_MELS, FILTER_RATE = 2048, 1200, 300, 80, 16000
MEAN, STD, EPS = -4.0, 4.0, 1e-5


def hz_to_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_to_hz(m):
    return 700.0 * (10.0 ** (np.asarray(m, dtype=np.float64) / 2595.0) - 1.0)


def filterbank():
    freqs = np.arange(N_FFT // 2 + 1) * (FILTER_RATE / N_FFT)
    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(FILTER_RATE / 2.0), N_MELS + 2))
    ramps = points[:, None] - freqs[None, :]
    widths = np.diff(points)
    bank = np.zeros((N_MELS, freqs.size))
    for b in range(N_MELS):
        rising = -ramps[b] / widths[b]
        falling = ramps[b + 2] / widths[b + 1]
        bank[b] = np.maximum(0.0, np.minimum(rising, falling))
    return bank


def window():
    padded = np.zeros(N_FFT)
    start = (N_FFT - WIN) // 2
    padded[start:start + WIN] = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(WIN) / WIN)
    return padded


def reflect_pad(x, pad):
    n = x.size
    left = np.array([x[min(n - 1, pad - k)] for k in range(pad)])
    right = np.array([x[max(0, n - 2 - t)] for t in range(pad)])
    return np.concatenate([left, x, right])


def log_mel(audio):
    padded = reflect_pad(audio.astype(np.float64), N_FFT // 2)
    frames = (padded.size - N_FFT) // HOP + 1
    windows = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP][:frames]
    power = np.abs(np.fft.rfft(windows * window(), axis=1)) ** 2
    mel = filterbank() @ power.T
    return (np.log(mel + EPS) - MEAN) / STD, frames


def signal(count, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(count) / 24000.0
    tone = 0.3 * np.sin(2 * np.pi * 220.0 * t) + 0.2 * np.sin(2 * np.pi * 1375.0 * t)
    return (tone + 0.05 * rng.standard_normal(count)).astype(np.float32)


cases = []
for count, seed in ((1000, 1), (3000, 2)):
    audio = signal(count, seed)
    mel, frames = log_mel(audio)
    cases.append({"audio": [float(v) for v in audio], "frames": int(frames),
                  "mel": [round(float(v), 7) for v in mel.reshape(-1)]})

with open("styletts2_mel_reference.json", "w") as out:
    json.dump({"cases": cases}, out)
