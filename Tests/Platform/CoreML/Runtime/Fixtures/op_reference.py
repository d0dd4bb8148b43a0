"""Case-table helpers shared by the make_*_reference.py scripts (each writes one *Reference.json that
OpReferenceTests.cpp runs through real bundles in float32 and float16)."""
import numpy as np

rng = np.random.default_rng(20261212)
cases = []


def tensor(name, values, dtype="fp32", const=False):
    values = np.asarray(values)
    return {"name": name, "dtype": dtype, "shape": list(values.shape),
            "data": [float(v) for v in values.reshape(-1)], "const": const}


def string(name, value):
    return {"name": name, "string": value}


def names(name, items):
    return {"name": name, "tuple": items}


def as_dtype(array, dtype, half):
    array = np.asarray(array, dtype=np.float64)
    if dtype == "fp32":
        return array.astype(np.float16).astype(np.float64) if half else array.astype(np.float32).astype(np.float64)
    if dtype == "int32":
        return array.astype(np.int64)
    if dtype == "bool":
        return array != 0
    raise ValueError(dtype)


def add(name, op, inputs, params, fn, out_dtypes, fp16=True):
    """fn(values by name) -> list of outputs; float outputs are rounded per mode."""
    case = {"name": name, "op": op, "inputs": inputs, "params": params, "fp16": fp16, "outputs": []}
    results = {}
    for half in ([False, True] if fp16 else [False]):
        values = {}
        for item in inputs + params:
            if "data" in item:
                values[item["name"]] = as_dtype(np.array(item["data"]).reshape(item["shape"]), item["dtype"], half)
            elif "string" in item:
                values[item["name"]] = item["string"]
        outputs = fn(values)
        results[half] = outputs
    for index, dtype in enumerate(out_dtypes):
        out = np.asarray(results[False][index])
        entry = {"dtype": dtype, "shape": list(out.shape)}
        if dtype == "fp32":
            entry["data"] = [float(v) for v in out.astype(np.float32).reshape(-1)]
            if fp16:
                entry["data16"] = [float(v) for v in
                                   np.asarray(results[True][index]).astype(np.float16).astype(np.float32).reshape(-1)]
        else:
            entry["data"] = [float(v) for v in out.astype(np.int64).reshape(-1)]
        case["outputs"].append(entry)
    cases.append(case)


def randn(*shape, scale=1.0):
    return rng.standard_normal(shape) * scale
