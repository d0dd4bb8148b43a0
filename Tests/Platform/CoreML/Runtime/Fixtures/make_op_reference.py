#!/usr/bin/python3
"""Writes OpReference.json: single-op cases with inputs, parameters and NumPy-computed results.

Every case is computed twice where it applies: in float32 from the given values, and as an fp16 model
would compute it (inputs and float parameters rounded to float16, computed in higher precision, the
result rounded to float16). Run with /usr/bin/python3 from this folder; the output is committed.
"""
import json
import math

import numpy as np

from op_reference import add, cases, names, randn, string, tensor

# --- elementwise binary with broadcasting --------------------------------------------------------
x = randn(2, 3, 4)
y = randn(3, 1)
positive = np.abs(randn(3, 1)) + 0.5
binary = {
    "add": np.add, "sub": np.subtract, "mul": np.multiply, "real_div": np.divide,
    "maximum": np.maximum, "minimum": np.minimum,
    "floor_div": lambda a, b: np.floor(a / b), "mod": lambda a, b: a - np.floor(a / b) * b,
}
for op, fn in binary.items():
    add(op + "_broadcast", op, [tensor("x", x), tensor("y", positive if op in ("real_div", "floor_div", "mod") else y)],
        [], lambda v, fn=fn: [fn(v["x"], v["y"])], ["fp32"])
add("pow", "pow", [tensor("x", np.abs(x) + 0.1), tensor("y", y)], [],
    lambda v: [np.power(v["x"], v["y"])], ["fp32"])
add("add_scalar_const", "add", [tensor("x", x)], [tensor("y", [[0.25]], const=True)],
    lambda v: [v["x"] + v["y"]], ["fp32"])

xi = np.array([[7, -7, 6, -6], [0, 5, -9, 13]])
yi = np.array([3, 3, -4, -4])
add("floor_div_int", "floor_div", [tensor("x", xi, "int32"), tensor("y", yi, "int32")], [],
    lambda v: [np.floor_divide(v["x"], v["y"])], ["int32"], fp16=False)
add("mod_int", "mod", [tensor("x", xi, "int32"), tensor("y", yi, "int32")], [],
    lambda v: [np.mod(v["x"], v["y"])], ["int32"], fp16=False)
add("mul_int", "mul", [tensor("x", xi, "int32"), tensor("y", yi, "int32")], [],
    lambda v: [v["x"] * v["y"]], ["int32"], fp16=False)

a = np.array([[1.0, 2.0, 3.0], [3.0, 2.0, 1.0]])
b = np.array([2.0, 2.0, 1.0])
comparisons = {"equal": np.equal, "not_equal": np.not_equal, "less": np.less, "less_equal": np.less_equal,
               "greater": np.greater, "greater_equal": np.greater_equal}
for op, fn in comparisons.items():
    add(op, op, [tensor("x", a), tensor("y", b)], [], lambda v, fn=fn: [fn(v["x"], v["y"])], ["bool"])
pa = np.array([[1, 0, 1], [0, 0, 1]])
pb = np.array([1, 1, 0])
for op, fn in {"logical_and": np.logical_and, "logical_or": np.logical_or, "logical_xor": np.logical_xor}.items():
    add(op, op, [tensor("x", pa, "bool"), tensor("y", pb, "bool")], [], lambda v, fn=fn: [fn(v["x"], v["y"])],
        ["bool"], fp16=False)
add("logical_not", "logical_not", [tensor("x", pa, "bool")], [], lambda v: [np.logical_not(v["x"])], ["bool"],
    fp16=False)

# --- unary math and activations -------------------------------------------------------------------
u = randn(2, 5)
unit = np.tanh(u) * 0.9
erf = np.vectorize(math.erf)
unary = {
    "abs": (u, np.abs), "sign": (np.round(u), np.sign), "square": (u, np.square), "exp2": (u, np.exp2),
    "ceil": (u * 3, np.ceil), "floor": (u * 3, np.floor),
    "round": (np.array([[0.5, 1.5, 2.5, -0.5, -1.5], [0.2, -0.7, 3.49, 3.51, -2.5]]), np.round),
    "sqrt": (np.abs(u), np.sqrt), "exp": (u, np.exp), "sin": (u, np.sin), "cos": (u, np.cos), "tan": (unit, np.tan),
    "asin": (unit, np.arcsin), "acos": (unit, np.arccos), "atan": (u, np.arctan), "sinh": (u, np.sinh),
    "cosh": (u, np.cosh), "tanh": (u, np.tanh), "atanh": (unit, np.arctanh), "erf": (u, erf),
    "relu": (u, lambda t: np.maximum(t, 0)), "relu6": (u * 5, lambda t: np.clip(t, 0, 6)),
    "sigmoid": (u, lambda t: 1 / (1 + np.exp(-t))), "silu": (u, lambda t: t / (1 + np.exp(-t))),
    "softplus": (u, lambda t: np.log1p(np.exp(t))), "softsign": (u, lambda t: t / (1 + np.abs(t))),
    "inverse": (np.abs(u) + 0.5, lambda t: 1 / (t + 1e-4)), "rsqrt": (np.abs(u) + 0.5, lambda t: 1 / np.sqrt(t + 1e-12)),
}
for op, (values, fn) in unary.items():
    add(op, op, [tensor("x", values)], [], lambda v, fn=fn: [fn(v["x"])], ["fp32"])
