#!/usr/bin/python3
"""Writes SpatialReference.json: transposed convolution, normalisation, pooling and resampling cases.

The references are computed the long way round, not as the runtime does: transposed convolution by
zero-insertion and a flipped kernel, pooling over NaN-padded windows, resampling through interpolation
matrices. Run with /usr/bin/python3 from this folder; the output is committed.
"""
import json

import numpy as np

import op_reference
from op_reference import add, cases, randn, string, tensor

op_reference.rng = np.random.default_rng(20261213)


def ints(name, values):
    return tensor(name, values, "int32")


def flag(name, value):
    return tensor(name, value, "bool")


# --- conv_transpose ---------------------------------------------------------------------------------
def conv_transpose(x, w, bias, strides, dilations, pads_before, out_dims, groups):
    """Zero-insert the input, pad it by the dilated kernel, correlate with the flipped kernel, then crop."""
    n, cin = x.shape[:2]
    spatial = x.ndim - 2
    gin, gout = cin // groups, w.shape[1]
    up = np.zeros([n, cin] + [(x.shape[2 + i] - 1) * strides[i] + 1 for i in range(spatial)])
    up[(slice(None), slice(None)) + tuple(slice(None, None, s) for s in strides)] = x
    wide = np.zeros(list(w.shape[:2]) + [(w.shape[2 + i] - 1) * dilations[i] + 1 for i in range(spatial)])
    wide[(slice(None), slice(None)) + tuple(slice(None, None, d) for d in dilations)] = w
    flipped = wide[(slice(None), slice(None)) + (slice(None, None, -1),) * spatial]
    kernel = flipped.shape[2:]
    padded = np.pad(up, [(0, 0), (0, 0)] + [(k - 1, k - 1) for k in kernel])
    full_dims = [padded.shape[2 + i] - kernel[i] + 1 for i in range(spatial)]
    full = np.zeros([n, gout * groups] + full_dims)
    for o in np.ndindex(*full_dims):
        window = padded[(slice(None), slice(None)) + tuple(slice(o[i], o[i] + kernel[i]) for i in range(spatial))]
        for g in range(groups):
            part = window[:, g * gin:(g + 1) * gin]
            summed = [1] + list(range(2, 2 + spatial))
            full[(slice(None), slice(g * gout, (g + 1) * gout)) + o] = np.tensordot(
                part, flipped[g * gin:(g + 1) * gin], axes=(summed, [0] + summed[1:]))
    # Crop [before, before + out); an output reaching past the full one continues with zeros.
    grown = np.pad(full, [(0, 0), (0, 0)] + [(0, max(0, pads_before[i] + out_dims[i] - full_dims[i]))
                                             for i in range(spatial)])
    out = grown[(slice(None), slice(None)) + tuple(slice(pads_before[i], pads_before[i] + out_dims[i])
                                                   for i in range(spatial))]
    return out + (0 if bias is None else bias.reshape([-1] + [1] * spatial))


ctx = randn(1, 4, 5)
ctw = randn(4, 3, 3)
ctb = randn(6)
for label, pad_type, pad, out_dim, before in [("valid", "valid", None, 13, 0), ("same", "same", None, 10, 1),
                                              ("custom", "custom", [2, 1], 10, 2)]:
    params = [tensor("weight", ctw, const=True), tensor("bias", ctb, const=True), ints("strides", [2]),
              ints("dilations", [2]), ints("groups", 2), string("pad_type", pad_type)]
    if pad:
        params.append(ints("pad", pad))
    add("conv_transpose1d_" + label, "conv_transpose", [tensor("x", ctx)], params,
        lambda v, out_dim=out_dim, before=before: [
            conv_transpose(v["x"], v["weight"], v["bias"], [2], [2], [before], [out_dim], 2)], ["fp32"])
# PyTorch output_padding arrives as an explicit output shape one longer than the formula.
add("conv_transpose1d_output_shape", "conv_transpose", [tensor("x", randn(2, 2, 4))],
    [tensor("weight", randn(2, 3, 4), const=True), ints("strides", [3]), string("pad_type", "custom"),
     ints("pad", [1, 1]), ints("output_shape", [2, 3, 12])],
    lambda v: [conv_transpose(v["x"], v["weight"], None, [3], [1], [1], [12], 1)], ["fp32"])
