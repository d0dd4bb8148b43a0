/*
 * Registers index-driven kernels in an op table: gather_nd, three scatter forms, one_hot and
 * non_zero. Each prepare function reads operands and constant parameters once at load and returns
 * a closure that checks shapes and index values at run time, then sets one output. The scatter
 * kernels share one path: scatterOp gathers their operands and mode, scatterTarget makes a
 * writable copy of data in float32 or int32, and combineRun merges runs of contiguous updates into
 * it. Indices that address data pass through checkedIndex and throw when out of range, while
 * one_hot skips such indices instead.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

// Element offset of the index row `row` (k entries) into the leading k dims of `shape`.
std::int64_t rowOffset(const std::int64_t* row, std::size_t k, const Shape& shape,
                       const std::vector<std::int64_t>& strides, bool allowNegative) {
    // Sums index times stride over the first k dims. For example, with shape [4, 5, 6], strides
    // [30, 6, 1] and row (2, 3), the offset is 2*30 + 3*6 = 78. Each entry is range-checked
    // against its own dim before use.
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < k; ++d) offset += checkedIndex(row[d], shape[d], allowNegative) * strides[d];
    return offset;
}

// Throws with both shapes in the message, naming the operand by `what`.
void expectShape(const char* what, const Shape& actual, const Shape& expected) {
    if (actual != expected) {
        throw RuntimeError(std::string(what) + " have shape " + shapeString(actual) + ", expected " +
                           shapeString(expected));
    }
}

Kernel prepareGatherNd(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand indicesOperand = context.input("indices");
    // batch_dims defaults to 0, so with no parameter every index row addresses all of x from its
    // first dim.
    const std::int64_t batchDims = context.intParam("batch_dims", 0);
    const bool allowNegative = allowsNegativeIndices(context);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const Tensor& indexTensor = run.in(indicesOperand);
        // Float index tensors throw here rather than being truncated.
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        if (indexTensor.rank() == 0) throw RuntimeError("indices must have rank 1 or more");
        // k, the last dim of indices, is how many dims of x (after the batch dims) one index row
        // addresses.
        const auto k = static_cast<std::size_t>(indexTensor.dim(indexTensor.rank() - 1));
        // batch_dims must leave the last dim of indices as the row dim, and the batch dims plus k
        // must fit in the rank of x.
        if (batchDims < 0 || static_cast<std::size_t>(batchDims) >= indexTensor.rank() ||
            static_cast<std::size_t>(batchDims) + k > input.rank()) {
            throw RuntimeError("indices " + shapeString(indexTensor.shape()) + " with batch_dims " +
                               std::to_string(batchDims) + " do not fit x " + shapeString(input.shape()));
        }
        const auto b = static_cast<std::size_t>(batchDims);
        // Batch dims must match exactly; they are not broadcast.
        for (std::size_t d = 0; d < b; ++d) {
            if (input.dim(d) != indexTensor.dim(d)) throw RuntimeError("gather_nd batch dimensions differ");
        }
        // The output shape is indices without its last dim, followed by the dims of x after b + k.
        // For x [2, 3, 4], indices [2, 5, 1] and batch_dims 1, k is 1 and the output is [2, 5] +
        // [4] = [2, 5, 4].
        Shape shape(indexTensor.shape().begin(), indexTensor.shape().end() - 1);
        shape.insert(shape.end(), input.shape().begin() + static_cast<std::ptrdiff_t>(b + k), input.shape().end());
        Tensor result = Tensor::allocate(input.dtype(), shape);
        // For that example sliceShape is [3, 4] with strides [4, 1], batch is 2, rowsPerBatch is
        // 5, perBatch is 12, and each block is 4 elements copied whole.
        const Shape sliceShape(input.shape().begin() + static_cast<std::ptrdiff_t>(b), input.shape().end());
        const std::vector<std::int64_t> strides = contiguousStridesOf(sliceShape);
        const std::int64_t batch = product(input.shape(), 0, b);
        const std::int64_t rowsPerBatch = product(indexTensor.shape(), b, indexTensor.rank() - 1);
        const std::int64_t perBatch = product(sliceShape, 0, sliceShape.size());
        const std::size_t block = static_cast<std::size_t>(product(sliceShape, k, sliceShape.size())) *
                                  elementSize(input.dtype());
        // Output blocks are written in index-row order, batch-major, which matches the C-order
        // layout of the output shape.
        std::byte* out = bytesOf(result);
        for (std::int64_t n = 0; n < batch; ++n) {
            for (std::int64_t r = 0; r < rowsPerBatch; ++r, out += block) {
                const std::int64_t* row = indices.data() + (n * rowsPerBatch + r) * static_cast<std::int64_t>(k);
                // Offsets are in elements until the memcpy scales them to bytes. With k of 0,
                // rowOffset gives 0 and each block is a whole batch slice.
                const std::int64_t offset = n * perBatch + rowOffset(row, k, sliceShape, strides, allowNegative);
                std::memcpy(out, bytesOf(input) + static_cast<std::size_t>(offset) * elementSize(input.dtype()), block);
            }
        }
        run.setOutput(0, std::move(result));
    };
}

// --- scatter ---------------------------------------------------------------------------------------

enum class ScatterMode { update, add, sub, mul, div, max, min };

ScatterMode scatterMode(const OpContext& context) {
    // When no mode is given, scatter adds.
    const std::string mode = context.stringParam("mode", std::string("add"));
    static const std::pair<const char*, ScatterMode> modes[] = {
        {"update", ScatterMode::update}, {"add", ScatterMode::add}, {"sub", ScatterMode::sub},
        {"mul", ScatterMode::mul},       {"div", ScatterMode::div}, {"max", ScatterMode::max},
        {"min", ScatterMode::min},
    };
    for (const auto& [name, value] : modes) {
        if (mode == name) return value;
    }
    // An unknown mode fails the load, not a prediction.
    context.fail("unknown scatter mode \"" + mode + "\"");
}

// What every scatter op reads: data, indices and updates, the combining mode and the index rule.
struct ScatterOp {
    Operand data;
    Operand indices;
    Operand updates;
    ScatterMode mode = ScatterMode::add;
    bool allowNegative = true;
};

ScatterOp scatterOp(const OpContext& context) {
    // Runs at load; kernels capture the result by value.
    context.expectOutputs(1);
    return {context.input("data"), context.input("indices"), context.input("updates"), scatterMode(context),
            allowsNegativeIndices(context)};
}

// Float division by zero follows IEEE rules, and no value is treated specially. std::max and
// std::min return `current` when either operand is NaN, because every comparison with NaN is
// false.
float combine(ScatterMode mode, float current, float update) {
    switch (mode) {
    case ScatterMode::update: return update;
    case ScatterMode::add: return current + update;
    case ScatterMode::sub: return current - update;
    case ScatterMode::mul: return current * update;
    case ScatterMode::div: return current / update;
    case ScatterMode::max: return std::max(current, update);
    case ScatterMode::min: return std::min(current, update);
    }
    // Reached only for values outside the enumerators.
    return update;
}

// Integer results wrap like the elementwise ops; division truncates and a zero divisor gives 0.
std::int32_t combine(ScatterMode mode, std::int32_t current, std::int32_t update) {
    // Sums and products are formed in 64 bits, where two int32 values cannot overflow, and only
    // the low 32 bits are kept. For example, INT32_MAX + 1 gives 2^31, which becomes INT32_MIN.
    const auto wrap = [](std::int64_t v) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    };
    switch (mode) {
    case ScatterMode::update: return update;
    case ScatterMode::add: return wrap(std::int64_t{current} + update);
    case ScatterMode::sub: return wrap(std::int64_t{current} - update);
    case ScatterMode::mul: return wrap(std::int64_t{current} * update);
    // In 64 bits INT32_MIN / -1 is 2^31, which wraps to INT32_MIN instead of overflowing.
    case ScatterMode::div: return update == 0 ? 0 : wrap(std::int64_t{current} / update);
    case ScatterMode::max: return std::max(current, update);
    case ScatterMode::min: return std::min(current, update);
    }
    return update;
}

// A writable copy of `data` in the type the combination runs in (float32 for floats, int32 otherwise),
// plus `updates` in the same type. The declared result type rounds it back.
struct ScatterTarget {
    Tensor result;
    Tensor updates;
};

ScatterTarget scatterTarget(const Tensor& data, const Tensor& updates) {
    // Every non-float dtype combines as int32, and every float dtype as float32.
    const DataType type = isFloatType(data.dtype()) ? DataType::Float32 : DataType::Int32;
    // Updates are converted to the same type so that combineRun can index both tensors with one
    // element type.
    ScatterTarget target{Tensor::allocate(type, data.shape()), updates.converted(type)};
    const Tensor source = data.converted(type);
    std::memcpy(target.result.mutableRawData(), source.rawData(), source.byteSize());
    return target;
}

// Combines `length` consecutive updates from `from` into the result at `to`.
void combineRun(ScatterTarget& target, ScatterMode mode, std::int64_t to, std::int64_t from, std::int64_t length) {
    // `to` and `from` are element offsets into the result and the updates; `length` elements are
    // combined in order.
    const auto apply = [&](auto* out, const auto* in) {
        for (std::int64_t i = 0; i < length; ++i) out[to + i] = combine(mode, out[to + i], in[from + i]);
    };
    if (target.result.dtype() == DataType::Float32) {
        apply(target.result.mutableData<float>(), target.updates.data<float>());
    } else {
        apply(target.result.mutableData<std::int32_t>(), target.updates.data<std::int32_t>());
    }
}

Kernel prepareScatter(const OpContext& context) {
    const ScatterOp op = scatterOp(context);
    // The axis is normalized at run time against the rank of data, which only then is known.
    const std::int64_t axisParam = context.intParam("axis", 0);
    return [=](RunContext& run) {
        const Tensor& input = run.in(op.data);
        const Tensor& indexTensor = run.in(op.indices);
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        // Updates must have the dims of data before axis, then the whole shape of indices, then
        // the dims of data after axis. For data [3, 5, 4], axis 1 and indices [2], that is [3, 2,
        // 4].
        Shape expected(input.shape().begin(), input.shape().begin() + static_cast<std::ptrdiff_t>(axis));
        expected.insert(expected.end(), indexTensor.shape().begin(), indexTensor.shape().end());
        expected.insert(expected.end(), input.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1,
                        input.shape().end());
        const Tensor& updates = run.in(op.updates);
        expectShape("updates", updates.shape(), expected);
        ScatterTarget target = scatterTarget(input, updates);
        // In that example outer is 3, dim is 5, inner is 4 and count is 2. Indices of any rank are
        // walked flat.
        const std::int64_t outer = product(input.shape(), 0, axis);
        const std::int64_t dim = input.dim(axis);
        const std::int64_t inner = product(input.shape(), axis + 1, input.rank());
        const auto count = static_cast<std::int64_t>(indices.size());
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t j = 0; j < count; ++j) {
                const std::int64_t index = checkedIndex(indices[static_cast<std::size_t>(j)], dim, op.allowNegative);
                // This moves the slice at (o, j) of updates onto the slice at (o, index) of the
                // result. Duplicate indices combine in order of j, so in update mode the last one
                // wins.
                combineRun(target, op.mode, (o * dim + index) * inner, (o * count + j) * inner, inner);
            }
        }
        run.setOutput(0, std::move(target.result));
    };
}

Kernel prepareScatterAlongAxis(const OpContext& context) {
    const ScatterOp op = scatterOp(context);
    const std::int64_t axisParam = context.intParam("axis", 0);
    return [=](RunContext& run) {
        const Tensor& input = run.in(op.data);
        const Tensor& indexTensor = run.in(op.indices);
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        // Indices must match data in every dim except the axis, and updates must match indices
        // exactly.
        if (indexTensor.rank() != input.rank()) throw RuntimeError("indices must have the rank of data");
        for (std::size_t d = 0; d < input.rank(); ++d) {
            if (d != axis && indexTensor.dim(d) != input.dim(d)) {
                throw RuntimeError("indices " + shapeString(indexTensor.shape()) + " do not fit data " +
                                   shapeString(input.shape()));
            }
        }
        const Tensor& updates = run.in(op.updates);
        expectShape("updates", updates.shape(), indexTensor.shape());
        ScatterTarget target = scatterTarget(input, updates);
        // Zeroing the axis stride makes forEachBroadcast yield each element's offset with its axis
        // coordinate at 0; the index value times axisStride then supplies the coordinate. For data
        // [2, 3] on axis 0, strides become [0, 1]; the index at (1, 2) gives offset 2, and an
        // index value of 1 gives 2 + 3 = 5.
        std::vector<std::int64_t> strides = contiguousStridesOf(input.shape());
        const std::int64_t axisStride = strides[axis];
        strides[axis] = 0;
        const std::vector<std::int64_t> all[1] = {strides};
        forEachBroadcast(indexTensor.shape(), all, [&](std::int64_t i, const std::int64_t* offsets) {
            const std::int64_t index =
                checkedIndex(indices[static_cast<std::size_t>(i)], input.dim(axis), op.allowNegative);
            // i is the flat position in indices, which is also the flat position in updates
            // because their shapes are equal.
            combineRun(target, op.mode, offsets[0] + index * axisStride, i, 1);
        });
        run.setOutput(0, std::move(target.result));
    };
}

Kernel prepareScatterNd(const OpContext& context) {
    const ScatterOp op = scatterOp(context);
    return [=](RunContext& run) {
        const Tensor& input = run.in(op.data);
        const Tensor& indexTensor = run.in(op.indices);
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        if (indexTensor.rank() == 0) throw RuntimeError("indices must have rank 1 or more");
        const auto k = static_cast<std::size_t>(indexTensor.dim(indexTensor.rank() - 1));
        // Each index row may address at most every dim of data.
        if (k > input.rank()) {
            throw RuntimeError("index rows of " + std::to_string(k) + " entries do not fit data " +
                               shapeString(input.shape()));
        }
        // Updates must be indices without its last dim, followed by the dims of data from k
        // onward.
        Shape expected(indexTensor.shape().begin(), indexTensor.shape().end() - 1);
        expected.insert(expected.end(), input.shape().begin() + static_cast<std::ptrdiff_t>(k), input.shape().end());
        const Tensor& updates = run.in(op.updates);
        expectShape("updates", updates.shape(), expected);
        ScatterTarget target = scatterTarget(input, updates);
        const std::vector<std::int64_t> strides = contiguousStridesOf(input.shape());
        // rows counts index rows, and inner is the size of the contiguous C-order slice each row
        // addresses. Duplicate rows combine in row order.
        const std::int64_t rows = product(indexTensor.shape(), 0, indexTensor.rank() - 1);
        const std::int64_t inner = product(input.shape(), k, input.rank());
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t* row = indices.data() + r * static_cast<std::int64_t>(k);
            combineRun(target, op.mode, rowOffset(row, k, input.shape(), strides, op.allowNegative), r * inner, inner);
        }
        run.setOutput(0, std::move(target.result));
    };
}

// --- creation from indices -------------------------------------------------------------------------

Kernel prepareOneHot(const OpContext& context) {
    context.expectOutputs(1);
    const Operand indicesOperand = context.input("indices");
    const Operand sizeOperand = context.input("one_hot_vector_size");
    const std::int64_t axisParam = context.intParam("axis", -1);
    // on_value and off_value must be load-time constants; absent ones default to 1 and 0, and only
    // their first element is used.
    const Tensor* on = context.constTensor("on_value");
    const Tensor* off = context.constTensor("off_value");
    // The result is float32 when either given value is a float, and int32 otherwise.
    const bool floating = (on && isFloatType(on->dtype())) || (off && isFloatType(off->dtype()));
    const double onValue = on ? on->valueAt(0) : 1.0;
    const double offValue = off ? off->valueAt(0) : 0.0;
    return [=](RunContext& run) {
        const Tensor& indexTensor = run.in(indicesOperand);
        const std::vector<std::int64_t> indices = intsOf(indexTensor);
        const std::vector<std::int64_t> sizeValue = intsOf(run.in(sizeOperand));
        if (sizeValue.size() != 1 || sizeValue[0] < 0) throw RuntimeError("one_hot_vector_size must be one value >= 0");
        const std::int64_t depth = sizeValue[0];
        // The axis is normalized against rank + 1 because the output gains a dim; the default -1
        // places it last.
        const std::size_t axis = normalizeAxis(axisParam, indexTensor.rank() + 1);
        Shape shape = indexTensor.shape();
        // For indices [2, 3], axis 1 and size 4, the output is [2, 4, 3]. Here outer is 2 and
        // inner is 3, and index position (o, i) sets element (o, index, i).
        shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), depth);
        Tensor result = Tensor::allocate(floating ? DataType::Float32 : DataType::Int32, shape);
        const std::int64_t outer = product(indexTensor.shape(), 0, axis);
        const std::int64_t inner = product(indexTensor.shape(), axis, indexTensor.rank());
        // An index outside [0, size) selects nothing: its vector is all off_value.
        const auto fill = [&](auto* out, auto onTyped, auto offTyped) {
            std::fill(out, out + result.count(), offTyped);
            for (std::int64_t o = 0; o < outer; ++o) {
                for (std::int64_t i = 0; i < inner; ++i) {
                    const std::int64_t index = indices[static_cast<std::size_t>(o * inner + i)];
                    if (index >= 0 && index < depth) out[(o * depth + index) * inner + i] = onTyped;
                }
            }
        };
        if (floating) {
            fill(result.mutableData<float>(), static_cast<float>(onValue), static_cast<float>(offValue));
        } else {
            fill(result.mutableData<std::int32_t>(), static_cast<std::int32_t>(onValue),
                 static_cast<std::int32_t>(offValue));
        }
        run.setOutput(0, std::move(result));
    };
}

Kernel prepareNonZero(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    return [x](RunContext& run) {
        const Tensor& input = run.in(x);
        std::vector<std::int64_t> found;
        for (std::int64_t i = 0; i < input.count(); ++i) {
            // The test is on the value as read through valueAt, so NaN counts as non-zero.
            if (input.valueAt(i) != 0.0) found.push_back(i);
        }
        const auto rank = static_cast<std::int64_t>(input.rank());
        // The output is [count found, rank] int32 coordinates in C order of the input.
        Tensor result = Tensor::allocate(DataType::Int32, {static_cast<std::int64_t>(found.size()), rank});
        std::int32_t* out = result.mutableData<std::int32_t>();
        for (std::int64_t flat : found) {
            // Coordinates are peeled from the flat index, last dim first. For shape [2, 3], flat
            // index 4 gives 4 % 3 = 1, leaving 1, and then 1 % 2 = 1, so the coordinate is (1, 1).
            for (std::int64_t d = rank; d-- > 0;) {
                out[d] = static_cast<std::int32_t>(flat % input.dim(static_cast<std::size_t>(d)));
                flat /= input.dim(static_cast<std::size_t>(d));
            }
            out += rank;
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

// Assigning an op name replaces any earlier entry with that name.
void addIndexOps(OpTable& table) {
    table["gather_nd"] = prepareGatherNd;
    table["scatter"] = prepareScatter;
    table["scatter_along_axis"] = prepareScatterAlongAxis;
    table["scatter_nd"] = prepareScatterNd;
    table["one_hot"] = prepareOneHot;
    table["non_zero"] = prepareNonZero;
}

}  // namespace sonoscribe::mil
