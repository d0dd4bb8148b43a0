#!/usr/bin/python3
"""Writes SelectionOpReference.json: gather/scatter, creation from indices, layout, sorting and scans.

References are plain NumPy (loops where NumPy has no direct equivalent). Run with /usr/bin/python3 from this
folder; the output is committed.
"""
import json

import numpy as np

from op_reference import add, cases, names, randn, string, tensor

# --- gather_nd -------------------------------------------------------------------------------------
gx = randn(3, 4, 5)
add("gather_nd_pairs", "gather_nd", [tensor("x", gx), tensor("indices", [[0, 1], [2, 3], [-1, 0]], "int32")], [],
    lambda v: [np.stack([v["x"][i, j] for i, j in v["indices"]])], ["fp32"])
add("gather_nd_full_index", "gather_nd", [tensor("x", gx), tensor("indices", [[[1, 2, 3]], [[0, 0, 4]]], "int32")], [],
    lambda v: [np.array([[v["x"][tuple(r)] for r in rows] for rows in v["indices"]])], ["fp32"])
add("gather_nd_batch_dims", "gather_nd",
    [tensor("x", gx), tensor("indices", [[[1], [3]], [[0], [0]], [[2], [1]]], "int32")],
    [tensor("batch_dims", 1, "int32")],
    lambda v: [np.stack([np.stack([v["x"][b, r[0]] for r in v["indices"][b]]) for b in range(3)])], ["fp32"])
add("gather_nd_int", "gather_nd",
    [tensor("x", np.arange(12).reshape(3, 4), "int32"), tensor("indices", [[2], [0]], "int32")], [],
    lambda v: [v["x"][[2, 0]]], ["int32"], fp16=False)


# --- scatter family --------------------------------------------------------------------------------
def combine(mode, current, update):
    return {"update": lambda: update, "add": lambda: current + update, "sub": lambda: current - update,
            "mul": lambda: current * update, "div": lambda: current / update,
            "max": lambda: np.maximum(current, update), "min": lambda: np.minimum(current, update)}[mode]()


def scatter(data, indices, updates, axis, mode):
    out = data.copy()
    target = np.moveaxis(out, axis, 0)
    source = np.moveaxis(updates, axis, 0)
    for j, i in enumerate(indices):
        target[i] = combine(mode, target[i], source[j])
    return out


def scatter_along_axis(data, indices, updates, axis, mode):
    out = data.copy()
    for position in np.ndindex(*indices.shape):
        target = list(position)
        target[axis] = indices[position]
        out[tuple(target)] = combine(mode, out[tuple(target)], updates[position])
    return out


def scatter_nd(data, indices, updates, mode):
    out = data.copy()
    for position in np.ndindex(*indices.shape[:-1]):
        row = tuple(indices[position])
        out[row] = combine(mode, out[row], updates[position])
    return out


modes = ["update", "add", "sub", "mul", "div", "max", "min"]
sd = randn(4, 3)
for mode in modes:
    # Repeated indices make the order of application visible, which only "update" leaves unspecified.
    idx = [3, 0] if mode == "update" else [1, 3, 1]
    upd = np.abs(randn(len(idx), 3)) + 0.5 if mode == "div" else randn(len(idx), 3)
    add("scatter_" + mode, "scatter", [tensor("data", sd), tensor("indices", idx, "int32"), tensor("updates", upd)],
        [tensor("axis", 0, "int32"), string("mode", mode)],
        lambda v, mode=mode: [scatter(v["data"], v["indices"], v["updates"], 0, mode)], ["fp32"])
add("scatter_axis1_negative_index", "scatter",
    [tensor("data", randn(2, 4, 3)), tensor("indices", [-1, 0], "int32"), tensor("updates", randn(2, 2, 3))],
    [tensor("axis", -2, "int32"), string("mode", "update")],
    lambda v: [scatter(v["data"], v["indices"], v["updates"], 1, "update")], ["fp32"])
add("scatter_int", "scatter",
    [tensor("data", np.arange(8).reshape(4, 2), "int32"), tensor("indices", [2, 2], "int32"),
     tensor("updates", [[5, -1], [7, 3]], "int32")], [string("mode", "add")],
    lambda v: [scatter(v["data"], v["indices"], v["updates"], 0, "add")], ["int32"], fp16=False)