add("conv_transpose2d", "conv_transpose", [tensor("x", randn(1, 2, 3, 4))],
    [tensor("weight", randn(2, 2, 3, 2), const=True), tensor("bias", randn(2), const=True), ints("strides", [2, 1]),
     ints("dilations", [1, 2]), string("pad_type", "custom"), ints("pad", [1, 0, 0, 1])],
    lambda v: [conv_transpose(v["x"], v["weight"], v["bias"], [2, 1], [1, 2], [1, 0], [6, 5], 1)], ["fp32"])
add("conv_transpose2d_runtime_weight", "conv_transpose", [tensor("x", randn(1, 3, 2, 2)), tensor("weight",
                                                                                                  randn(3, 1, 2, 2))],
    [ints("strides", [2, 2]), ints("groups", 3)],
    lambda v: [conv_transpose(v["x"], v["weight"], None, [2, 2], [1, 1], [0, 0], [4, 4], 3)], ["fp32"])

# --- normalisation ----------------------------------------------------------------------------------
nx = randn(2, 3, 4, 5) * 2 + 0.5
ng, nb = randn(3), randn(3)
add("instance_norm", "instance_norm", [tensor("x", nx)],
    [tensor("gamma", ng, const=True), tensor("beta", nb, const=True), tensor("epsilon", 1e-3)],
    lambda v: [(v["x"] - v["x"].mean(axis=(2, 3), keepdims=True))
               / np.sqrt(v["x"].var(axis=(2, 3), keepdims=True) + v["epsilon"]) * v["gamma"][:, None, None]
               + v["beta"][:, None, None]], ["fp32"])
add("instance_norm_1d_plain", "instance_norm", [tensor("x", randn(2, 3, 6))], [],
    lambda v: [(v["x"] - v["x"].mean(axis=2, keepdims=True)) / np.sqrt(v["x"].var(axis=2, keepdims=True) + 1e-5)],
    ["fp32"])
add("l2_norm_rank4", "l2_norm", [tensor("x", randn(2, 3, 2, 2))], [tensor("epsilon", 1e-4)],
    lambda v: [v["x"] / np.sqrt((v["x"] ** 2).sum(axis=(1, 2, 3), keepdims=True) + v["epsilon"])], ["fp32"])
add("l2_norm_rank3", "l2_norm", [tensor("x", randn(2, 3, 4))], [],
    lambda v: [v["x"] / np.sqrt((v["x"] ** 2).sum() + 1e-6)], ["fp32"])


