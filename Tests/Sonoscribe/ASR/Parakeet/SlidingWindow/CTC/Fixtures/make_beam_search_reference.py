#!/usr/bin/python3
"""Writes beam_search_reference.json: a small CTC frame table and the exact totals of its best prefixes.

The totals come from brute force, independent of any beam search: every alignment of the frames is enumerated,
collapsed (repeats merged, blanks dropped) and its probability added to its prefix. With a word model, the
prefix's words add lm_weight * score + word_bonus each, scored as the ARPA rules say (the bigram's value, else the
previous word's backoff plus the word's unigram value, else -23.026 for an unknown word), all natural logs.
Run with Debian's Python: /usr/bin/python3 make_beam_search_reference.py
"""
import itertools
import json
import math
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
MARK = "\u2581"
VOCABULARY = {0: MARK + "the", 1: MARK + "cat", 2: MARK + "hat", 3: MARK + "s", 4: "at"}
BLANK = 5

# Per frame, the probability of each id 0..5 (normalised below). Greedy reads "the hat sat"; the bigram
# "the cat" is what the word model prefers.
PROBABILITIES = [
    [0.85, 0.02, 0.02, 0.005, 0.005, 0.10],
    [0.03, 0.02, 0.03, 0.01, 0.01, 0.90],
    [0.02, 0.42, 0.50, 0.01, 0.01, 0.04],
    [0.01, 0.06, 0.10, 0.02, 0.01, 0.80],
    [0.01, 0.02, 0.02, 0.90, 0.03, 0.02],
    [0.01, 0.01, 0.01, 0.02, 0.90, 0.05],
    [0.02, 0.02, 0.02, 0.02, 0.02, 0.90],
]


def log_probs():
    p = np.asarray(PROBABILITIES, dtype=np.float64)
    p /= p.sum(axis=1, keepdims=True)
    return np.log(p).astype(np.float32)


def read_arpa(path):
    unigrams, bigrams, section = {}, {}, None
    for raw in path.read_text().splitlines():
        line = raw.strip()
        if not line or line.startswith("ngram") or line == "\\data\\":
            continue
        if line == "\\end\\":
            break
        if line.startswith("\\"):
            section = line
            continue
        fields = line.split()
        ln10 = math.log(10.0)
        if section == "\\1-grams:":
            backoff = float(fields[2]) if len(fields) > 2 else 0.0
            unigrams[fields[1]] = (float(fields[0]) * ln10, backoff * ln10)
        elif section == "\\2-grams:":
            bigrams[(fields[1], fields[2])] = float(fields[0]) * ln10
    return unigrams, bigrams


def word_score(word, prev, unigrams, bigrams):
    if prev is not None and (prev, word) in bigrams:
        return bigrams[(prev, word)]
    backoff = unigrams[prev][1] if prev in unigrams else 0.0
    return backoff + (unigrams[word][0] if word in unigrams else -23.026)


def words_of(prefix):
    words = []
    for token in prefix:
        piece = VOCABULARY[token]
        if piece.startswith(MARK):
            words.append(piece[1:])
        elif words:
            words[-1] += piece
        else:
            words.append(piece)
    return [w for w in words if w]


def exact_prefix_totals(frames):
    totals = {}
    values = frames.astype(np.float64)
    for path in itertools.product(range(values.shape[1]), repeat=values.shape[0]):
        score = sum(values[t, token] for t, token in enumerate(path))
        prefix, previous = [], None
        for token in path:
            if token != BLANK and token != previous:
                prefix.append(token)
            previous = token
        key = tuple(prefix)
        totals[key] = np.logaddexp(totals[key], score) if key in totals else score
    return totals


def main():
    frames = log_probs()
    acoustic = exact_prefix_totals(frames)
    unigrams, bigrams = read_arpa(HERE / "standard.arpa")

    def ranked(lm_weight, word_bonus, use_lm, count=6):
        scored = []
        for prefix, total in acoustic.items():
            lm = 0.0
            if use_lm:
                prev = None
                for word in words_of(prefix):
                    lm += lm_weight * word_score(word, prev, unigrams, bigrams) + word_bonus
                    prev = word
            scored.append((total + lm, prefix))
        scored.sort(key=lambda item: -item[0])
        return [{"prefix": list(prefix), "total": round(float(total), 6)} for total, prefix in scored[:count]]

    cases = [
        {"name": "acoustic only", "lm": False, "lmWeight": 0.0, "wordBonus": 0.0, "beamWidth": 100000,
         "tokenCandidates": 5, "text": "the hat sat", "best": ranked(0.0, 0.0, False)},
        {"name": "bigram fused", "lm": True, "lmWeight": 0.5, "wordBonus": 1.0, "beamWidth": 100000,
         "tokenCandidates": 5, "text": "the cat sat", "best": ranked(0.5, 1.0, True)},
        {"name": "bigram fused, narrow beam", "lm": True, "lmWeight": 0.5, "wordBonus": 1.0, "beamWidth": 4,
         "tokenCandidates": 2, "text": "the cat sat", "best": []},
    ]
    reference = {
        "vocabulary": {str(k): v for k, v in VOCABULARY.items()},
        "blankId": BLANK,
        "logProbs": [[float(v) for v in frame] for frame in frames],
        "cases": cases,
    }
    # One frame and one case per line keeps the file small and readable.
    lines = ['{"vocabulary": ' + json.dumps(reference["vocabulary"], ensure_ascii=False) + ",",
             ' "blankId": ' + str(BLANK) + ",", ' "logProbs": [']
    lines += ["  " + json.dumps(frame) + ("," if i + 1 < len(frames) else "")
              for i, frame in enumerate(reference["logProbs"])]
    lines += [" ],", ' "cases": [']
    lines += ["  " + json.dumps(case) + ("," if i + 1 < len(cases) else "") for i, case in enumerate(cases)]
    lines += [" ]}"]
    (HERE / "beam_search_reference.json").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