add("abs_int", "abs", [tensor("x", xi, "int32")], [], lambda v: [np.abs(v["x"])], ["int32"], fp16=False)
add("square_int", "square", [tensor("x", xi, "int32")], [], lambda v: [v["x"] * v["x"]], ["int32"], fp16=False)
add("log_epsilon", "log", [tensor("x", np.abs(u) + 0.5)], [tensor("epsilon", 0.01)],
    lambda v: [np.log(v["x"] + v["epsilon"])], ["fp32"])
add("leaky_relu", "leaky_relu", [tensor("x", u)], [tensor("alpha", 0.1)],
    lambda v: [np.where(v["x"] >= 0, v["x"], v["alpha"] * v["x"])], ["fp32"])
add("elu", "elu", [tensor("x", u)], [tensor("alpha", 0.7)],
    lambda v: [np.where(v["x"] > 0, v["x"], v["alpha"] * np.expm1(v["x"]))], ["fp32"])
add("clip", "clip", [tensor("x", u)], [tensor("alpha", -0.5), tensor("beta", 0.75)],
    lambda v: [np.clip(v["x"], v["alpha"], v["beta"])], ["fp32"])
add("threshold", "threshold", [tensor("x", u)], [tensor("alpha", 0.2)],
    lambda v: [np.maximum(v["x"], v["alpha"])], ["fp32"])
gelu = {
    "EXACT": lambda t: 0.5 * t * (1 + erf(t / math.sqrt(2))),
    "TANH_APPROXIMATION": lambda t: 0.5 * t * (1 + np.tanh(math.sqrt(2 / math.pi) * (t + 0.044715 * t ** 3))),
    "SIGMOID_APPROXIMATION": lambda t: t / (1 + np.exp(-1.702 * t)),
}
for mode, fn in gelu.items():
    add("gelu_" + mode.lower(), "gelu", [tensor("x", u * 2)], [string("mode", mode)],
        lambda v, fn=fn: [fn(v["x"])], ["fp32"])