def local_response(x, size, alpha, beta, k):
    squares = np.pad(x ** 2, [(0, 0), (size // 2, (size - 1) // 2)] + [(0, 0)] * (x.ndim - 2))
    window = sum(squares[:, j:j + x.shape[1]] for j in range(size))
    return x / (k + alpha / size * window) ** beta


for size in (3, 4):
    add(f"local_response_norm_size{size}", "local_response_norm", [tensor("x", randn(1, 6, 2, 3) * 3)],
        [ints("size", size), tensor("alpha", 0.02), tensor("beta", 0.6), tensor("k", 1.5)],
        lambda v, size=size: [local_response(v["x"], size, v["alpha"], v["beta"], v["k"])], ["fp32"])


# --- pooling ----------------------------------------------------------------------------------------
def pool(x, kind, kernel, strides, pads, ceil=False, exclude=False):
    """pads = [(before, after)] per spatial dim. Padding is 0 (counted by an including average) and the
    region past the padded input, which only ceil mode reaches, is NaN (never counted)."""
    spatial = len(kernel)
    dims = x.shape[2:]
    out = []
    for i in range(spatial):
        span = dims[i] + sum(pads[i]) - kernel[i]
        size = (span + strides[i] - 1) // strides[i] + 1 if ceil else span // strides[i] + 1
        if ceil and sum(pads[i]) > 0 and (size - 1) * strides[i] >= dims[i] + pads[i][0]:
            size -= 1
        out.append(size)
    real = np.pad(np.ones(x.shape), [(0, 0), (0, 0)] + list(pads))
    padded = np.pad(x.astype(np.float64), [(0, 0), (0, 0)] + list(pads))
    extra = [(0, max(0, (out[i] - 1) * strides[i] + kernel[i] - padded.shape[2 + i])) for i in range(spatial)]
    padded = np.pad(padded, [(0, 0), (0, 0)] + extra, constant_values=np.nan)
    real = np.pad(real, [(0, 0), (0, 0)] + extra)
    result = np.zeros(list(x.shape[:2]) + out)
    for o in np.ndindex(*out):
        index = (slice(None), slice(None)) + tuple(slice(o[i] * strides[i], o[i] * strides[i] + kernel[i])
                                                   for i in range(spatial))
        window = padded[index].reshape(x.shape[0], x.shape[1], -1)
        inside = real[index].reshape(x.shape[0], x.shape[1], -1)
        if kind == "max":
            value = np.where(inside > 0, window, -np.inf).max(axis=2)
        elif kind == "l2":
            value = np.sqrt(np.nansum(window ** 2, axis=2))
        else:
            divisor = inside.sum(axis=2) if exclude else (~np.isnan(window)).sum(axis=2)
            value = np.nansum(window, axis=2) / divisor
        result[(slice(None), slice(None)) + o] = value
    return result


px = randn(2, 2, 7) * 2
qx = randn(1, 2, 5, 6) * 2
pool_cases = [
    # name, op, x, kernel, strides, pad_type, custom pad, effective pads, ceil, exclude
    ("max_pool1d_valid", "max_pool", px, [3], [2], "valid", None, [(0, 0)], False, False),
    ("max_pool1d_same", "max_pool", px, [2], [2], "same", None, [(0, 1)], False, False),
    ("max_pool2d_custom_ceil", "max_pool", qx, [2, 3], [2, 2], "custom", [1, 1, 1, 1], [(1, 1), (1, 1)], True,
     False),
    ("avg_pool1d_same_lower", "avg_pool", px, [4], [3], "same_lower", None, [(2, 1)], False, False),
    ("avg_pool2d_custom_including_padding", "avg_pool", qx, [2, 3], [2, 1], "custom", [1, 0, 1, 1],
     [(1, 0), (1, 1)], False, False),
    ("avg_pool2d_custom_excluding_padding", "avg_pool", qx, [2, 3], [2, 1], "custom", [1, 0, 1, 1],
     [(1, 0), (1, 1)], False, True),
    ("avg_pool1d_ceil", "avg_pool", px, [2], [2], "valid", None, [(0, 0)], True, False),
    ("l2_pool2d_valid", "l2_pool", qx, [2, 2], [2, 2], "valid", None, [(0, 0), (0, 0)], False, False),
    ("l2_pool1d_same", "l2_pool", px, [3], [1], "same", None, [(1, 1)], False, False),
]
for name, op, x, kernel, strides, pad_type, pad, pads, ceil, exclude in pool_cases:
    params = [ints("kernel_sizes", kernel), ints("strides", strides), string("pad_type", pad_type),
              flag("ceil_mode", ceil)]
    if pad:
        params.append(ints("pad", pad))
    if op == "avg_pool":
        params.append(flag("exclude_padding_from_average", exclude))
    kind = {"max_pool": "max", "avg_pool": "avg", "l2_pool": "l2"}[op]
    add(name, op, [tensor("x", x)], params,
        lambda v, kind=kind, kernel=kernel, strides=strides, pads=pads, ceil=ceil, exclude=exclude: [
            pool(v["x"], kind, kernel, strides, pads, ceil, exclude)], ["fp32"])


# --- resampling -------------------------------------------------------------------------------------
def grid(mode, size_in, size_out):
    i = np.arange(size_out, dtype=np.float64)
    if mode in ("STRICT_ALIGN_CORNERS", "ALIGN_CORNERS"):
        if size_out == 1:
            points = np.full(1, (size_in - 1) / 2 if mode == "ALIGN_CORNERS" else 0.0)
        else:
            points = i * (size_in - 1) / (size_out - 1)
    elif mode == "DEFAULT":
        points = i * (size_in - size_in / size_out) / (size_out - 1) if size_out > 1 else np.zeros(1)
    elif mode == "OFFSET_CORNERS":
        delta = max(1, size_in - 1) / size_out
        points = delta / 2 + i * delta
    elif mode == "UNALIGN_CORNERS":
        points = (i + 0.5) * size_in / size_out - 0.5
    else:  # ASYMMETRIC
        points = i * size_in / size_out
    return np.clip(points, 0, size_in - 1)


def linear_matrix(points, size_in):
    """Rows of interpolation weights: row i blends the two input positions around points[i]."""
    matrix = np.zeros((len(points), size_in))
    for row, point in enumerate(points):
        low = int(np.floor(point))
        high = min(low + 1, size_in - 1)
        matrix[row, low] += 1 - (point - low)
        matrix[row, high] += point - low
    return matrix


def select_matrix(indices, size_in):
    return np.eye(size_in)[np.asarray(indices, dtype=int)]


def apply(x, rows, columns):
    return np.einsum("hi,...ij,wj->...hw", rows, x, columns)


rx = randn(1, 2, 3, 4)
for name, sh, sw in [("integer", 2, 3), ("fractional", 1.5, 2.5)]:
    def nearest(v, sh=sh, sw=sw):
        h, w = v["x"].shape[-2:]
        rows = select_matrix([min(int(np.floor(i / sh)), h - 1) for i in range(int(h * sh))], h)
        columns = select_matrix([min(int(np.floor(j / sw)), w - 1) for j in range(int(w * sw))], w)
        return [apply(v["x"], rows, columns)]
    add("upsample_nearest_neighbor_" + name, "upsample_nearest_neighbor", [tensor("x", rx)],
        [tensor("scale_factor_height", sh), tensor("scale_factor_width", sw)], nearest, ["fp32"])
add("upsample_nearest_neighbor_int_scales", "upsample_nearest_neighbor", [tensor("x", randn(2, 3, 2))],
    [ints("scale_factor_height", 1), ints("scale_factor_width", 2)], lambda v: [np.repeat(v["x"], 2, axis=-1)],
    ["fp32"])

for name, align, half, mode in [("align_corners", True, None, "STRICT_ALIGN_CORNERS"),
                                ("half_pixel", False, None, "UNALIGN_CORNERS"),
                                ("asymmetric", False, False, "ASYMMETRIC")]:
    params = [tensor("scale_factor_height", 2.0), tensor("scale_factor_width", 1.5), flag("align_corners", align)]
    if half is not None:
        params.append(flag("half_pixel_centers", half))
    add("upsample_bilinear_" + name, "upsample_bilinear", [tensor("x", rx)], params,
        lambda v, mode=mode: [apply(v["x"], linear_matrix(grid(mode, 3, 6), 3), linear_matrix(grid(mode, 4, 6), 4))],
        ["fp32"])

for mode in ["STRICT_ALIGN_CORNERS", "ALIGN_CORNERS", "DEFAULT", "OFFSET_CORNERS", "UNALIGN_CORNERS"]:
    add("resize_bilinear_" + mode.lower(), "resize_bilinear", [tensor("x", rx)],
        [ints("target_size_height", 5), ints("target_size_width", 3), string("sampling_mode", mode)],
        lambda v, mode=mode: [apply(v["x"], linear_matrix(grid(mode, 3, 5), 3), linear_matrix(grid(mode, 4, 3), 4))],
        ["fp32"])
add("resize_bilinear_to_one_row", "resize_bilinear", [tensor("x", rx)],
    [ints("target_size_height", 1), ints("target_size_width", 4), string("sampling_mode", "ALIGN_CORNERS")],
    lambda v: [apply(v["x"], linear_matrix(grid("ALIGN_CORNERS", 3, 1), 3),
                     linear_matrix(grid("ALIGN_CORNERS", 4, 4), 4))], ["fp32"])
add("resize_nearest_neighbor", "resize_nearest_neighbor", [tensor("x", rx)],
    [ints("target_size_height", 7), ints("target_size_width", 3)],
    lambda v: [apply(v["x"], select_matrix([i * 3 // 7 for i in range(7)], 3),
                     select_matrix([j * 4 // 3 for j in range(3)], 4))], ["fp32"])

# resize: the target shape arrives at run time; a 0 keeps a size.
add("resize_linear_last_dim", "resize", [tensor("x", randn(2, 3, 4)), ints("shape", [0, 0, 7])],
    [tensor("resized_dims", 1, "int32"), string("interpolation_mode", "LINEAR"),
     string("sampling_mode", "UNALIGN_CORNERS")],
    lambda v: [np.einsum("...j,wj->...w", v["x"], linear_matrix(grid("UNALIGN_CORNERS", 4, 7), 4))], ["fp32"])
add("resize_nearest_two_dims", "resize", [tensor("x", rx), ints("shape", [6, 0])],
    [tensor("resized_dims", 2, "int32"), string("interpolation_mode", "NEAREST_NEIGHBOR"),
     string("sampling_mode", "DEFAULT")],
    lambda v: [apply(v["x"], select_matrix([i // 2 for i in range(6)], 3), np.eye(4))], ["fp32"])
add("resize_nearest_half_pixel", "resize", [tensor("x", rx), ints("shape", [2, 6])],
    [tensor("resized_dims", 2, "int32"), string("interpolation_mode", "NEAREST_NEIGHBOR"),
     string("sampling_mode", "UNALIGN_CORNERS")],
    lambda v: [apply(v["x"], select_matrix([min(int((i + 0.5) * 3 / 2), 2) for i in range(2)], 3),
                     select_matrix([min(int((j + 0.5) * 4 / 6), 3) for j in range(6)], 4))], ["fp32"])
add("crop", "crop", [tensor("x", randn(1, 2, 5, 6))], [ints("crop_height", [1, 2]), ints("crop_width", [0, 3])],
    lambda v: [v["x"][..., 1:3, 0:3]], ["fp32"])

# --- channel/space rearrangements -------------------------------------------------------------------
sx = randn(2, 8, 2, 3)
add("pixel_shuffle", "pixel_shuffle", [tensor("x", sx)], [ints("upscale_factor", 2)],
    lambda v: [v["x"].reshape(2, 2, 2, 2, 2, 3).transpose(0, 1, 4, 2, 5, 3).reshape(2, 2, 4, 6)], ["fp32"])
add("depth_to_space", "depth_to_space", [tensor("x", sx)], [ints("block_size", 2)],
    lambda v: [v["x"].reshape(2, 2, 2, 2, 2, 3).transpose(0, 3, 4, 1, 5, 2).reshape(2, 2, 4, 6)], ["fp32"])
ux = randn(1, 2, 4, 6)
add("pixel_unshuffle", "pixel_unshuffle", [tensor("x", ux)], [ints("downscale_factor", 2)],
    lambda v: [v["x"].reshape(1, 2, 2, 2, 3, 2).transpose(0, 1, 3, 5, 2, 4).reshape(1, 8, 2, 3)], ["fp32"])
add("space_to_depth", "space_to_depth", [tensor("x", ux)], [ints("block_size", 2)],
    lambda v: [v["x"].reshape(1, 2, 2, 2, 3, 2).transpose(0, 3, 5, 1, 2, 4).reshape(1, 8, 2, 3)], ["fp32"])
add("pixel_shuffle_int", "pixel_shuffle", [tensor("x", np.arange(16).reshape(1, 4, 2, 2), "int32")],
    [ints("upscale_factor", 2)],
    lambda v: [v["x"].reshape(1, 1, 2, 2, 2, 2).transpose(0, 1, 4, 2, 5, 3).reshape(1, 1, 4, 4)], ["int32"],
    fp16=False)

with open("SpatialReference.json", "w") as out:
    json.dump({"cases": cases}, out, separators=(",", ":"))
print(len(cases), "cases")
