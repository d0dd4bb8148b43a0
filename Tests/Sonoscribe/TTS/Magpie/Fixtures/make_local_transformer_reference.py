#!/usr/bin/python3
"""Reference outputs of the Magpie local transformer for MagpieLocalTransformerTests.

The weights follow MagpieBundles::weightValue; the arithmetic is float32 throughout, in the operation order of
the C++ code. Run with Debian's python3 (numpy): /usr/bin/python3 make_local_transformer_reference.py
"""
import json
import os

import numpy as np

D, F, P, M, N, C = 256, 1024, 10, 4, 8, 2
f32 = np.float32


def weights(salt, count, norm=False):
    index = np.arange(count, dtype=np.int64)
    values = ((index * 37 + salt * 101) % 17 - 8).astype(f32) / f32(512)
    return values + f32(1) if norm else values


in_w = weights(0, D * M).reshape(D, M)
in_b = weights(1, D)
pos = weights(2, P * D).reshape(P, D)
norm1 = weights(3, D, True)
norm2 = weights(4, D, True)
qkv_w = weights(5, 3 * D * D).reshape(3 * D, D)
o_w = weights(6, D * D).reshape(D, D)
ffn1 = weights(7, F * D).reshape(F, D)
ffn2 = weights(8, D * F).reshape(D, F)
out_w = [weights(9 + 2 * c, N * D).reshape(N, D) for c in range(C)]
out_b = [weights(10 + 2 * c, N) for c in range(C)]


def layer_norm(x, scale):
    mean = x.sum(axis=-1, keepdims=True) / f32(D)
    centred = x - mean
    variance = (centred * centred).sum(axis=-1, keepdims=True) / f32(D)
    return centred * (f32(1) / np.sqrt(variance + f32(1e-5))) * scale


def gelu(a):
    t = a * a * a * f32(0.044715) + a
    return (np.tanh(t * f32(0.7978846)) + f32(1)) * a * f32(0.5)


def project(hidden):
    return in_b + in_w @ hidden


def forward(sequence):
    n = sequence.shape[0]
    x = sequence + pos[:n]
    h = layer_norm(x, norm1)
    qkv = h @ qkv_w.T
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    scores = (q @ k.T) * f32(1.0 / np.sqrt(D))
    e = np.zeros_like(scores)
    for p in range(n):
        row = scores[p, :p + 1]
        e[p, :p + 1] = np.exp(row - row.max())
        e[p, :p + 1] *= f32(1) / e[p, :p + 1].sum()
    r = x + (e @ v) @ o_w.T
    g = gelu(layer_norm(r, norm2) @ ffn1.T)
    return r + g @ ffn2.T


hidden = np.array([0.5, -1.0, 0.25, 2.0], dtype=f32)
# Row of code 3 in codebook 0's table (MagpieBundles::audioValue).
row = np.array([3 / 8 + k / 64 for k in range(M)], dtype=f32)
sequence = np.stack([project(hidden), project(row)])
output = forward(sequence)
logits = [out_b[c] + out_w[c] @ output[c] for c in range(C)]

reference = {
    "hidden": hidden.tolist(),
    "embeddingRow": row.tolist(),
    "projected": sequence[0].tolist(),
    "forward": output.reshape(-1).tolist(),
    "logits": [l.tolist() for l in logits],
}
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "MagpieLocalTransformerReference.json")
with open(path, "w") as file:
    json.dump(reference, file)
    file.write("\n")
