#!/usr/bin/python3
"""Writes whisper_mel_reference.json: 3,000 samples and their 128-bin Whisper log-mel spectrogram (18 frames).

Independent of the C++ front end: the DFT is NumPy's real FFT (in double precision) of each periodic-Hann frame,
the filter bank is built with NumPy from the HTK mel formulas with area normalisation, then log10 of the powers
clipped at 1e-10, an 8-decade range below the maximum and (x + 4) / 4. Frames are not centred; samples past the
end count as zero, so the last frames are partly padding.
Run with Debian's Python: /usr/bin/python3 make_whisper_mel_reference.py
"""
import json
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
N_FFT, HOP, N_MELS, RATE = 400, 160, 128, 16000

rng = np.random.default_rng(20240611)
t = np.arange(3000) / RATE
samples = (0.4 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 3150 * t + 0.7)
           + 0.05 * rng.standard_normal(t.size)).astype(np.float32)

window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT))
frames = samples.size // HOP
padded = np.concatenate([samples.astype(np.float64), np.zeros(N_FFT)])
spectrum = np.stack([np.fft.rfft(padded[f * HOP:f * HOP + N_FFT] * window) for f in range(frames)], axis=1)
power = np.abs(spectrum) ** 2                                    # 201 x frames

def mel(hz):
    return 2595 * np.log10(1 + hz / 700)

def hz(m):
    return 700 * (10 ** (m / 2595) - 1)

freqs = RATE * np.arange(N_FFT // 2 + 1) / N_FFT
edges = hz(np.linspace(mel(0.0), mel(8000.0), N_MELS + 2))
rising = (freqs[None, :] - edges[:-2, None]) / (edges[1:-1] - edges[:-2])[:, None]
falling = (edges[2:, None] - freqs[None, :]) / (edges[2:] - edges[1:-1])[:, None]
bank = np.maximum(0, np.minimum(rising, falling)) * (2 / (edges[2:] - edges[:-2]))[:, None]

log_mel = np.log10(np.maximum(bank @ power, 1e-10))
log_mel = np.maximum(log_mel, log_mel.max() - 8)
reference = (log_mel + 4) / 4

(HERE / "whisper_mel_reference.json").write_text(json.dumps({
    "samples": [float(x) for x in samples],
    "mel": [[round(float(v), 7) for v in row] for row in reference],
}, separators=(",", ":")) + "\n")
