#!/usr/bin/python3
"""Writes RecurrentOpReference.json: gru and rnn in both directions, with sequence and last-step outputs,
the activations converters use, and the reset-after form of gru.

Gate blocks of gru are ordered reset, candidate (output), update. Without reset_after the candidate is
act(W_o x + b_o + r * (R_o h)); with it, the bias is the recurrent one, act(W_o x + b'_o + r * (R_o h + b_o)),
where b' is input_bias. Run with /usr/bin/python3 from this folder; the output is committed.
"""
import json

import numpy as np

from op_reference import add, cases, randn, string, tensor

ACTIVATIONS = {
    "sigmoid": lambda s: 1 / (1 + np.exp(-s)),
    "tanh": np.tanh,
    "relu": lambda s: np.maximum(s, 0),
    "linear": lambda s: s,
}


def run_steps(xs, h, reverse, step):
    order = range(xs.shape[0] - 1, -1, -1) if reverse else range(xs.shape[0])
    outs = [None] * xs.shape[0]
    for t in order:
        h = step(xs[t], h)
        outs[t] = h
    return np.stack(outs), h


def gru(v, reverse, sequence, gate="sigmoid", act="tanh", reset_after=False):
    wi, wh = v["weight_ih"], v["weight_hh"]
    hidden = wh.shape[1]
    b = v.get("bias", np.zeros(3 * hidden))
    ib = v.get("input_bias", np.zeros(3 * hidden))
    g, a = ACTIVATIONS[gate], ACTIVATIONS[act]
    r_, o_, z_ = (slice(k * hidden, (k + 1) * hidden) for k in range(3))

    def step(x, h):
        gx, gh = x @ wi.T, h @ wh.T
        r = g(gx[:, r_] + gh[:, r_] + b[r_] + ib[r_])
        z = g(gx[:, z_] + gh[:, z_] + b[z_] + ib[z_])
        if reset_after:
            o = a(gx[:, o_] + ib[o_] + r * (gh[:, o_] + b[o_]))
        else:
            o = a(gx[:, o_] + b[o_] + ib[o_] + r * gh[:, o_])
        return (1 - z) * o + z * h

    outs, h = run_steps(v["x"], v["initial_h"], reverse, step)
    return [outs if sequence else h[None], h]


def rnn(v, reverse, sequence, act="tanh"):
    wi, wh = v["weight_ih"], v["weight_hh"]
    b = v.get("bias", np.zeros(wh.shape[0]))
    outs, h = run_steps(v["x"], v["initial_h"], reverse, lambda x, h: ACTIVATIONS[act](x @ wi.T + h @ wh.T + b))
    return [outs if sequence else h[None], h]


seq, batch, inp, hid = 4, 2, 3, 5
x = randn(seq, batch, inp)
h0 = randn(batch, hid) * 0.5
wi, wh, b, ib = randn(3 * hid, inp) * 0.5, randn(3 * hid, hid) * 0.5, randn(3 * hid) * 0.5, randn(3 * hid) * 0.5
weights = [tensor("weight_ih", wi, const=True), tensor("weight_hh", wh, const=True)]
inputs = [tensor("x", x), tensor("initial_h", h0)]

add("gru_forward_sequence", "gru", inputs,
    weights + [tensor("bias", b, const=True), string("direction", "forward"), tensor("output_sequence", True, "bool")],
    lambda v: gru(v, False, True), ["fp32", "fp32"])
add("gru_reverse_last", "gru", inputs,
    weights + [tensor("bias", b, const=True), string("direction", "reverse"), tensor("output_sequence", False, "bool")],
    lambda v: gru(v, True, False), ["fp32", "fp32"])
add("gru_no_bias_linear", "gru", inputs,
    weights + [string("direction", "forward"), tensor("output_sequence", True, "bool"),
               string("recurrent_activation", "sigmoid"), string("activation", "linear")],
    lambda v: gru(v, False, True, act="linear"), ["fp32", "fp32"])
add("gru_reset_after", "gru", inputs,
    weights + [tensor("bias", b, const=True), tensor("input_bias", ib, const=True),
               tensor("reset_after", True, "bool"), tensor("output_sequence", True, "bool")],
    lambda v: gru(v, False, True, reset_after=True), ["fp32", "fp32"])

rwi, rwh, rb = randn(hid, inp) * 0.5, randn(hid, hid) * 0.5, randn(hid) * 0.5
rnn_weights = [tensor("weight_ih", rwi, const=True), tensor("weight_hh", rwh, const=True)]
add("rnn_forward_tanh_sequence", "rnn", inputs,
    rnn_weights + [tensor("bias", rb, const=True), string("direction", "forward"),
                   tensor("output_sequence", True, "bool")],
    lambda v: rnn(v, False, True), ["fp32", "fp32"])
add("rnn_reverse_relu_last", "rnn", inputs,
    rnn_weights + [tensor("bias", rb, const=True), string("direction", "reverse"),
                   tensor("output_sequence", False, "bool"), string("activation", "relu")],
    lambda v: rnn(v, True, False, act="relu"), ["fp32", "fp32"])
add("rnn_sigmoid_no_bias", "rnn", inputs,
    rnn_weights + [tensor("output_sequence", True, "bool"), string("activation", "sigmoid")],
    lambda v: rnn(v, False, True, act="sigmoid"), ["fp32", "fp32"])

with open("RecurrentOpReference.json", "w") as out:
    json.dump({"cases": cases}, out, separators=(",", ":"))
print(len(cases), "cases")