def softmax(t, axis):
    e = np.exp(t - t.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


add("softmax_axis1", "softmax", [tensor("x", x * 3)], [tensor("axis", 1, "int32")],
    lambda v: [softmax(v["x"], 1)], ["fp32"])

# --- linear algebra and convolution ---------------------------------------------------------------
ma = randn(2, 1, 3, 4)
mb = randn(3, 4, 5)
add("matmul_batch_broadcast", "matmul", [tensor("x", ma), tensor("y", mb)],
    [tensor("transpose_x", False, "bool"), tensor("transpose_y", False, "bool")],
    lambda v: [np.matmul(v["x"], v["y"])], ["fp32"])
add("matmul_transposed", "matmul", [tensor("x", randn(2, 4, 3)), tensor("y", randn(2, 5, 4))],
    [tensor("transpose_x", True, "bool"), tensor("transpose_y", True, "bool")],
    lambda v: [np.matmul(np.swapaxes(v["x"], -1, -2), np.swapaxes(v["y"], -1, -2))], ["fp32"])
add("matmul_vector", "matmul", [tensor("x", randn(4)), tensor("y", randn(2, 4, 3))], [],
    lambda v: [np.matmul(v["x"], v["y"])], ["fp32"])
add("linear", "linear", [tensor("x", randn(2, 3, 5))],
    [tensor("weight", randn(4, 5), const=True), tensor("bias", randn(4), const=True)],
    lambda v: [np.matmul(v["x"], v["weight"].T) + v["bias"]], ["fp32"])


def conv(xv, wv, bias, strides, dilations, pads, groups):
    """Direct cross-correlation; pads = [(before, after)] per spatial dim."""
    spatial = xv.ndim - 2
    xp = np.pad(xv, [(0, 0), (0, 0)] + list(pads))
    n, cin = xv.shape[:2]
    cout = wv.shape[0]
    kernel = wv.shape[2:]
    out_dims = [(xp.shape[2 + i] - ((kernel[i] - 1) * dilations[i] + 1)) // strides[i] + 1 for i in range(spatial)]
    out = np.zeros([n, cout] + out_dims)
    gin, gout = cin // groups, cout // groups
    for o in np.ndindex(*out_dims):
        for co in range(cout):
            g = co // gout
            acc = np.zeros(n)
            for k in np.ndindex(*kernel):
                idx = tuple(o[i] * strides[i] + k[i] * dilations[i] for i in range(spatial))
                acc += np.einsum("nc,c->n", xp[(slice(None), slice(g * gin, (g + 1) * gin)) + idx],
                                 wv[(co, slice(None)) + k])
            out[(slice(None), co) + o] = acc + (bias[co] if bias is not None else 0)
    return out


def same_pads(size, kernel, stride, dilation, lower):
    out = -(-size // stride)
    total = max(0, (out - 1) * stride + (kernel - 1) * dilation + 1 - size)
    before = total - total // 2 if lower else total // 2
    return (before, total - before)


cx = randn(1, 4, 10)
cw = randn(6, 2, 3)
cb = randn(6)
for pad_type, custom in [("valid", None), ("same", None), ("same_lower", None), ("custom", [1, 2])]:
    params = [tensor("weight", cw, const=True), tensor("bias", cb, const=True), tensor("strides", [2], "int32"),
              tensor("dilations", [2], "int32"), tensor("groups", 2, "int32"), string("pad_type", pad_type)]
    if custom:
        params.append(tensor("pad", custom, "int32"))

    def fn(v, pad_type=pad_type, custom=custom):
        if pad_type == "valid":
            pads = [(0, 0)]
        elif pad_type == "custom":
            pads = [tuple(custom)]
        else:
            pads = [same_pads(10, 3, 2, 2, pad_type == "same_lower")]
        return [conv(v["x"], v["weight"], v["bias"], [2], [2], pads, 2)]
    add("conv1d_" + pad_type, "conv", [tensor("x", cx)], params, fn, ["fp32"])
add("conv1d_depthwise_same", "conv", [tensor("x", randn(1, 3, 8))],
    [tensor("weight", randn(3, 1, 4), const=True), tensor("groups", 3, "int32"), string("pad_type", "same")],
    lambda v: [conv(v["x"], v["weight"], None, [1], [1], [same_pads(8, 4, 1, 1, False)], 3)], ["fp32"])
add("conv2d_custom", "conv", [tensor("x", randn(1, 2, 5, 6))],
    [tensor("weight", randn(3, 2, 3, 2), const=True), tensor("strides", [2, 1], "int32"),
     string("pad_type", "custom"), tensor("pad", [1, 0, 0, 1], "int32")],
    lambda v: [conv(v["x"], v["weight"], None, [2, 1], [1, 1], [(1, 0), (0, 1)], 1)], ["fp32"])

# --- normalisation and reductions -----------------------------------------------------------------
mean, var = randn(3), np.abs(randn(3)) + 0.1
gamma, beta = randn(3), randn(3)
add("batch_norm", "batch_norm", [tensor("x", x)],
    [tensor("mean", mean, const=True), tensor("variance", var, const=True), tensor("gamma", gamma, const=True),
     tensor("beta", beta, const=True), tensor("epsilon", 1e-3)],
    lambda v: [(v["x"] - v["mean"][:, None]) / np.sqrt(v["variance"][:, None] + v["epsilon"]) * v["gamma"][:, None]
               + v["beta"][:, None]], ["fp32"])


def layer_norm(t, axes, g, b, eps):
    m = t.mean(axis=tuple(axes), keepdims=True)
    s = ((t - m) ** 2).mean(axis=tuple(axes), keepdims=True)
    return (t - m) / np.sqrt(s + eps) * g + b


add("layer_norm_last", "layer_norm", [tensor("x", x * 2 + 1)],
    [tensor("axes", [-1], "int32"), tensor("gamma", randn(4), const=True), tensor("beta", randn(4), const=True),
     tensor("epsilon", 1e-5)],
    lambda v: [layer_norm(v["x"], [-1], v["gamma"], v["beta"], v["epsilon"])], ["fp32"])
add("layer_norm_two_axes", "layer_norm", [tensor("x", x)],
    [tensor("axes", [1, 2], "int32"), tensor("gamma", randn(3, 4), const=True), tensor("epsilon", 1e-5)],
    lambda v: [layer_norm(v["x"], [1, 2], v["gamma"], 0, v["epsilon"])], ["fp32"])

reductions = {
    "reduce_sum": np.sum, "reduce_mean": np.mean, "reduce_max": np.max, "reduce_min": np.min,
    "reduce_prod": np.prod, "reduce_sum_square": lambda t, axis, keepdims: np.sum(t * t, axis=axis, keepdims=keepdims),
    "reduce_l1_norm": lambda t, axis, keepdims: np.sum(np.abs(t), axis=axis, keepdims=keepdims),
    "reduce_l2_norm": lambda t, axis, keepdims: np.sqrt(np.sum(t * t, axis=axis, keepdims=keepdims)),
    "reduce_log_sum": lambda t, axis, keepdims: np.log(np.sum(t, axis=axis, keepdims=keepdims)),
    "reduce_log_sum_exp": lambda t, axis, keepdims: np.log(np.sum(np.exp(t), axis=axis, keepdims=keepdims)),
}
rx = np.abs(randn(2, 3, 4)) + 0.2
for op, fn in reductions.items():
    add(op + "_axis1", op, [tensor("x", rx)], [tensor("axes", [1], "int32"), tensor("keep_dims", False, "bool")],
        lambda v, fn=fn: [fn(v["x"], axis=1, keepdims=False)], ["fp32"])
    add(op + "_keep", op, [tensor("x", rx)], [tensor("axes", [0, -1], "int32"), tensor("keep_dims", True, "bool")],
        lambda v, fn=fn: [fn(v["x"], axis=(0, 2), keepdims=True)], ["fp32"])
add("reduce_sum_all", "reduce_sum", [tensor("x", rx)], [], lambda v: [np.sum(v["x"])], ["fp32"])
add("reduce_sum_int", "reduce_sum", [tensor("x", xi, "int32")], [tensor("axes", [1], "int32")],
    lambda v: [np.sum(v["x"], axis=1)], ["int32"], fp16=False)
ties = np.array([[[1, 5, 5, 0], [2, 2, -1, -1], [0, 0, 0, 0]], [[3, 1, 4, 1], [-5, 9, 2, 6], [5, 3, 5, 8]]])
add("reduce_argmax", "reduce_argmax", [tensor("x", ties)], [tensor("axis", -1, "int32")],
    lambda v: [np.argmax(v["x"], axis=-1)], ["int32"])
add("reduce_argmin_keep", "reduce_argmin", [tensor("x", ties)],
    [tensor("axis", 1, "int32"), tensor("keep_dims", True, "bool")],
    lambda v: [np.argmin(v["x"], axis=1)[:, None, :]], ["int32"])

# --- shape and layout ------------------------------------------------------------------------------
add("reshape_infer", "reshape", [tensor("x", x)], [tensor("shape", [4, -1], "int32")],
    lambda v: [v["x"].reshape(4, -1)], ["fp32"])
add("reshape_copy_dim", "reshape", [tensor("x", x)], [tensor("shape", [0, -1, 2], "int32")],
    lambda v: [v["x"].reshape(2, -1, 2)], ["fp32"])
add("expand_dims", "expand_dims", [tensor("x", randn(2, 3))], [tensor("axes", [0, -1], "int32")],
    lambda v: [v["x"][None, :, :, None]], ["fp32"])
sq = randn(2, 1, 3, 1)
add("squeeze_axes", "squeeze", [tensor("x", sq)], [tensor("axes", [1, 2], "int32")],
    lambda v: [v["x"].reshape(2, 3, 1)], ["fp32"])
add("squeeze_all", "squeeze", [tensor("x", sq)], [], lambda v: [v["x"].reshape(2, 3)], ["fp32"])
add("transpose", "transpose", [tensor("x", x)], [tensor("perm", [2, 0, 1], "int32")],
    lambda v: [np.transpose(v["x"], (2, 0, 1))], ["fp32"])
c1, c2 = randn(2, 3), randn(2, 2)
add("concat", "concat", [tensor("a", c1), tensor("b", c2)], [names("values", ["a", "b"]), tensor("axis", -1, "int32"),
                                                              tensor("interleave", False, "bool")],
    lambda v: [np.concatenate([v["a"], v["b"]], axis=1)], ["fp32"])
c3 = randn(2, 3)
add("concat_interleave", "concat", [tensor("a", c1), tensor("b", c3)],
    [names("values", ["a", "b"]), tensor("axis", 1, "int32"), tensor("interleave", True, "bool")],
    lambda v: [np.stack([v["a"], v["b"]], axis=2).reshape(2, 6)], ["fp32"])
add("stack", "stack", [tensor("a", c1), tensor("b", c3)], [names("values", ["a", "b"]), tensor("axis", 1, "int32")],
    lambda v: [np.stack([v["a"], v["b"]], axis=1)], ["fp32"])
sp = randn(2, 4, 3)
add("split_even", "split", [tensor("x", sp)], [tensor("axis", 1, "int32"), tensor("num_splits", 2, "int32")],
    lambda v: np.split(v["x"], 2, axis=1), ["fp32", "fp32"])
add("split_sizes", "split", [tensor("x", sp)], [tensor("axis", -2, "int32"), tensor("split_sizes", [1, 3], "int32")],
    lambda v: [v["x"][:, :1], v["x"][:, 1:]], ["fp32", "fp32"])
sl = randn(4, 5, 6)
add("slice_by_index", "slice_by_index", [tensor("x", sl)],
    [tensor("begin", [1, -1, 0], "int32"), tensor("end", [3, 0, 6], "int32"), tensor("stride", [1, -2, 2], "int32")],
    lambda v: [v["x"][1:3, -1:0:-2, 0:6:2]], ["fp32"])
add("slice_by_index_masks", "slice_by_index", [tensor("x", sl)],
    [tensor("begin", [2, 9, 1], "int32"), tensor("end", [0, -9, 4], "int32"),
     tensor("begin_mask", [False, True, False], "bool"), tensor("end_mask", [True, False, False], "bool"),
     tensor("squeeze_mask", [False, False, True], "bool")],
    lambda v: [v["x"][2:, :-9, 1]], ["fp32"])
add("slice_by_size", "slice_by_size", [tensor("x", sl)],
    [tensor("begin", [1, 0, 2], "int32"), tensor("size", [2, -1, 3], "int32")],
    lambda v: [v["x"][1:3, 0:, 2:5]], ["fp32"])
gx = randn(4, 3)
add("gather_axis0", "gather", [tensor("x", gx), tensor("indices", [[0, 3], [-1, 1]], "int32")],
    [tensor("axis", 0, "int32")], lambda v: [v["x"][np.array([[0, 3], [3, 1]])]], ["fp32"])
add("gather_axis1", "gather", [tensor("x", gx)], [tensor("indices", [2, 0], "int32"), tensor("axis", -1, "int32")],
    lambda v: [v["x"][:, [2, 0]]], ["fp32"])
gi = np.array([[0, 3], [1, 1], [2, 0]])
add("gather_along_axis", "gather_along_axis", [tensor("x", gx.T.copy()), tensor("indices", gi, "int32")],
    [tensor("axis", 1, "int32")], lambda v: [np.take_along_axis(v["x"], gi, axis=1)], ["fp32"])
px = randn(2, 3, 4)
add("pad_constant", "pad", [tensor("x", px)],
    [tensor("pad", [1, 2, 0, 1], "int32"), string("mode", "constant"), tensor("constant_val", 0.5)],
    lambda v: [np.pad(v["x"], [(0, 0), (1, 2), (0, 1)], constant_values=0.5)], ["fp32"])
add("pad_reflect", "pad", [tensor("x", px)], [tensor("pad", [2, 1, 1, 3], "int32"), string("mode", "reflect")],
    lambda v: [np.pad(v["x"], [(0, 0), (2, 1), (1, 3)], mode="reflect")], ["fp32"])
add("pad_replicate", "pad", [tensor("x", px)], [tensor("pad", [0, 0, 2, 1, 1, 0], "int32"), string("mode", "replicate")],
    lambda v: [np.pad(v["x"], [(0, 0), (2, 1), (1, 0)], mode="edge")], ["fp32"])
add("tile", "tile", [tensor("x", randn(2, 1, 3))], [tensor("reps", [2, 3, 1], "int32")],
    lambda v: [np.tile(v["x"], (2, 3, 1))], ["fp32"])
add("range_1d_float", "range_1d", [], [tensor("start", 1.0), tensor("end", 4.0), tensor("step", 0.5)],
    lambda v: [np.arange(1.0, 4.0, 0.5)], ["fp32"])
add("range_1d_int", "range_1d", [tensor("end", [10], "int32")], [tensor("start", 0, "int32"), tensor("step", 3, "int32")],
    lambda v: [np.arange(0, 10, 3)], ["int32"], fp16=False)
add("fill", "fill", [tensor("shape", [2, 3], "int32")], [tensor("value", 1.5)],
    lambda v: [np.full((2, 3), 1.5)], ["fp32"])
add("shape", "shape", [tensor("x", x)], [], lambda v: [np.array(v["x"].shape)], ["int32"])
add("select", "select", [tensor("cond", [[1], [0]], "bool"), tensor("a", randn(2, 3)), tensor("b", randn(3))], [],
    lambda v: [np.where(v["cond"], v["a"], v["b"])], ["fp32"])
add("cast_to_int", "cast", [tensor("x", [[1.7, -1.7, 2.5, -0.2]])], [string("dtype", "int32")],
    lambda v: [np.trunc(v["x"])], ["int32"])
add("cast_from_int", "cast", [tensor("x", xi, "int32")], [string("dtype", "fp32")],
    lambda v: [v["x"].astype(np.float64)], ["fp32"], fp16=False)


# --- LSTM (gate blocks i, f, o, z) ----------------------------------------------------------------
def lstm_direction(xs, h, c, wi, wh, bias, reverse):
    hidden = wh.shape[1]
    steps = range(xs.shape[0] - 1, -1, -1) if reverse else range(xs.shape[0])
    outs = [None] * xs.shape[0]
    for t in steps:
        g = xs[t] @ wi.T + h @ wh.T + bias
        i, f, o, z = (g[:, k * hidden:(k + 1) * hidden] for k in range(4))
        sig = lambda s: 1 / (1 + np.exp(-s))
        c = sig(f) * c + sig(i) * np.tanh(z)
        h = sig(o) * np.tanh(c)
        outs[t] = h
    return np.stack(outs), h, c


seq, batch, inp, hid = 3, 2, 4, 3
lx = randn(seq, batch, inp)
lh, lc = randn(batch, hid) * 0.5, randn(batch, hid) * 0.5
wi, wh, lb = randn(4 * hid, inp) * 0.5, randn(4 * hid, hid) * 0.5, randn(4 * hid) * 0.5
add("lstm_forward_sequence", "lstm", [tensor("x", lx), tensor("initial_h", lh), tensor("initial_c", lc)],
    [tensor("weight_ih", wi, const=True), tensor("weight_hh", wh, const=True), tensor("bias", lb, const=True),
     string("direction", "forward"), tensor("output_sequence", True, "bool")],
    lambda v: list(lstm_direction(v["x"], v["initial_h"], v["initial_c"], v["weight_ih"], v["weight_hh"],
                                  v["bias"], False)), ["fp32", "fp32", "fp32"])
wib, whb, lbb = randn(4 * hid, inp) * 0.5, randn(4 * hid, hid) * 0.5, randn(4 * hid) * 0.5
lh2, lc2 = randn(batch, 2 * hid) * 0.5, randn(batch, 2 * hid) * 0.5


def bidirectional(v):
    fo, fh, fc = lstm_direction(v["x"], v["initial_h"][:, :hid], v["initial_c"][:, :hid], v["weight_ih"],
                                v["weight_hh"], v["bias"], False)
    bo, bh, bc = lstm_direction(v["x"], v["initial_h"][:, hid:], v["initial_c"][:, hid:], v["weight_ih_back"],
                                v["weight_hh_back"], v["bias_back"], True)
    last = np.concatenate([fo[-1], bo[0]], axis=-1)[None]
    return [last, np.concatenate([fh, bh], axis=-1), np.concatenate([fc, bc], axis=-1)]


add("lstm_bidirectional_last", "lstm", [tensor("x", lx), tensor("initial_h", lh2), tensor("initial_c", lc2)],
    [tensor("weight_ih", wi, const=True), tensor("weight_hh", wh, const=True), tensor("bias", lb, const=True),
     tensor("weight_ih_back", wib, const=True), tensor("weight_hh_back", whb, const=True),
     tensor("bias_back", lbb, const=True), string("direction", "bidirectional"),
     tensor("output_sequence", False, "bool")], bidirectional, ["fp32", "fp32", "fp32"])

with open("OpReference.json", "w") as out:
    json.dump({"cases": cases}, out, separators=(",", ":"))
print(len(cases), "cases")