sa_data = randn(3, 4)
sa_idx = np.array([[3, 1], [0, 0], [2, 3]])
for mode in ["update", "add", "mul", "max"]:
    idx = np.array([[3, 1], [0, 2], [2, 3]]) if mode == "update" else sa_idx
    add("scatter_along_axis_" + mode, "scatter_along_axis",
        [tensor("data", sa_data), tensor("indices", idx, "int32"), tensor("updates", randn(3, 2))],
        [tensor("axis", 1, "int32"), string("mode", mode)],
        lambda v, mode=mode: [scatter_along_axis(v["data"], v["indices"], v["updates"], 1, mode)], ["fp32"])
add("scatter_along_axis_axis0", "scatter_along_axis",
    [tensor("data", sa_data), tensor("indices", [[2, 0, 1, 2]], "int32"), tensor("updates", randn(1, 4))],
    [string("mode", "sub")], lambda v: [scatter_along_axis(v["data"], v["indices"], v["updates"], 0, "sub")],
    ["fp32"])

nd_data = randn(4, 3, 2)
add("scatter_nd_rows_add", "scatter_nd",
    [tensor("data", nd_data), tensor("indices", [[1, 2], [3, 0], [1, 2]], "int32"), tensor("updates", randn(3, 2))],
    [string("mode", "add")], lambda v: [scatter_nd(v["data"], v["indices"], v["updates"], "add")], ["fp32"])
for mode in modes:
    upd = np.abs(randn(2, 3, 2)) + 0.5 if mode == "div" else randn(2, 3, 2)
    add("scatter_nd_" + mode, "scatter_nd",
        [tensor("data", nd_data), tensor("indices", [[2], [0]], "int32"), tensor("updates", upd)],
        [string("mode", mode)], lambda v, mode=mode: [scatter_nd(v["data"], v["indices"], v["updates"], mode)],
        ["fp32"])
add("scatter_nd_int_max", "scatter_nd",
    [tensor("data", np.arange(6).reshape(2, 3), "int32"), tensor("indices", [[0, 2], [1, 0], [0, 2]], "int32"),
     tensor("updates", [9, -4, 1], "int32")], [string("mode", "max")],
    lambda v: [scatter_nd(v["data"], v["indices"], v["updates"], "max")], ["int32"], fp16=False)


# --- creation from indices -------------------------------------------------------------------------
def one_hot(indices, depth, axis, on, off):
    # An index outside [0, depth) selects nothing.
    hot = (indices[..., None] == np.arange(depth)).astype(np.float64)
    return np.moveaxis(hot * on + (1 - hot) * off, -1, axis)


add("one_hot_default", "one_hot", [tensor("indices", [[0, 2], [3, 1]], "int32")],
    [tensor("one_hot_vector_size", 4, "int32")], lambda v: [one_hot(v["indices"], 4, -1, 1, 0)], ["int32"], fp16=False)
add("one_hot_axis0_float", "one_hot",
    [tensor("indices", [1, -1, 4, 0], "int32"), tensor("one_hot_vector_size", [3], "int32")],
    [tensor("axis", 0, "int32"), tensor("on_value", 2.5), tensor("off_value", -1.0)],
    lambda v: [one_hot(v["indices"], 3, 0, v["on_value"], v["off_value"])], ["fp32"])

add("non_zero", "non_zero", [tensor("x", [[0.0, 1.5, 0.0], [2.0, 0.0, -3.0]])], [],
    lambda v: [np.argwhere(v["x"] != 0)], ["int32"])
add("non_zero_bool", "non_zero", [tensor("x", [[[1, 0], [0, 0]], [[0, 1], [1, 1]]], "bool")], [],
    lambda v: [np.argwhere(v["x"])], ["int32"], fp16=False)


# --- layout ----------------------------------------------------------------------------------------
def band_part(x, lower, upper):
    m = np.arange(x.shape[-2])[:, None]
    n = np.arange(x.shape[-1])[None, :]
    keep = ((lower < 0) | (m - n <= lower)) & ((upper < 0) | (n - m <= upper))
    return np.where(keep, x, 0)


bx = randn(2, 4, 5)
for lower, upper in [(-1, 0), (0, -1), (1, 2), (2, 0), (-1, -1)]:
    add(f"band_part_{lower}_{upper}".replace("-", "m"), "band_part", [tensor("x", bx)],
        [tensor("lower", lower, "int32"), tensor("upper", upper, "int32")],
        lambda v, lower=lower, upper=upper: [band_part(v["x"], lower, upper)], ["fp32"])
add("band_part_int", "band_part", [tensor("x", np.arange(1, 10).reshape(3, 3), "int32")],
    [tensor("lower", 0, "int32"), tensor("upper", 1, "int32")], lambda v: [band_part(v["x"], 0, 1)], ["int32"],
    fp16=False)

