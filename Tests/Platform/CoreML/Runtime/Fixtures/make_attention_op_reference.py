#!/usr/bin/python3
"""Writes AttentionOpReference.json: einsum, scaled_dot_product_attention and the channel-wise activations.

Run with /usr/bin/python3 from this folder; the output is committed.
"""
import json

import numpy as np

from op_reference import add, cases, names, randn, string, tensor


# --- einsum: the two legal patterns, other letterings, size-1 batch dims ----------------------------
add("einsum_nchw_nwhu", "einsum", [tensor("a", randn(2, 3, 4, 5)), tensor("b", randn(2, 5, 4, 6))],
    [names("values", ["a", "b"]), string("equation", "nchw,nwhu->nchu")],
    lambda v: [np.einsum("nchw,nwhu->nchu", v["a"], v["b"])], ["fp32"])
add("einsum_other_letters", "einsum", [tensor("a", randn(2, 3, 4, 5)), tensor("b", randn(2, 5, 4, 6))],
    [names("values", ["a", "b"]), string("equation", "abcd,adce->abce")],
    lambda v: [np.einsum("abcd,adce->abce", v["a"], v["b"])], ["fp32"])
add("einsum_broadcast_batch", "einsum", [tensor("a", randn(1, 3, 4, 5)), tensor("b", randn(2, 5, 1, 6))],
    [names("values", ["a", "b"]), string("equation", "nchw,nwhu->nchu")],
    lambda v: [np.einsum("nchw,nwhu->nchu", np.broadcast_to(v["a"], (2, 3, 4, 5)),
                         np.broadcast_to(v["b"], (2, 5, 4, 6)))],
    ["fp32"])
add("einsum_chw_whr", "einsum", [tensor("a", randn(3, 4, 5)), tensor("b", randn(5, 4, 2))],
    [names("values", ["a", "b"]), string("equation", "chw,whr->chr")],
    lambda v: [np.einsum("chw,whr->chr", v["a"], v["b"])], ["fp32"])


# --- scaled_dot_product_attention ------------------------------------------------------------------
def attention(q, k, v, mask=None):
    scores = q @ np.swapaxes(k, -1, -2) / np.sqrt(q.shape[-1])
    if mask is not None:
        scores = np.where(mask, scores, -np.inf) if mask.dtype == bool else scores + mask
    scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
    return (scores / scores.sum(axis=-1, keepdims=True)) @ v


add("sdpa_rank3", "scaled_dot_product_attention",
    [tensor("query", randn(2, 3, 4)), tensor("key", randn(2, 5, 4)), tensor("value", randn(2, 5, 6))], [],
    lambda v: [attention(v["query"], v["key"], v["value"])], ["fp32"])
causal = np.tril(np.ones((3, 5)), k=2)
add("sdpa_bool_mask", "scaled_dot_product_attention",
    [tensor("query", randn(1, 2, 3, 4)), tensor("key", randn(1, 2, 5, 4)), tensor("value", randn(1, 2, 5, 4)),
     tensor("attn_mask", causal, "bool")], [],
    lambda v: [attention(v["query"], v["key"], v["value"], v["attn_mask"])], ["fp32"])
add("sdpa_float_mask", "scaled_dot_product_attention",
    [tensor("query", randn(1, 2, 3, 4)), tensor("key", randn(1, 2, 5, 4)), tensor("value", randn(1, 2, 5, 4)),
     tensor("attn_mask", np.where(causal, randn(1, 1, 3, 5) * 0.5, -1e4))], [],
    lambda v: [attention(v["query"], v["key"], v["value"], v["attn_mask"])], ["fp32"])
add("sdpa_shared_key_value_heads", "scaled_dot_product_attention",
    [tensor("query", randn(2, 3, 2, 4)), tensor("key", randn(2, 1, 3, 4)), tensor("value", randn(2, 1, 3, 2))], [],
    lambda v: [attention(v["query"], v["key"], v["value"])], ["fp32"])


# --- channel-wise activations ----------------------------------------------------------------------
px = randn(2, 3, 4)
add("prelu", "prelu", [tensor("x", px)], [tensor("alpha", [0.1, -0.5, 2.0], const=True)],
    lambda v: [np.where(v["x"] >= 0, v["x"], v["alpha"][:, None] * v["x"])], ["fp32"])
add("softplus_parametric", "softplus_parametric", [tensor("x", randn(1, 3, 2, 2) * 3)],
    [tensor("alpha", [0.5, 1.0, 2.0], const=True), tensor("beta", [1.0, -2.0, 12.0], const=True)],
    lambda v: [v["alpha"][:, None, None] * np.log1p(np.exp(v["beta"][:, None, None] * v["x"]))], ["fp32"])

with open("AttentionOpReference.json", "w") as out:
    json.dump({"cases": cases}, out, separators=(",", ":"))
print(len(cases), "cases")
