#!/usr/bin/python3
"""Writes keyword_dp_reference.json: small CTC frame tables with the best keyword alignment behind every cell.

Brute force, independent of any dynamic program: for every start frame, every alignment of the following frames
to the keyword's CTC expansion (t1, blank, t2, blank, ..., tN, blank) is enumerated. An alignment begins on t1
and each frame stays on its position, moves one on, or skips a blank into the next token (not between two equal
tokens, nor between two wildcards). Its score is the sum of the frames' log-probabilities of their positions
(a wildcard costs nothing; a blank outside the frame costs nothing). For every row e (frames consumed) and
every m, the best alignment of frames [start, e) that ends on token m or the blank after it gives the score,
the start frame and the row of its last keyword frame. Tables whose best alignments are not clearly unique are
drawn again, so float32 and float64 agree on the winner; exact ties (alignments that differ only in where a
free wildcard lies) keep only the score.
Run with Debian's Python: /usr/bin/python3 make_keyword_dp_reference.py
"""
import json
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
WILDCARD = -1
PIECES = 5
CASES = [  # (frames, keyword, blank id)
    (3, [0], 4),
    (6, [1, 2], 4),
    (6, [2, 2], 4),
    (7, [0, WILDCARD, 1], 4),
    (6, [WILDCARD, WILDCARD], 4),
    (7, [1, 2, 1], 4),
    (7, [3, 3, 0], 4),
    (5, [0, 1], 9),
    (4, [0, 1, 2], 4),
]


def expansion(keyword):
    symbols = [None]  # None: blank
    for token in keyword:
        symbols += [token, None]
    return symbols


def may_skip(symbols, position):
    here, before = symbols[position], symbols[position - 2]
    if here is None:
        return False
    if here == WILDCARD:
        return before != WILDCARD
    return before is None or before == WILDCARD or before != here


def emission(symbol, frame, blank):
    if symbol is None:
        return float(frame[blank]) if 0 <= blank < len(frame) else 0.0
    if symbol == WILDCARD:
        return 0.0
    return float(frame[symbol])


def alignments(symbols, log_probs, blank):
    """Yields (start, rows consumed, last position, score, row of the last keyword frame) of every alignment."""
    frames = len(log_probs)

    def extend(start, row, position, score, last):
        yield start, row, position, score, last
        if row == frames:
            return
        for step in (0, 1, 2):
            nxt = position + step
            if nxt >= len(symbols) or (step == 2 and not may_skip(symbols, nxt)):
                continue
            gained = emission(symbols[nxt], log_probs[row], blank)
            yield from extend(start, row + 1, nxt, score + gained, row + 1 if symbols[nxt] is not None else last)

    for start in range(frames):
        first = emission(symbols[1], log_probs[start], blank)
        yield from extend(start, start + 1, 1, first, start + 1)


def reference(log_probs, keyword, blank):
    symbols = expansion(keyword)
    rows, columns = len(log_probs) + 1, len(keyword) + 1
    best = {}  # (row, column) -> {(start, last): score}
    for start, row, position, score, last in alignments(symbols, log_probs, blank):
        column = (position + 1) // 2
        keyed = best.setdefault((row, column), {})
        keyed[(start, last)] = max(score, keyed.get((start, last), -np.inf))
    table = []
    for row in range(rows):
        cells = []
        for column in range(1, columns):
            keyed = best.get((row, column))
            if not keyed:
                cells.append(None)
                continue
            ranked = sorted(keyed.items(), key=lambda item: -item[1])
            (start, last), score = ranked[0]
            gap = ranked[0][1] - ranked[1][1] if len(ranked) > 1 else np.inf
            if gap == 0.0:
                # Wildcards cost nothing, so alignments that differ only in them tie exactly: the score alone.
                cells.append([score, None, None])
                continue
            if gap < 1e-3:
                return None
            cells.append([score, start, last])
        table.append(cells)
    return table


def main():
    rng = np.random.default_rng(20240611)
    cases = []
    for frames, keyword, blank in CASES:
        while True:
            logits = rng.normal(0.0, 2.0, size=(frames, PIECES))
            shifted = logits - logits.max(axis=1, keepdims=True)
            log_probs = (shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))).astype(np.float32)
            table = reference(log_probs, keyword, blank)
            if table is not None:
                break
        cases.append({"keyword": keyword, "blankId": blank, "logProbs": log_probs.tolist(), "cells": table})
    (HERE / "keyword_dp_reference.json").write_text(json.dumps({"cases": cases}, indent=1) + "\n")


if __name__ == "__main__":
    main()