rx = randn(2, 3, 4)
add("reverse_axes", "reverse", [tensor("x", rx)], [tensor("axes", [0, -1], "int32")],
    lambda v: [v["x"][::-1, :, ::-1]], ["fp32"])
add("reverse_all", "reverse", [tensor("x", rx)], [], lambda v: [v["x"][::-1, ::-1, ::-1]], ["fp32"])


def reverse_sequence(x, lengths, seq_axis, batch_axis):
    out = x.copy()
    for b, length in enumerate(lengths):
        index = [slice(None)] * x.ndim
        index[batch_axis] = b
        index[seq_axis] = slice(0, length)
        reversed_index = list(index)
        reversed_index[seq_axis] = slice(length - 1, None, -1) if length > 0 else slice(0, 0)
        out[tuple(index)] = x[tuple(reversed_index)]
    return out


add("reverse_sequence_seq0", "reverse_sequence", [tensor("x", randn(4, 3, 2)), tensor("lengths", [4, 0, 2], "int32")],
    [tensor("seq_axis", 0, "int32"), tensor("batch_axis", 1, "int32")],
    lambda v: [reverse_sequence(v["x"], v["lengths"], 0, 1)], ["fp32"])
add("reverse_sequence_seq_last", "reverse_sequence", [tensor("x", randn(2, 3, 5)), tensor("lengths", [3, 5], "int32")],
    [tensor("seq_axis", -1, "int32"), tensor("batch_axis", 0, "int32")],
    lambda v: [reverse_sequence(v["x"], v["lengths"], 2, 0)], ["fp32"])


def sliding_windows(x, axis, size, stride):
    count = (x.shape[axis] - size) // stride + 1
    windows = [np.take(x, range(w * stride, w * stride + size), axis=axis) for w in range(count)]
    return np.stack(windows, axis=axis)


add("sliding_windows_framing", "sliding_windows", [tensor("x", randn(2, 10))],
    [tensor("axis", 1, "int32"), tensor("size", 4, "int32"), tensor("stride", 3, "int32")],
    lambda v: [sliding_windows(v["x"], 1, 4, 3)], ["fp32"])
add("sliding_windows_axis0", "sliding_windows", [tensor("x", randn(5, 3))],
    [tensor("axis", -2, "int32"), tensor("size", 2, "int32")], lambda v: [sliding_windows(v["x"], 0, 2, 1)], ["fp32"])


add("flatten2d", "flatten2d", [tensor("x", rx)], [tensor("axis", 2, "int32")], lambda v: [v["x"].reshape(6, 4)],
    ["fp32"])
add("flatten2d_default_axis", "flatten2d", [tensor("x", rx)], [], lambda v: [v["x"].reshape(2, 12)], ["fp32"])
add("reshape_like", "reshape_like", [tensor("x", rx), tensor("ref_a", np.zeros((5, 2)), "int32"),
                                     tensor("ref_b", np.zeros((12, 1)), "int32")],
    [names("ref_tensors", ["ref_a", "ref_b"]),
     names("begins", [tensor("", -1, "int32"), tensor("", 0, "int32")]),
     names("ends", [tensor("", 0, "int32"), tensor("", -1, "int32")]),
     names("end_masks", [tensor("", True, "bool"), tensor("", False, "bool")])],
    lambda v: [v["x"].reshape(2, 12)], ["fp32"])
add("fill_like", "fill_like", [tensor("ref_tensor", np.zeros((2, 3)), "int32")], [tensor("value", 0.75)],
    lambda v: [np.full((2, 3), 0.75)], ["fp32"])


def space_to_batch(x, block, pads):
    n, c, _, _ = x.shape
    p = np.pad(x, [(0, 0), (0, 0), tuple(pads[0]), tuple(pads[1])])
    h, w = p.shape[2] // block[0], p.shape[3] // block[1]
    out = np.zeros((block[0] * block[1] * n, c, h, w))
    for i in range(block[0]):
        for j in range(block[1]):
            out[(i * block[1] + j) * n:(i * block[1] + j + 1) * n] = p[:, :, i::block[0], j::block[1]]
    return out


def batch_to_space(x, block, crops):
    n = x.shape[0] // (block[0] * block[1])
    c, h, w = x.shape[1:]
    full = np.zeros((n, c, h * block[0], w * block[1]))
    for i in range(block[0]):
        for j in range(block[1]):
            full[:, :, i::block[0], j::block[1]] = x[(i * block[1] + j) * n:(i * block[1] + j + 1) * n]
    return full[:, :, crops[0][0]:full.shape[2] - crops[0][1], crops[1][0]:full.shape[3] - crops[1][1]]


