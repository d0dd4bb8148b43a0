#!/usr/bin/python3
"""Writes SliceUpdateOpReference.json: slice_update against NumPy slice assignment, with strides, negative
and masked bounds and squeezed dims. Run with /usr/bin/python3 from this folder; the output is committed.
"""
import json

import numpy as np

from op_reference import add, cases, randn, tensor


def assigned(x, index, update):
    result = np.array(x, copy=True)
    result[index] = update
    return result


x3 = randn(2, 6, 3)
add("slice_update_rows", "slice_update", [tensor("x", x3), tensor("update", randn(2, 2, 3))],
    [tensor("begin", [0, 1, 0], "int32"), tensor("end", [2, 3, 3], "int32")],
    lambda v: [assigned(v["x"], np.s_[0:2, 1:3, 0:3], v["update"])], ["fp32"])
x2 = randn(4, 5)
add("slice_update_negative_stride", "slice_update", [tensor("x", x2), tensor("update", randn(2, 2))],
    [tensor("begin", [-1, 1], "int32"), tensor("end", [0, 0], "int32"), tensor("stride", [-2, 2], "int32"),
     tensor("end_mask", [False, True], "bool")],
    lambda v: [assigned(v["x"], np.s_[-1:0:-2, 1::2], v["update"])], ["fp32"])
add("slice_update_squeezed", "slice_update", [tensor("x", x2), tensor("update", randn(5))],
    [tensor("begin", [2, 0], "int32"), tensor("end", [3, 5], "int32"),
     tensor("squeeze_mask", [True, False], "bool")],
    lambda v: [assigned(v["x"], np.s_[2, 0:5], v["update"])], ["fp32"])
add("slice_update_masked_clamped", "slice_update", [tensor("x", x2), tensor("update", randn(4, 2))],
    [tensor("begin", [7, 3], "int32"), tensor("end", [1, 99], "int32"),
     tensor("begin_mask", [True, False], "bool"), tensor("end_mask", [True, False], "bool")],
    lambda v: [assigned(v["x"], np.s_[:, 3:], v["update"])], ["fp32"])
xi = np.arange(12).reshape(3, 4)
add("slice_update_int", "slice_update", [tensor("x", xi, "int32"), tensor("update", [[-1, -2]], "int32")],
    [tensor("begin", [1, 1], "int32"), tensor("end", [2, 3], "int32")],
    lambda v: [assigned(v["x"], np.s_[1:2, 1:3], v["update"])], ["int32"], fp16=False)

with open("SliceUpdateOpReference.json", "w") as out:
    json.dump({"cases": cases}, out, separators=(",", ":"))
print(len(cases), "cases")
