/*
 * Implements the topk, argsort and cumsum operations. Each prepare function reads and checks the
 * operation's parameters once, then returns a kernel lambda that captures them by value. At run
 * time the kernel converts the input to float32 or int32, resolves the axis against the actual
 * rank and allocates its outputs. It then walks the tensor as outer × dim × inner, where
 * consecutive positions along the axis lie inner elements apart. addSortOps registers the three
 * prepare functions under their operation names.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

// Orders positions along one axis by value; equal values keep their index order, and NaN counts as the
// largest value, so the order is total and the same on every run.
template <typename T>
struct AxisOrder {
    const T* values;
    // The distance between neighbouring positions on the axis, which is the inner count. Positions
    // a and b are scaled by it.
    std::int64_t stride;
    bool ascending;

    bool operator()(std::int64_t a, std::int64_t b) const {
        const T va = values[a * stride];
        const T vb = values[b * stride];
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(va) || std::isnan(vb)) {
                if (std::isnan(va) && std::isnan(vb)) return a < b;
                // For ascending order, a goes first exactly when b is the NaN, so NaNs sort last.
                // For descending order, NaNs sort first.
                return ascending ? std::isnan(vb) : std::isnan(va);
            }
        }
        if (va != vb) return ascending ? va < vb : va > vb;
        // Breaking ties by index keeps the comparison a strict weak order when values repeat. It
        // also fixes the order of equal values, which std::partial_sort alone does not.
        return a < b;
    }
};

// The first `k` positions along `axis` in the requested order, for every other index: values (in the
// input's compute type) and int32 indices, each shaped like the input with the axis cut to k.
template <typename T>
void sortAlongAxis(const Tensor& input, std::size_t axis, std::int64_t k, bool ascending, Tensor* values,
                   Tensor& indices) {
    // For example, shape [2,5,3] with axis 1 gives outer 2, dim 5 and inner 3. Element (o, j, i)
    // then sits at (o*5 + j)*3 + i.
    const std::int64_t outer = product(input.shape(), 0, axis);
    const std::int64_t dim = input.dim(axis);
    const std::int64_t inner = product(input.shape(), axis + 1, input.rank());
    std::vector<std::int64_t> order(static_cast<std::size_t>(dim));
    const T* in = input.data<T>();
    std::int32_t* outIndices = indices.mutableData<std::int32_t>();
    T* outValues = values ? values->mutableData<T>() : nullptr;
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t i = 0; i < inner; ++i) {
            const T* line = in + o * dim * inner + i;
            // The order is reset for every line because partial_sort permutes it.
            std::iota(order.begin(), order.end(), 0);
            // Only the first k entries end up ordered. The rest stay in an unspecified order and
            // are never read.
            std::partial_sort(order.begin(), order.begin() + k, order.end(), AxisOrder<T>{line, inner, ascending});
            for (std::int64_t j = 0; j < k; ++j) {
                // The output's axis has length k, so k takes the place of dim in the offset.
                const std::int64_t at = (o * k + j) * inner + i;
                outIndices[at] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
                if (outValues) outValues[at] = line[order[static_cast<std::size_t>(j)] * inner];
            }
        }
    }
}

// Sorts in float32 for float inputs and int32 otherwise.
void sortTensor(const Tensor& x, std::size_t axis, std::int64_t k, bool ascending, bool wantValues, Tensor& values,
                Tensor& indices) {
    const bool floating = isFloatType(x.dtype());
    // Floats are sorted as float32 and everything else as int32, so the values output has that
    // converted type.
    const Tensor input = floating ? asFloat32(x) : asInt32(x);
    Shape shape = input.shape();
    shape[axis] = k;
    indices = Tensor::allocate(DataType::Int32, shape);
    // When values are not wanted they stay empty; argsort asks for none.
    if (wantValues) values = Tensor::allocate(input.dtype(), shape);
    if (floating) {
        sortAlongAxis<float>(input, axis, k, ascending, wantValues ? &values : nullptr, indices);
    } else {
        sortAlongAxis<std::int32_t>(input, axis, k, ascending, wantValues ? &values : nullptr, indices);
    }
}

Kernel prepareTopk(const OpContext& context) {
    const Operand x = context.input("x");
    // A k of -1 means the whole axis. It is resolved at run time, because the axis length is known
    // only then.
    const std::int64_t k = context.intParam("k", 1);
    const std::int64_t axisParam = context.intParam("axis", -1);
    const bool ascending = context.boolParam("ascending", false);
    // `sort = false` allows any order; sorted is one of them.
    const bool returnIndices = context.boolParam("return_indices", true);
    const std::string indexType = context.stringParam("output_indices_dtype", std::string("int32"));
    if (indexType != "int32" && indexType != "uint16") {
        context.fail("unknown output_indices_dtype \"" + indexType + "\"");
    }
    // Rejects 0 and anything below -1, for example -2, while the operation is being prepared.
    if (k == 0 || k < -1) context.fail("k must be positive or -1 (all), not " + std::to_string(k));
    context.expectOutputs(returnIndices ? 2 : 1);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        // A negative axis is normalised against the rank of the tensor actually passed.
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        const std::int64_t count = k == -1 ? input.dim(axis) : k;
        // For example, k = 7 on an axis of length 5 throws here.
        if (count > input.dim(axis)) {
            throw RuntimeError("k " + std::to_string(k) + " exceeds the axis of " + std::to_string(input.dim(axis)));
        }
        Tensor values;
        Tensor indices;
        // Values are always computed because they are output 0. The indices go to output 1 only
        // when they are returned.
        sortTensor(input, axis, count, ascending, /*wantValues=*/true, values, indices);
        run.setOutput(0, std::move(values));
        if (returnIndices) run.setOutput(1, std::move(indices));
    };
}