add("space_to_batch", "space_to_batch", [tensor("x", randn(2, 2, 3, 4))],
    [tensor("block_shape", [2, 3], "int32"), tensor("paddings", [[1, 0], [1, 1]], "int32")],
    lambda v: [space_to_batch(v["x"], [2, 3], [[1, 0], [1, 1]])], ["fp32"])
add("batch_to_space", "batch_to_space", [tensor("x", randn(12, 2, 2, 2))],
    [tensor("block_shape", [2, 3], "int32"), tensor("crops", [[1, 0], [0, 2]], "int32")],
    lambda v: [batch_to_space(v["x"], [2, 3], [[1, 0], [0, 2]])], ["fp32"])

# --- sorting and scans -----------------------------------------------------------------------------
def order(x, axis, ascending):
    # Stable: equal values keep their index order in both directions.
    return np.argsort(x if ascending else -x, axis=axis, kind="stable")


def topk(x, k, axis, ascending):
    idx = np.take(order(x, axis, ascending), range(k), axis=axis)
    return [np.take_along_axis(x, idx, axis=axis), idx]


distinct = (np.random.default_rng(7).permutation(18).reshape(3, 6) * 0.37 - 3.0)
add("topk_default", "topk", [tensor("x", distinct)], [], lambda v: topk(v["x"], 1, -1, False), ["fp32", "int32"])
add("topk_ascending_axis0", "topk", [tensor("x", distinct)],
    [tensor("k", 2, "int32"), tensor("axis", 0, "int32"), tensor("ascending", True, "bool")],
    lambda v: topk(v["x"], 2, 0, True), ["fp32", "int32"])
add("topk_all", "topk", [tensor("x", distinct)],
    [tensor("k", -1, "int32"), tensor("sort", True, "bool"), tensor("return_indices", True, "bool")],
    lambda v: topk(v["x"], 6, -1, False), ["fp32", "int32"])
add("topk_values_only", "topk", [tensor("x", distinct)],
    [tensor("k", 3, "int32"), tensor("return_indices", False, "bool")],
    lambda v: topk(v["x"], 3, -1, False)[:1], ["fp32"])
add("topk_uint16_indices", "topk", [tensor("x", distinct)],
    [tensor("k", 2, "int32"), string("output_indices_dtype", "uint16")],
    lambda v: topk(v["x"], 2, -1, False), ["fp32", "uint16"])
ties = np.array([[3, 1, 3, 2, 1], [0, 0, 5, 5, 5]])
add("topk_int_ties", "topk", [tensor("x", ties, "int32")], [tensor("k", 3, "int32")],
    lambda v: topk(v["x"], 3, -1, False), ["int32", "int32"], fp16=False)
add("argsort_descending", "argsort", [tensor("x", distinct)], [tensor("axis", 0, "int32")],
    lambda v: [order(v["x"], 0, False)], ["int32"])
add("argsort_ascending_ties", "argsort", [tensor("x", ties, "int32")], [tensor("ascending", True, "bool")],
    lambda v: [order(v["x"], -1, True)], ["int32"], fp16=False)


def cumsum(x, axis, exclusive, reverse):
    y = np.flip(x, axis) if reverse else x
    s = np.cumsum(y, axis=axis)
    if exclusive:
        s = s - y
    return np.flip(s, axis) if reverse else s


cx = randn(2, 5, 3)
for exclusive in (False, True):
    for reverse in (False, True):
        add(f"cumsum{'_exclusive' if exclusive else ''}{'_reverse' if reverse else ''}", "cumsum", [tensor("x", cx)],
            [tensor("axis", 1, "int32"), tensor("exclusive", exclusive, "bool"), tensor("reverse", reverse, "bool")],
            lambda v, e=exclusive, r=reverse: [cumsum(v["x"], 1, e, r)], ["fp32"])
add("cumsum_default_axis", "cumsum", [tensor("x", cx)], [], lambda v: [np.cumsum(v["x"], axis=0)], ["fp32"])
add("cumsum_int", "cumsum", [tensor("x", [[1, -2, 3], [4, 5, -6]], "int32")],
    [tensor("axis", -1, "int32"), tensor("exclusive", True, "bool")],
    lambda v: [cumsum(v["x"], 1, True, False)], ["int32"], fp16=False)

with open("SelectionOpReference.json", "w") as out:
    json.dump({"cases": cases}, out, separators=(",", ":"))
print(len(cases), "cases")
