#!/usr/bin/python3
"""Writes plda_reference.json: PLDA rows of the scripted PldaRho test model, computed in float64 with NumPy.

Run from this folder: /usr/bin/python3 make_plda_reference.py
The model is a fixed 256 -> 128 matrix (pldaMatrix in Tests/Support/OfflineDiarizerBundles.cpp); the inputs are
33 embeddings, so a transform runs one batch of 32 rows and one of 1.
"""
import json

import numpy as np

ROWS = 33
matrix = np.array([[((row * 5 + column * 3) % 11 - 5) / 16.0 for column in range(256)] for row in range(128)])
inputs = np.array([[((r * 31 + j * 17) % 23 - 11) / 4.0 for j in range(256)] for r in range(ROWS)])
rho = inputs @ matrix.T

with open("plda_reference.json", "w") as out:
    json.dump({"embeddings": inputs.tolist(), "rho": rho.tolist()}, out, separators=(",", ":"))
