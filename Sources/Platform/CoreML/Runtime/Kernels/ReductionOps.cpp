/*
 * Registers kernels for reductions, arg-extremes, softmax, layer norm and batch norm. Each prepare
 * function reads and checks its parameters once from the OpContext, then returns a Kernel lambda
 * that captures them and runs against a RunContext. Inputs are widened to Float32 first. The
 * generic reductions call reducedAxes and planReduction to map every input element to an
 * accumulator slot, then fold values in double through forEachBroadcast. Layer norm reuses the
 * same plan but takes a row-wise fast path when only trailing dims are normalised, and
 * addReductionOps binds each op name to its prepare function.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"
#include "Platform/CoreML/Runtime/Kernels/VectorMath.hpp"

namespace sonoscribe::mil {

namespace {

// Which axes an op reduces; `all` when the op gives none.
std::vector<bool> reducedAxes(const std::vector<std::int64_t>& axes, bool all, std::size_t rank) {
    // Every axis starts as `all` and each listed axis is then switched on, so a repeated axis is
    // harmless; a present but empty `axes` list reduces nothing and leaves groupSize at 1.
    std::vector<bool> reduced(rank, all);
    for (std::int64_t axis : axes) reduced[normalizeAxis(axis, rank)] = true;
    return reduced;
}

// Shared by the generic reductions and layer norm; keptShape is the layout of the accumulators,
// while resultShape is only the shape handed back to the caller.
struct ReducePlan {
    Shape keptShape;                    // reduced dims as 1
    Shape resultShape;                  // reduced dims dropped unless keep_dims
    std::vector<std::int64_t> strides;  // over the input shape: output offset of each input element
    std::int64_t groupSize = 1;         // input elements per output element
};

// Example: shape [2, 3, 4] reducing axis 1 gives keptShape [2, 1, 4], groupSize 3, and resultShape
// [2, 4], or [2, 1, 4] with keepDims.
ReducePlan planReduction(const Shape& shape, const std::vector<bool>& reduced, bool keepDims) {
    ReducePlan plan;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        plan.keptShape.push_back(reduced[d] ? 1 : shape[d]);
        if (reduced[d]) {
            plan.groupSize *= shape[d];
            if (keepDims) plan.resultShape.push_back(1);
        } else {
            plan.resultShape.push_back(shape[d]);
        }
    }
    // Broadcasting keptShape over the input gives each input element the offset of its group, so
    // elements that differ only along reduced dims land in the same accumulator.
    plan.strides = broadcastStrides(plan.keptShape, shape);
    return plan;
}

// Ops that share one accumulate-then-finish loop; each enumerator picks its own start value, fold
// step and final transform through `if constexpr`.
enum class Reduce { sum, mean, max, min, prod, sumSquare, l1Norm, l2Norm, logSum, logSumExp };

template <Reduce op>
Kernel prepareReduce(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const bool hasAxes = context.has("axes");
    // With no `axes` parameter the list is empty and `!hasAxes` is passed as `all`, so every dim
    // is reduced.
    const std::vector<std::int64_t> axes = hasAxes ? context.intsParam("axes") : std::vector<std::int64_t>{};
    const bool keepDims = context.boolParam("keep_dims", false);
    return [x, hasAxes, axes, keepDims](RunContext& run) {
        const Tensor& input = run.in(x);
        // Int32 inputs are reduced in floating point and the result is converted back to Int32 at
        // the end; every other dtype yields Float32.
        const bool integer = input.dtype() == DataType::Int32;
        const Tensor values = asFloat32(input);
        const ReducePlan plan = planReduction(values.shape(), reducedAxes(axes, !hasAxes, values.rank()), keepDims);
        // keptShape and resultShape differ only by unit dims, so this count also sizes the result
        // tensor.
        const std::int64_t outCount = elementCount(plan.keptShape);
        // Identity values: 0 for the additive ops, -inf for max, +inf for min, 1 for prod.
        double initial = 0.0;
        if constexpr (op == Reduce::max) initial = -std::numeric_limits<double>::infinity();
        if constexpr (op == Reduce::min) initial = std::numeric_limits<double>::infinity();
        if constexpr (op == Reduce::prod) initial = 1.0;
        // Accumulating in double limits rounding drift over large groups before the final
        // narrowing to float.
        std::vector<double> accumulator(static_cast<std::size_t>(outCount), initial);
        std::vector<double> peak;
        const float* in = values.data<float>();
        // forEachBroadcast takes one stride vector per operand; with a single entry, offsets[0] is
        // the accumulator slot of element i.
        const std::vector<std::int64_t> strides[1] = {plan.strides};
        // An extra pass stores the maximum of each group so the main pass can add exp(v - max),
        // which cannot overflow.
        if constexpr (op == Reduce::logSumExp) {
            peak.assign(static_cast<std::size_t>(outCount), -std::numeric_limits<double>::infinity());
            forEachBroadcast(values.shape(), strides, [&](std::int64_t i, const std::int64_t* offsets) {
                peak[static_cast<std::size_t>(offsets[0])] =
                    std::max(peak[static_cast<std::size_t>(offsets[0])], static_cast<double>(in[i]));
            });
        }
        forEachBroadcast(values.shape(), strides, [&](std::int64_t i, const std::int64_t* offsets) {
            double& acc = accumulator[static_cast<std::size_t>(offsets[0])];
            const double v = in[i];
            if constexpr (op == Reduce::sum || op == Reduce::mean || op == Reduce::logSum) acc += v;
            if constexpr (op == Reduce::max) acc = std::max(acc, v);
            if constexpr (op == Reduce::min) acc = std::min(acc, v);
            if constexpr (op == Reduce::prod) acc *= v;
            if constexpr (op == Reduce::sumSquare || op == Reduce::l2Norm) acc += v * v;
            if constexpr (op == Reduce::l1Norm) acc += std::fabs(v);
            if constexpr (op == Reduce::logSumExp) {
                const double m = peak[static_cast<std::size_t>(offsets[0])];
                // A non-finite peak (for example a group of all -inf) skips the exponentials, and
                // the finishing step then returns the peak itself.
                if (std::isfinite(m)) acc += std::exp(v - m);
            }
        });
        Tensor result = Tensor::allocate(DataType::Float32, plan.resultShape);
        float* out = result.mutableData<float>();
        for (std::int64_t k = 0; k < outCount; ++k) {
            double v = accumulator[static_cast<std::size_t>(k)];
            // mean is sum / groupSize; e.g. summing {2, 4, 9} gives 15 / 3 = 5.
            if constexpr (op == Reduce::mean) v /= static_cast<double>(plan.groupSize);
            if constexpr (op == Reduce::l2Norm) v = std::sqrt(v);
            if constexpr (op == Reduce::logSum) v = std::log(v);
            if constexpr (op == Reduce::logSumExp) {
                const double m = peak[static_cast<std::size_t>(k)];
                // Example: group {1, 2} has peak 2 and accumulator e^-1 + e^0 ≈ 1.3679, so the
                // result is 2 + ln 1.3679 ≈ 2.3133.
                v = std::isfinite(m) ? m + std::log(v) : m;
            }
            out[k] = static_cast<float>(v);
        }
        run.setOutput(0, integer ? result.converted(DataType::Int32) : std::move(result));
    };
}

// [outer, n, inner] view of a tensor around one axis.
struct AxisView {
    std::int64_t outer = 1;
    std::int64_t n = 1;
    std::int64_t inner = 1;
};

// Example: shape [2, 3, 4] around axis 1 gives outer 2, n 3, inner 4, and element (o, k, i) sits
// at (o * n + k) * inner + i.
AxisView axisView(const Shape& shape, std::size_t axis) {
    return {product(shape, 0, axis), shape[axis], product(shape, axis + 1, shape.size())};
}

// isMax selects argmax (true) or argmin (false); the scan walks each line along the axis and
// records the winning index.
template <bool isMax>
Kernel prepareArgReduce(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::int64_t axisParam = context.intParam("axis", -1);
    const bool keepDims = context.boolParam("keep_dims", false);
    const std::string outputType = context.stringParam("output_dtype", std::string("int32"));
    if (outputType != "int32" && outputType != "uint16") context.fail("unsupported output_dtype \"" + outputType + "\"");
    return [x, axisParam, keepDims](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        const std::size_t axis = normalizeAxis(axisParam, values.rank());
        const AxisView view = axisView(values.shape(), axis);
        // Only an empty reduced axis is refused; empty outer or inner dims simply give an empty
        // result.
        if (view.n == 0) throw RuntimeError("cannot take the arg-extreme of an empty axis");
        Shape shape = values.shape();
        if (keepDims) {
            shape[axis] = 1;
        } else {
            shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
        }
        // Indices are always written as Int32 values in the range [0, n).
        Tensor result = Tensor::allocate(DataType::Int32, shape);
        const float* in = values.data<float>();
        std::int32_t* out = result.mutableData<std::int32_t>();
        for (std::int64_t o = 0; o < view.outer; ++o) {
            for (std::int64_t i = 0; i < view.inner; ++i) {
                // base points at element 0 of one line along the axis; consecutive entries of that
                // line are `inner` floats apart.
                const float* base = in + o * view.n * view.inner + i;
                std::int64_t best = 0;
                for (std::int64_t k = 1; k < view.n; ++k) {
                    const float v = base[k * view.inner];
                    const float b = base[best * view.inner];
                    // A strict comparison keeps the earliest index on ties, and because
                    // comparisons with NaN are false, a NaN is never picked unless it sits at
                    // index 0.
                    if (isMax ? v > b : v < b) best = k;  // first occurrence wins
                }
                // The output index o * inner + i matches the layout of the shape with the axis
                // dropped or set to 1.
                out[o * view.inner + i] = static_cast<std::int32_t>(best);
            }
        }
        run.setOutput(0, std::move(result));
    };
}

// Softmax of one contiguous row.
void softmaxRow(const float* in, float* out, std::int64_t n) {
    // Subtracting the row maximum keeps every exponent at or below 0; e.g. row {1, 2} becomes {-1,
    // 0}, exponentiates to {0.3679, 1}, and normalises to {0.2689, 0.7311}.
    float peak = -std::numeric_limits<float>::infinity();
    for (std::int64_t k = 0; k < n; ++k) peak = std::max(peak, in[k]);
    for (std::int64_t k = 0; k < n; ++k) out[k] = in[k] - peak;
    // expArray is given `out` as both source and destination, so the shifted values are replaced
    // by their exponentials.
    expArray(out, out, n);
    double sum = 0.0;
    for (std::int64_t k = 0; k < n; ++k) sum += out[k];
    // The sum is taken in double and applied as one reciprocal multiply per element.
    const float scale = static_cast<float>(1.0 / sum);
    for (std::int64_t k = 0; k < n; ++k) out[k] *= scale;
}

Kernel prepareSoftmax(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::int64_t axisParam = context.intParam("axis", -1);
    return [x, axisParam](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        const AxisView view = axisView(values.shape(), normalizeAxis(axisParam, values.rank()));
        Tensor result = Tensor::allocate(DataType::Float32, values.shape());
        const float* in = values.data<float>();
        float* out = result.mutableData<float>();
        // With inner == 1 each softmax line is a contiguous row, so forEachRows hands [first,
        // last) ranges of outer rows straight to softmaxRow.
        if (view.inner == 1) {
            forEachRows(view.outer, view.n, [&](std::int64_t first, std::int64_t last) {
                for (std::int64_t o = first; o < last; ++o) softmaxRow(in + o * view.n, out + o * view.n, view.n);
            });
            run.setOutput(0, std::move(result));
            return;
        }
        // Otherwise each (o, i) pair is a line with stride `inner`; each range covers whole outer
        // slices, so different ranges write disjoint output.
        forEachRows(view.outer, view.n * view.inner, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t o = first; o < last; ++o) {
                for (std::int64_t i = 0; i < view.inner; ++i) {
                    const std::int64_t base = o * view.n * view.inner + i;
                    float peak = -std::numeric_limits<float>::infinity();
                    for (std::int64_t k = 0; k < view.n; ++k) peak = std::max(peak, in[base + k * view.inner]);
                    double sum = 0.0;
                    for (std::int64_t k = 0; k < view.n; ++k) {
                        // std::exp is applied element by element here because strided lines cannot
                        // go through the contiguous expArray.
                        const float e = std::exp(in[base + k * view.inner] - peak);
                        out[base + k * view.inner] = e;
                        sum += e;
                    }
                    const float scale = static_cast<float>(1.0 / sum);
                    for (std::int64_t k = 0; k < view.n; ++k) out[base + k * view.inner] *= scale;
                }
            }
        });
        run.setOutput(0, std::move(result));
    };
}

// Layer norm of one contiguous row with optional per-element scale and shift.
void layerNormRow(const float* in, float* out, std::int64_t n, const float* gamma, const float* beta, float epsilon) {
    double sum = 0.0;
    for (std::int64_t k = 0; k < n; ++k) sum += in[k];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double d = in[k] - mean;
        squares += d * d;
    }
    const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + epsilon));
    const auto center = static_cast<float>(mean);
    for (std::int64_t k = 0; k < n; ++k) out[k] = (in[k] - center) * inverse;
    if (gamma) {
        for (std::int64_t k = 0; k < n; ++k) out[k] *= gamma[k];
    }
    if (beta) {
        for (std::int64_t k = 0; k < n; ++k) out[k] += beta[k];
    }
}

Kernel prepareLayerNorm(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const bool hasAxes = context.has("axes");
    const std::vector<std::int64_t> axes = hasAxes ? context.intsParam("axes") : std::vector<std::int64_t>{};
    // gamma and beta may be absent, which is why their valid() flag is checked before they are
    // used.
    const Tensor gamma = context.floatConstant("gamma");
    const Tensor beta = context.floatConstant("beta");
    const float epsilon = context.floatParam("epsilon", 1e-5f);
    return [x, hasAxes, axes, gamma, beta, epsilon](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        const std::vector<bool> reduced = reducedAxes(axes, !hasAxes, values.rank());
        // keepDims is true so keptShape indexes one group per mean and variance.
        const ReducePlan plan = planReduction(values.shape(), reduced, /*keepDims=*/true);
        // gamma/beta span the normalised dims in increasing axis order.
        Shape paramShape;
        // Example: shape [2, 3, 4] normalised over axis 1 gives paramView [1, 3, 1] for
        // broadcasting and paramShape [3] for the size check.
        Shape paramView;
        for (std::size_t d = 0; d < values.rank(); ++d) {
            paramView.push_back(reduced[d] ? values.dim(d) : 1);
            if (reduced[d]) paramShape.push_back(values.dim(d));
        }
        for (const Tensor* parameter : {&gamma, &beta}) {
            // Only the element count is compared, so any parameter shape holding the right number
            // of values is accepted.
            if (parameter->valid() && parameter->count() != elementCount(paramShape)) {
                throw RuntimeError("layer_norm parameters of shape " + shapeString(parameter->shape()) +
                                   " do not match the normalised shape " + shapeString(paramShape));
            }
        }
        // firstReduced walks back over the trailing reduced dims; e.g. reduced {false, true, true}
        // stops at 1, and {true, false, true} stops at 2.
        std::size_t firstReduced = values.rank();
        while (firstReduced > 0 && reduced[firstReduced - 1]) --firstReduced;
        // The fast path is taken only when no dim before firstReduced is reduced; for {true,
        // false, true} reduced[0] is found, so the general path runs.
        if (std::find(reduced.begin(), reduced.begin() + static_cast<std::ptrdiff_t>(firstReduced), true) ==
            reduced.begin() + static_cast<std::ptrdiff_t>(firstReduced)) {
            // The usual case: the trailing dims, so every group is one contiguous row.
            const std::int64_t width = product(values.shape(), firstReduced, values.rank());
            Tensor result = Tensor::allocate(DataType::Float32, values.shape());
            const float* in = values.data<float>();
            float* out = result.mutableData<float>();
            const float* g = gamma.valid() ? gamma.data<float>() : nullptr;
            const float* b = beta.valid() ? beta.data<float>() : nullptr;
            // A zero width would divide by zero, so it yields zero rows instead.
            forEachRows(width == 0 ? 0 : values.count() / width, width, [&](std::int64_t first, std::int64_t last) {
                for (std::int64_t r = first; r < last; ++r) {
                    layerNormRow(in + r * width, out + r * width, width, g, b, epsilon);
                }
            });
            run.setOutput(0, std::move(result));
            return;
        }
        // General path: three broadcast passes compute the means, then the variances, then the
        // output; offsets[0] is the group slot and offsets[1] indexes gamma/beta through
        // paramView.
        const std::int64_t groups = elementCount(plan.keptShape);
        std::vector<double> mean(static_cast<std::size_t>(groups), 0.0);
        std::vector<double> variance(static_cast<std::size_t>(groups), 0.0);
        const float* in = values.data<float>();
        const std::vector<std::int64_t> strides[2] = {plan.strides, broadcastStrides(paramView, values.shape())};
        forEachBroadcast(values.shape(), strides, [&](std::int64_t i, const std::int64_t* offsets) {
            mean[static_cast<std::size_t>(offsets[0])] += in[i];
        });
        // Sums become means by dividing by groupSize, the element count of every group.
        for (double& m : mean) m /= static_cast<double>(plan.groupSize);
        forEachBroadcast(values.shape(), strides, [&](std::int64_t i, const std::int64_t* offsets) {
            const double d = in[i] - mean[static_cast<std::size_t>(offsets[0])];
            variance[static_cast<std::size_t>(offsets[0])] += d * d;
        });
        std::vector<float> inverse(static_cast<std::size_t>(groups));
        for (std::size_t k = 0; k < inverse.size(); ++k) {
            inverse[k] = static_cast<float>(1.0 / std::sqrt(variance[k] / static_cast<double>(plan.groupSize) + epsilon));
        }
        Tensor result = Tensor::allocate(DataType::Float32, values.shape());
        float* out = result.mutableData<float>();
        const float* g = gamma.valid() ? gamma.data<float>() : nullptr;
        const float* b = beta.valid() ? beta.data<float>() : nullptr;
        forEachBroadcast(values.shape(), strides, [&](std::int64_t i, const std::int64_t* offsets) {
            const auto group = static_cast<std::size_t>(offsets[0]);
            float v = static_cast<float>(in[i] - mean[group]) * inverse[group];
            if (g) v *= g[offsets[1]];
            if (b) v += b[offsets[1]];
            out[i] = v;
        });
        run.setOutput(0, std::move(result));
    };
}

