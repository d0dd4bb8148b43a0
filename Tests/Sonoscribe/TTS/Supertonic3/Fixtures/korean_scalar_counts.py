#!/usr/bin/python3
"""Prints the counts that Supertonic3ManagerTests expects of its Korean text, by Python's unicodedata.

Run from this folder: /usr/bin/python3 korean_scalar_counts.py
The models read the compatibility decomposition (NFKD), in which each Hangul syllable is two or three conjoining
jamo, so a chunk of 90 syllables is far longer than the 128 scalars an encoded row holds.
"""
import unicodedata

TEXT = ("오늘은 날씨가 정말 좋아서 친구들과 함께 공원에 가서 산책을 하고 맛있는 점심을 먹었습니다. "
        "저녁에는 집에 돌아와서 가족들과 이야기를 나누며 즐거운 시간을 보냈습니다. "
        "내일도 정말 좋은 하루가 되기를 간절히 바랍니다")

decomposed = unicodedata.normalize("NFKD", TEXT)
print("syllables", sum(1 for c in TEXT if 0xAC00 <= ord(c) <= 0xD7A3))
print("characters", len(TEXT))
print("nfkd scalars", len(decomposed))
print("jamo", sum(1 for c in decomposed if 0x1100 <= ord(c) <= 0x11FF))
