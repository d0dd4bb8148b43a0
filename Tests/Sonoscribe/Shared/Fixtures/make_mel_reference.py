#!/usr/bin/python3
"""Writes mel_reference.json: Slaney mel filter banks and log-mel frames computed in float64 with NumPy.

Run from this folder: /usr/bin/python3 make_mel_reference.py
The formulation is deliberately independent of the library's: mel points from the Slaney formula in double
precision, triangles from ramp differences, power spectra from numpy.fft.rfft.
"""
import json

import numpy as np

F_SP = 200.0 / 3.0
MIN_LOG_HZ = 1000.0
MIN_LOG_MEL = MIN_LOG_HZ / F_SP
LOGSTEP = np.log(6.4) / 27.0


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f >= MIN_LOG_HZ, MIN_LOG_MEL + np.log(np.maximum(f, 1e-10) / MIN_LOG_HZ) / LOGSTEP, f / F_SP)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= MIN_LOG_MEL, MIN_LOG_HZ * np.exp(LOGSTEP * (m - MIN_LOG_MEL)), F_SP * m)


def filterbank(sr, n_fft, n_mels):
    fft_freqs = np.linspace(0.0, sr / 2.0, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights


def hann(n, periodic):
    d = n if periodic else n - 1
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / d)


def log_mel(audio, last, case):
    n_fft, win, hop = case["nFFT"], case["winLength"], case["hopLength"]
    pad = n_fft // 2
    x = audio.astype(np.float64)
    y = x - case["preemph"] * np.concatenate([[last], x[:-1]])
    padded = np.concatenate([np.zeros(pad), y, np.zeros(pad)])
    frames = (len(padded) - win) // hop + 1
    window = np.zeros(n_fft)
    offset = (n_fft - win) // 2
    window[offset:offset + win] = hann(win, case["periodic"])
    fb = filterbank(case["sampleRate"], n_fft, case["nMels"])
    out = []
    for t in range(frames):
        start = t * hop
        frame = np.zeros(n_fft)
        chunk = padded[start:start + n_fft]
        frame[:len(chunk)] = chunk
        power = np.abs(np.fft.rfft(frame * window)) ** 2
        mel = fb @ power
        if case["clamped"]:
            out.append(np.log(np.maximum(mel, case["logFloor"])))
        else:
            out.append(np.log(mel + case["logFloor"]))
    return np.array(out)  # frames x bands


def main():
    rng = np.random.default_rng(20261212)
    cases = [
        dict(sampleRate=16000, nFFT=256, winLength=200, hopLength=80, nMels=32, preemph=0.97,
             logFloor=2.0 ** -24, clamped=False, periodic=True, samples=800, last=0.25),
        dict(sampleRate=16000, nFFT=400, winLength=400, hopLength=160, nMels=24, preemph=0.97,
             logFloor=1e-5, clamped=True, periodic=False, samples=1000, last=-0.5),
    ]
    for case in cases:
        n = case.pop("samples")
        t = np.arange(n) / case["sampleRate"]
        audio = (0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.05 * rng.standard_normal(n)).astype(np.float32)
        case["audio"] = [float(v) for v in audio]
        case["filterbank"] = [[float("%.9g" % w) for w in row]
                              for row in filterbank(case["sampleRate"], case["nFFT"], case["nMels"])]
        # Frames in frame-major order, as computeFlatTransposed lays them out.
        case["logMel"] = [[float("%.7g" % v) for v in frame] for frame in log_mel(audio, case["last"], case)]
    with open("mel_reference.json", "w") as f:
        json.dump({"cases": cases}, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