Kernel prepareArgsort(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::int64_t axisParam = context.intParam("axis", -1);
    const bool ascending = context.boolParam("ascending", false);
    return [=](RunContext& run) {
        const Tensor& input = run.in(x);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        Tensor values;
        Tensor indices;
        // Sorting the full axis length gives every position a rank. No values tensor is built.
        sortTensor(input, axis, input.dim(axis), ascending, /*wantValues=*/false, values, indices);
        run.setOutput(0, std::move(indices));
    };
}

// Computes a running sum along the axis for each line, forward or in reverse. With exclusive set,
// each slot receives the sum taken before its own element. For example, [1,2,3] gives [1,3,6]
// inclusive, [0,1,3] exclusive and [6,5,3] reversed inclusive.
template <typename T, typename Accumulator>
void accumulateAlongAxis(const Tensor& input, Tensor& result, std::size_t axis, bool exclusive, bool reverse) {
    const std::int64_t outer = product(input.shape(), 0, axis);
    const std::int64_t dim = input.dim(axis);
    const std::int64_t inner = product(input.shape(), axis + 1, input.rank());
    const T* in = input.data<T>();
    T* out = result.mutableData<T>();
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t i = 0; i < inner; ++i) {
            Accumulator sum = 0;
            for (std::int64_t step = 0; step < dim; ++step) {
                const std::int64_t at = (o * dim + (reverse ? dim - 1 - step : step)) * inner + i;
                if (exclusive) out[at] = static_cast<T>(sum);
                sum += static_cast<Accumulator>(in[at]);
                // After each addition the integer sum is cut back to 32 bits, so it wraps the way
                // int32 arithmetic would instead of growing in the int64 accumulator.
                if constexpr (std::is_integral_v<T>) sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
                if (!exclusive) out[at] = static_cast<T>(sum);
            }
        }
    }
}

Kernel prepareCumsum(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    // The axis defaults to 0 here, while topk and argsort default to -1.
    const std::int64_t axisParam = context.intParam("axis", 0);
    const bool exclusive = context.boolParam("exclusive", false);
    const bool reverse = context.boolParam("reverse", false);
    return [=](RunContext& run) {
        const Tensor& x0 = run.in(x);
        const bool floating = isFloatType(x0.dtype());
        const Tensor input = floating ? asFloat32(x0) : asInt32(x0);
        const std::size_t axis = normalizeAxis(axisParam, input.rank());
        Tensor result = Tensor::allocate(input.dtype(), input.shape());
        if (floating) {
            // Float sums are accumulated in double and rounded to float for each output.
            accumulateAlongAxis<float, double>(input, result, axis, exclusive, reverse);
        } else {
            accumulateAlongAxis<std::int32_t, std::int64_t>(input, result, axis, exclusive, reverse);
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

void addSortOps(OpTable& table) {
    table["topk"] = prepareTopk;
    table["argsort"] = prepareArgsort;
    table["cumsum"] = prepareCumsum;
}

}  // namespace sonoscribe::mil
