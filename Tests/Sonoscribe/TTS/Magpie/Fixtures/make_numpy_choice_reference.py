#!/usr/bin/python3
"""Draws of numpy.random.RandomState(seed).choice(n, p=probs) for MagpieRandomTests.

The probabilities are binary fractions, so their running sums are exact in 32 and 64 bits alike.
Run with Debian's python3 (numpy): /usr/bin/python3 make_numpy_choice_reference.py
"""
import json
import os

import numpy as np

cases = []
for seed, probs in [
    (0, [0.5, 0.5]),
    (5, [0.125, 0.25, 0.0, 0.625]),
    (12345, [k / 64 for k in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9)]),
    (4294967295, [0.0, 1.0, 0.0]),
]:
    state = np.random.RandomState(seed)
    draws = [int(state.choice(len(probs), p=probs)) for _ in range(200)]
    cases.append({"seed": seed, "probs": probs, "draws": draws})

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "MagpieNumpyChoiceReference.json")
with open(path, "w") as file:
    json.dump(cases, file)
    file.write("\n")
