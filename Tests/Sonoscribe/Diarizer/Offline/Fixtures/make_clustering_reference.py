#!/usr/bin/python3
"""Writes clustering_reference.json: brute-force centroid linkage and VBx references, computed with NumPy.

Run from this folder: /usr/bin/python3 make_clustering_reference.py

- "linkage": random point sets with their merge tables. Each step merges the globally closest pair of active
  clusters (Euclidean distance between centroids); the new cluster is node n + k with the size-weighted centroid.
- "vbx": features, psi, warm-start labels and settings with the responsibilities, weights and ELBO values of
  VBx without speaker transitions (one-hot warm start smoothed by a softmax of 7 x the row).
"""
import json

import numpy as np

rng = np.random.default_rng(20240611)


def brute_force_linkage(points):
    n = len(points)
    centroids = {i: points[i].copy() for i in range(n)}
    sizes = {i: 1 for i in range(n)}
    rows = []
    for k in range(n - 1):
        active = sorted(centroids)
        best = None
        for x in range(len(active)):
            for y in range(x + 1, len(active)):
                a, b = active[x], active[y]
                d = float(np.sum((centroids[a] - centroids[b]) ** 2))
                if best is None or d < best[0]:
                    best = (d, a, b)
        d, a, b = best
        node = n + k
        centroids[node] = (centroids[a] * sizes[a] + centroids[b] * sizes[b]) / (sizes[a] + sizes[b])
        sizes[node] = sizes[a] + sizes[b]
        rows.append([min(a, b), max(a, b), float(np.sqrt(d)), sizes[node]])
        del centroids[a], centroids[b]
    return rows


def vbx(X, phi, labels, speakers, max_iterations, epsilon, Fa, Fb, smoothing=7.0):
    T, D = X.shape
    gamma = np.zeros((T, speakers))
    gamma[np.arange(len(labels)), labels] = 1.0
    v = smoothing * gamma
    e = np.exp(v - v.max(axis=1, keepdims=True))
    gamma = e / e.sum(axis=1, keepdims=True)
    gamma /= gamma.sum(axis=1, keepdims=True)
    initial = gamma.copy()
    pi = np.full(speakers, 1.0 / speakers)
    phi = np.maximum(phi, 1e-12)
    rho = X * np.sqrt(phi)
    G = -0.5 * (np.sum(X ** 2, axis=1) + D * np.log(2 * np.pi))
    elbos = []
    previous = -np.finfo(float).max
    for i in range(max_iterations):
        N = gamma.sum(axis=0)
        invL = 1.0 / (1.0 + Fa / Fb * N[:, None] * phi[None, :])
        alpha = Fa / Fb * invL * (gamma.T @ rho)
        q = np.sum((invL + alpha ** 2) * phi, axis=1)
        L = Fa * (rho @ alpha.T - 0.5 * q[None, :] + G[:, None])
        v = L + np.log(np.maximum(pi, 1e-8))[None, :]
        m = v.max(axis=1, keepdims=True)
        e = np.exp(v - m)
        z = e.sum(axis=1, keepdims=True)
        gamma = e / z
        evidence = float(np.sum(m[:, 0] + np.log(z[:, 0])))
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = evidence + Fb / 2 * (np.sum(np.log(invL)) - np.sum(invL) - np.sum(alpha ** 2) + speakers * D)
        elbos.append(float(elbo))
        if i > 0 and abs(elbo - previous) < epsilon:
            break
        previous = elbo
    return initial, gamma, pi, elbos


linkage = []
for n, dim in [(5, 2), (9, 3), (16, 4)]:
    points = rng.normal(size=(n, dim))
    linkage.append({"points": points.tolist(), "merges": brute_force_linkage(points)})

cases = []
# Two speakers apart in a 4-value space with its own psi.
X = np.vstack([rng.normal(loc=2.0, size=(4, 4)), rng.normal(loc=-2.0, size=(3, 4))])
labels = [0, 0, 1, 0, 1, 1, 1]
psi = np.array([2.0, 1.5, 0.75, 0.25])
initial, gamma, pi, elbos = vbx(X, psi, labels, 2, 20, 1e-4, 0.07, 0.8)
cases.append({"name": "two speakers", "features": X.tolist(), "psi": psi.tolist(), "labels": labels,
              "gamma": gamma.tolist(), "pi": pi.tolist(), "elbos": elbos, "initial": initial.tolist()})
# 128-value rho features with a psi of 127 values: unit variances are used instead.
X = np.vstack([rng.normal(loc=0.3, size=(3, 128)), rng.normal(loc=-0.3, size=(3, 128))])
labels = [0, 1, 0, 1, 1, 2]
initial, gamma, pi, elbos = vbx(X, np.ones(128), labels, 3, 20, 1e-4, 0.07, 0.8)
cases.append({"name": "psi of 127 values", "features": X.tolist(), "psi": [0.5] * 127, "labels": labels,
              "gamma": gamma.tolist(), "pi": pi.tolist(), "elbos": elbos, "initial": initial.tolist()})

with open("clustering_reference.json", "w") as out:
    json.dump({"linkage": linkage, "vbx": cases}, out, separators=(",", ":"))