// Mean, variance, gamma and beta are folded at prepare time into one scale and shift per channel;
// e.g. mean 2, variance 3, epsilon 1 and gamma 1 give scale 0.5 and shift -1, so x = 4 maps to 1 =
// (4 - 2) / 2.
Kernel prepareBatchNorm(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::vector<float> mean = context.floatsParam("mean");
    const std::vector<float> variance = context.floatsParam("variance");
    // The channel count comes from the length of `mean`; gamma and beta default to 1 and 0 per
    // channel when absent.
    const std::size_t channels = mean.size();
    std::vector<float> gamma(channels, 1.0f);
    std::vector<float> beta(channels, 0.0f);
    if (context.has("gamma")) gamma = context.floatsParam("gamma");
    if (context.has("beta")) beta = context.floatsParam("beta");
    if (variance.size() != channels || gamma.size() != channels || beta.size() != channels) {
        context.fail("mean, variance, gamma and beta must have one value per channel");
    }
    const float epsilon = context.floatParam("epsilon", 1e-5f);
    std::vector<float> scale(channels);
    std::vector<float> shift(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        scale[c] = gamma[c] / std::sqrt(variance[c] + epsilon);
        shift[c] = beta[c] - mean[c] * scale[c];
    }
    return [x, scale, shift](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        // Channels must lie on axis 1 and match the folded parameter count at run time.
        if (values.rank() < 2 || values.dim(1) != static_cast<std::int64_t>(scale.size())) {
            throw RuntimeError("batch_norm input " + shapeString(values.shape()) + " does not have " +
                               std::to_string(scale.size()) + " channels on axis 1");
        }
        const AxisView view = axisView(values.shape(), 1);
        Tensor result = Tensor::allocate(DataType::Float32, values.shape());
        const float* in = values.data<float>();
        float* out = result.mutableData<float>();
        // Each plane of `inner` contiguous elements belongs to one (batch, channel) pair; e.g. for
        // [2, 3, 4, 4], plane 4 is batch 1, channel 4 % 3 = 1.
        forEachRows(view.outer * view.n, view.inner, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t plane = first; plane < last; ++plane) {
                const std::int64_t base = plane * view.inner;
                const auto c = static_cast<std::size_t>(plane % view.n);
                const float s = scale[c];
                const float t = shift[c];
                for (std::int64_t i = 0; i < view.inner; ++i) out[base + i] = in[base + i] * s + t;
            }
        });
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

// Binds each op type name to its prepare function; the generic reductions share one template that
// differs only in the Reduce argument.
void addReductionOps(OpTable& table) {
    table["reduce_sum"] = prepareReduce<Reduce::sum>;
    table["reduce_mean"] = prepareReduce<Reduce::mean>;
    table["reduce_max"] = prepareReduce<Reduce::max>;
    table["reduce_min"] = prepareReduce<Reduce::min>;
    table["reduce_prod"] = prepareReduce<Reduce::prod>;
    table["reduce_sum_square"] = prepareReduce<Reduce::sumSquare>;
    table["reduce_l1_norm"] = prepareReduce<Reduce::l1Norm>;
    table["reduce_l2_norm"] = prepareReduce<Reduce::l2Norm>;
    table["reduce_log_sum"] = prepareReduce<Reduce::logSum>;
    table["reduce_log_sum_exp"] = prepareReduce<Reduce::logSumExp>;
    table["reduce_argmax"] = prepareArgReduce<true>;
    table["reduce_argmin"] = prepareArgReduce<false>;
    table["softmax"] = prepareSoftmax;
    table["layer_norm"] = prepareLayerNorm;
    table["batch_norm"] = prepareBatchNorm;
}

}  // namespace sonoscribe::mil
