/*
 * The matmul, linear and conv kernels convert activations to float32 and reduce their work to
 * calls of gemm, gemmSerial or gemmWeights, with the shared ThreadPool spreading independent
 * pieces. At prepare time, linear and conv choose how constant weights are held: quantized
 * constants stay as QuantizedWeights, float16 constants stay as stored, and others are widened by
 * floatConstant. At run time these are wrapped as a WeightMatrix. Convolution first runs
 * convGeometry, which right-aligns one to three spatial dims into three-slot arrays. It then takes
 * one of three paths: depthwiseConv, a direct product for pointwise kernels, or im2col followed by
 * one product per sample and group. validOutputs bounds the innermost loops of both im2col and
 * depthwiseConv, so those loops need no per-element range test.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"
#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"
#include "Platform/CoreML/Runtime/QuantizedWeights.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

namespace {

Kernel prepareMatmul(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand y = context.input("y");
    const bool transposeX = context.boolParam("transpose_x", false);
    const bool transposeY = context.boolParam("transpose_y", false);
    return [x, y, transposeX, transposeY](RunContext& run) {
        const Tensor a = asFloat32(run.in(x));
        const Tensor b = asFloat32(run.in(y));
        // Rank-0 operands are rejected.
        if (a.rank() == 0 || b.rank() == 0) throw RuntimeError("matmul operands must have rank 1 or more");
        if ((a.rank() == 1 && transposeX) || (b.rank() == 1 && transposeY)) {
            // A vector has no second dim to swap, so transposing a rank-1 operand is rejected.
            throw RuntimeError("a rank-1 matmul operand cannot be transposed");
        }
        Shape shapeA = a.shape();
        Shape shapeB = b.shape();
        // A vector x becomes a 1 x K matrix and a vector y becomes K x 1. The added dim is left
        // out of outShape again below.
        if (a.rank() == 1) shapeA.insert(shapeA.begin(), 1);
        if (b.rank() == 1) shapeB.push_back(1);
        const std::size_t ra = shapeA.size();
        const std::size_t rb = shapeB.size();
        // m and k come from x's last two dims and are swapped when transposed. Example: x [2, 3,
        // 4] without transpose gives m 3, k 4.
        const std::int64_t m = transposeX ? shapeA[ra - 1] : shapeA[ra - 2];
        const std::int64_t k = transposeX ? shapeA[ra - 2] : shapeA[ra - 1];
        const std::int64_t kb = transposeY ? shapeB[rb - 1] : shapeB[rb - 2];
        const std::int64_t n = transposeY ? shapeB[rb - 2] : shapeB[rb - 1];
        if (k != kb) {
            throw RuntimeError("matmul inner dimensions differ: " + shapeString(a.shape()) + " and " +
                               shapeString(b.shape()));
        }
        // Everything before the last two dims is batch, broadcast between the operands like
        // elementwise ops.
        const Shape batchA(shapeA.begin(), shapeA.end() - 2);
        const Shape batchB(shapeB.begin(), shapeB.end() - 2);
        const Shape batch = broadcastShapes(batchA, batchB);
        Shape outShape = batch;
        if (a.rank() != 1) outShape.push_back(m);
        if (b.rank() != 1) outShape.push_back(n);
        Tensor result = Tensor::allocate(DataType::Float32, outShape);
        // This is the element count of one stored matrix, used to step from one batch entry's
        // operand to the next.
        const std::int64_t matrixA = shapeA[ra - 2] * shapeA[ra - 1];
        const std::int64_t matrixB = shapeB[rb - 2] * shapeB[rb - 1];
        const float* pa = a.data<float>();
        const float* pb = b.data<float>();
        float* out = result.mutableData<float>();
        // One row per product, so that rowOffsets finds each product's operands.
        Shape products = batch;
        products.push_back(1);
        std::vector<std::vector<std::int64_t>> strides = {broadcastStrides(batchA, batch),
                                                          broadcastStrides(batchB, batch)};
        // A trailing zero stride goes with the extra dim of 1 in products, so that dim never moves
        // the offsets.
        for (auto& each : strides) each.push_back(0);
        // Computes product i. The leading dims passed are the stored row lengths (shapeA[ra-1],
        // shapeB[rb-1]) whatever the transpose flags, and each product's m x n output is packed
        // contiguously at i * m * n.
        const auto multiply = [&](std::int64_t i, bool split) {
            std::int64_t offsets[2];
            rowOffsets(i, products, strides, offsets);
            (split ? gemm : gemmSerial)(transposeX, transposeY, m, n, k, 1.0f, pa + offsets[0] * matrixA,
                                        shapeA[ra - 1], pb + offsets[1] * matrixB, shapeB[rb - 1], 0.0f,
                                        out + i * m * n, n);
        };
        // Enough products (attention heads) to occupy the widest pool go to it whole, as many to a thread as make
        // its share worth handing over; fewer are split one by one.
        ThreadPool& pool = ThreadPool::shared();
        const std::int64_t count = elementCount(batch);
        if (count >= kSplitThreads) {
            // grain is how many products one task takes, so that a task covers about
            // kMinPooledWork multiply-adds. It is at least 1, and the inner max guards against
            // division by zero when m, n or k is 0.
            const std::int64_t grain = std::max<std::int64_t>(1, kMinPooledWork / std::max<std::int64_t>(m * n * k, 1));
            pool.parallelFor(count, grain, [&](std::int64_t first, std::int64_t last) {
                for (std::int64_t i = first; i < last; ++i) multiply(i, /*split=*/false);
            });
        } else {
            // If a batch dim is 0, count is 0 and the output is left with no elements.
            for (std::int64_t i = 0; i < count; ++i) multiply(i, /*split=*/true);
        }
        run.setOutput(0, std::move(result));
    };
}

Kernel prepareLinear(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand weightOperand = context.input("weight");
    // Compact weights (float16, 8-bit) stay compact: the product reads them as stored.
    const std::shared_ptr<const QuantizedWeights> quantized = context.quantizedConstant(weightOperand);
    Tensor weight;
    if (!quantized) {
        const Tensor& stored = context.constant(weightOperand);
        // Float16 weights are kept as stored, and every other dtype is widened to float32 once
        // here.
        weight = stored.dtype() == DataType::Float16 ? stored : context.floatConstant(weightOperand);
    }
    const Shape& weightShape = quantized ? quantized->shape() : weight.shape();
    // This shape check runs on whichever representation was chosen, so quantized and plain weights
    // obey the same rule.
    if (weightShape.size() != 2) context.fail("weight must be [D_out, D_in], not " + shapeString(weightShape));
    const std::int64_t outFeatures = weightShape[0];
    const std::int64_t inFeatures = weightShape[1];
    const Tensor bias = context.floatConstant("bias");
    if (bias.valid() && bias.count() != outFeatures) {
        context.fail("bias must have " + std::to_string(outFeatures) + " values");
    }
    return [x, weight, quantized, bias, outFeatures, inFeatures](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        // Only the last dim is contracted. Example: input [2, 5, 8] with weight [16, 8] gives
        // output [2, 5, 16].
        if (input.rank() == 0 || input.dim(input.rank() - 1) != inFeatures) {
            throw RuntimeError("linear input " + shapeString(input.shape()) + " does not end in " +
                               std::to_string(inFeatures));
        }
        Shape outShape = input.shape();
        outShape.back() = outFeatures;
        Tensor result = Tensor::allocate(DataType::Float32, outShape);
        // All leading dims are flattened into rows. The max avoids dividing by zero when
        // inFeatures is 0.
        const std::int64_t rows = input.count() / std::max<std::int64_t>(inFeatures, 1);
        float* out = result.mutableData<float>();
        // Bias is copied into every output row first, and beta 1 then adds the product on top.
        // Without bias, beta 0 lets the product fill the uninitialized output.
        if (bias.valid()) {
            for (std::int64_t r = 0; r < rows; ++r) {
                std::memcpy(out + r * outFeatures, bias.data<float>(), static_cast<std::size_t>(outFeatures) * sizeof(float));
            }
        }
        const float beta = bias.valid() ? 1.0f : 0.0f;
        gemmWeights(WeightSide::columnsOfC, rows, quantized ? quantized->matrix() : WeightMatrix::of(weight),
                    input.data<float>(), inFeatures, beta, out, outFeatures);
        run.setOutput(0, std::move(result));
    };
}

// Up to three spatial dims, right-aligned (a 1-D convolution is 1 x 1 x L), so that the innermost loops of
// im2col and the depthwise loop run along the longest rows.
constexpr std::size_t kConvDims = 3;

// Each array runs outermost to innermost over three slots. Unused leading slots keep size 1,
// stride 1 and no padding, so the loops over them run exactly once.
struct ConvGeometry {
    std::size_t spatial = 0;
    std::array<std::int64_t, 3> in{1, 1, 1};
    std::array<std::int64_t, 3> kernel{1, 1, 1};
    std::array<std::int64_t, 3> out{1, 1, 1};
    std::array<std::int64_t, 3> stride{1, 1, 1};
    std::array<std::int64_t, 3> dilation{1, 1, 1};
    std::array<std::int64_t, 3> padBefore{0, 0, 0};
};

// These are the raw conv parameters. Empty strides or dilations mean 1 in every dim, and pad is
// read only when padType is "custom".
struct ConvParams {
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> dilations;
    std::vector<std::int64_t> pad;
    std::string padType;
    std::int64_t groups = 1;
};

ConvGeometry convGeometry(const ConvParams& params, const Shape& x, const Shape& w) {
    ConvGeometry g;
    // The input's first two dims are N and C, and the rest are spatial.
    g.spatial = x.size() - 2;
    // A non-empty parameter list must have exactly one entry per spatial dim.
    const auto param = [&](const std::vector<std::int64_t>& values, std::size_t i, std::int64_t fallback) {
        if (values.empty()) return fallback;
        if (values.size() != g.spatial) {
            throw RuntimeError("conv parameters do not match " + std::to_string(g.spatial) + " spatial dims");
        }
        return values[i];
    };
    for (std::size_t i = 0; i < g.spatial; ++i) {
        // Dims are right-aligned. Example: with one spatial dim, i = 0 lands in slot 2.
        const std::size_t d = kConvDims - g.spatial + i;
        g.in[d] = x[2 + i];
        g.kernel[d] = w[2 + i];
        g.stride[d] = param(params.strides, i, 1);
        g.dilation[d] = param(params.dilations, i, 1);
        if (g.stride[d] <= 0 || g.dilation[d] <= 0) throw RuntimeError("conv strides and dilations must be positive");
        // This is the kernel extent once dilation gaps are counted. Example: kernel 3 with
        // dilation 2 covers 5 inputs.
        const std::int64_t effective = (g.kernel[d] - 1) * g.dilation[d] + 1;
        std::int64_t before = 0;
        std::int64_t after = 0;
        if (params.padType == "custom") {
            if (params.pad.size() != 2 * g.spatial) throw RuntimeError("custom conv padding needs 2 values per dim");
            // Custom padding is listed as (before, after) per dim, in dim order.
            before = params.pad[2 * i];
            after = params.pad[2 * i + 1];
            if (before < 0 || after < 0) throw RuntimeError("conv padding must not be negative");
        } else if (params.padType == "same" || params.padType == "same_lower") {
            // "same" pads so that out = ceil(in / stride). Example: in 10, stride 2, kernel 3
            // gives out 5 and total padding max(0, 8 + 3 - 10) = 1. "same" puts it after (0, 1),
            // and "same_lower" puts it before (1, 0).
            const std::int64_t out = (g.in[d] + g.stride[d] - 1) / g.stride[d];
            const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * g.stride[d] + effective - g.in[d]);
            before = params.padType == "same" ? total / 2 : total - total / 2;
            after = total - before;
        } else if (params.padType != "valid") {
            throw RuntimeError("unknown pad_type \"" + params.padType + "\"");
        }
        g.padBefore[d] = before;
        const std::int64_t span = g.in[d] + before + after - effective;
        if (span < 0) throw RuntimeError("conv kernel is larger than the padded input");
        // Example continued: span = 10 + 1 - 3 = 8, so out = 8 / 2 + 1 = 5.
        g.out[d] = span / g.stride[d] + 1;
    }
    return g;
}

// Output positions o along one spatial dim whose input position o * stride - pad + tap lies inside [0, size).
std::pair<std::int64_t, std::int64_t> validOutputs(std::int64_t outSize, std::int64_t stride, std::int64_t pad,
                                                   std::int64_t tap, std::int64_t size) {
    const std::int64_t offset = tap - pad;  // input = o * stride + offset
    // first is the smallest o with o * stride + offset >= 0, and last is one past the largest o
    // with o * stride + offset < size. Example: stride 2, pad 1, tap 0, size 5, outSize 3 gives
    // offset -1 and the range [1, 3), which reads inputs 1 and 3.
    const std::int64_t first = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
    const std::int64_t last = size - offset <= 0 ? 0 : (size - offset - 1) / stride + 1;
    // Both ends are clamped into [0, outSize] and last is never below first, so an empty range
    // comes back as [first, first] rather than reversed.
    return {std::min(first, outSize), std::clamp(last, std::min(first, outSize), outSize)};
}

// im2col for one input channel: one row per kernel tap, one column per output position.
void im2col(const ConvGeometry& g, const float* channel, float* rows) {
    // Each tap fills one row of outPlane values, so a channel's block of kernelSize * outPlane
    // values is laid out tap-major.
    const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
    for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
        for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
            for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2, rows += outPlane) {
                // The valid range in the innermost dim depends only on the tap, so it is computed
                // once per tap rather than once per output row.
                const auto [first, last] =
                    validOutputs(g.out[2], g.stride[2], g.padBefore[2], k2 * g.dilation[2], g.in[2]);
                float* cell = rows;
                for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
                    const std::int64_t i0 = o0 * g.stride[0] - g.padBefore[0] + k0 * g.dilation[0];
                    for (std::int64_t o1 = 0; o1 < g.out[1]; ++o1, cell += g.out[2]) {
                        const std::int64_t i1 = o1 * g.stride[1] - g.padBefore[1] + k1 * g.dilation[1];
                        // If the outer two input coordinates fall in padding, the whole output row
                        // is zero.
                        if (i0 < 0 || i0 >= g.in[0] || i1 < 0 || i1 >= g.in[1]) {
                            std::fill(cell, cell + g.out[2], 0.0f);
                            continue;
                        }
                        const float* line = channel + (i0 * g.in[1] + i1) * g.in[2];
                        const std::int64_t offset = k2 * g.dilation[2] - g.padBefore[2];
                        // Positions before first and from last onward fall in padding along the
                        // innermost dim and are zeroed. Only the middle is copied.
                        std::fill(cell, cell + first, 0.0f);
                        for (std::int64_t o2 = first; o2 < last; ++o2) cell[o2] = line[o2 * g.stride[2] + offset];
                        std::fill(cell + last, cell + g.out[2], 0.0f);
                    }
                }
            }
        }
    }
}

// Depthwise convolution (every group one input channel) as a direct loop: im2col would copy each input
// `kernel` times for a product of depth one. Output channel c reads input channel c / multiplier.
void depthwiseConv(const ConvGeometry& g, std::int64_t batch, std::int64_t channels, std::int64_t multiplier,
                   const float* in, const float* weight, const float* bias, float* out) {
    const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2];
    const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
    const std::int64_t kernelSize = g.kernel[0] * g.kernel[1] * g.kernel[2];
    const std::int64_t outChannels = channels * multiplier;
    // One output plane costs about outPlane * kernelSize multiply-adds, and grain groups planes so
    // that each task reaches roughly kElementGrain.
    const std::int64_t grain =
        std::max<std::int64_t>(1, kElementGrain / std::max<std::int64_t>(1, outPlane * kernelSize));
    // Each task owns whole (sample, output channel) planes, so no two threads ever write the same
    // output.
    ThreadPool::shared().parallelFor(batch * outChannels, grain, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t plane = first; plane < last; ++plane) {
            const std::int64_t n = plane / outChannels;
            const std::int64_t c = plane % outChannels;
            const float* source = in + (n * channels + c / multiplier) * inPlane;
            const float* taps = weight + c * kernelSize;
            float* target = out + plane * outPlane;
            // Each plane starts at its bias, or at 0, and every tap then adds its contribution.
            std::fill(target, target + outPlane, bias ? bias[c] : 0.0f);
            for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
                for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                    for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
                        const float tap = taps[(k0 * g.kernel[1] + k1) * g.kernel[2] + k2];
                        const auto [from, to] =
                            validOutputs(g.out[2], g.stride[2], g.padBefore[2], k2 * g.dilation[2], g.in[2]);
                        for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
                            const std::int64_t i0 = o0 * g.stride[0] - g.padBefore[0] + k0 * g.dilation[0];
                            if (i0 < 0 || i0 >= g.in[0]) continue;
                            for (std::int64_t o1 = 0; o1 < g.out[1]; ++o1) {
                                const std::int64_t i1 = o1 * g.stride[1] - g.padBefore[1] + k1 * g.dilation[1];
                                if (i1 < 0 || i1 >= g.in[1]) continue;
                                const float* line = source + (i0 * g.in[1] + i1) * g.in[2];
                                const std::int64_t offset = k2 * g.dilation[2] - g.padBefore[2];
                                float* cell = target + (o0 * g.out[1] + o1) * g.out[2];
                                // Stride 1 gets its own contiguous loop. Both branches compute the
                                // same sums.
                                if (g.stride[2] == 1) {
                                    for (std::int64_t o2 = from; o2 < to; ++o2) cell[o2] += tap * line[o2 + offset];
                                } else {
                                    const std::int64_t step = g.stride[2];
                                    for (std::int64_t o2 = from; o2 < to; ++o2) {
                                        cell[o2] += tap * line[o2 * step + offset];
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    });
}

Kernel prepareConv(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand weightOperand = context.input("weight");
    ConvParams params;
    // Missing parameters become empty lists, which convGeometry reads as stride 1, dilation 1 and
    // no custom padding.
    params.strides = context.intsParam("strides", std::vector<std::int64_t>{});
    params.dilations = context.intsParam("dilations", std::vector<std::int64_t>{});
    params.pad = context.intsParam("pad", std::vector<std::int64_t>{});
    params.padType = context.stringParam("pad_type", std::string("valid"));
    params.groups = context.intParam("groups", 1);
    if (params.groups <= 0) context.fail("groups must be positive");
    // Constant float16 weights stay float16, read as stored by the product; a depthwise convolution's few
    // weights are widened once.
    Tensor constWeight;
    std::shared_ptr<const QuantizedWeights> quantized = context.quantizedConstant(weightOperand);
    // Depthwise weights (one input channel per group, groups > 1) are not kept quantized, because
    // depthwiseConv reads plain float data.
    if (quantized && quantized->shape()[1] == 1 && params.groups > 1) quantized = nullptr;  // depthwise
    if (context.isConstant(weightOperand) && !quantized) {
        const Tensor& stored = context.constant(weightOperand);
        const bool depthwise = stored.rank() >= 2 && stored.dim(1) == 1 && params.groups > 1;
        // For the same reason, depthwise float16 weights are widened now, once, instead of on
        // every run.
        constWeight = stored.dtype() == DataType::Float16 && !depthwise ? stored : context.floatConstant(weightOperand);
    }
    const Tensor bias = context.floatConstant("bias");
    return [x, weightOperand, constWeight, quantized, bias, params](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        // Quantized weights need no tensor. Constant weights are used as prepared, and weights
        // that arrive at run time are widened on each run.
        const Tensor weight =
            quantized ? Tensor() : constWeight.valid() ? constWeight : asFloat32(run.in(weightOperand));
        const Shape& weightShape = quantized ? quantized->shape() : weight.shape();
        if (input.rank() < 3 || input.rank() > 5 || weightShape.size() != input.rank()) {
            throw RuntimeError("conv needs x [N, C, *D] and weight [C_out, C_in/groups, *K] of equal rank 3 to 5, got " +
                               shapeString(input.shape()) + " and " + shapeString(weightShape));
        }
        const std::int64_t batch = input.dim(0);
        const std::int64_t inChannels = input.dim(1);
        const std::int64_t outChannels = weightShape[0];
        const std::int64_t groups = params.groups;
        // Example: 8 input channels with groups 2 need C_out divisible by 2 and weight dim 1 equal
        // to 4.
        if (inChannels % groups != 0 || outChannels % groups != 0 || weightShape[1] * groups != inChannels) {
            throw RuntimeError("conv channels do not fit: x " + shapeString(input.shape()) + ", weight " +
                               shapeString(weightShape) + ", groups " + std::to_string(groups));
        }
        if (bias.valid() && bias.count() != outChannels) throw RuntimeError("conv bias does not match C_out");
        const ConvGeometry g = convGeometry(params, input.shape(), weightShape);
        Shape outShape = {batch, outChannels};
        // The output spatial sizes are read back from the right-aligned slots in their original
        // order.
        for (std::size_t i = 0; i < g.spatial; ++i) outShape.push_back(g.out[kConvDims - g.spatial + i]);
        Tensor result = Tensor::allocate(DataType::Float32, outShape);
        const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2];
        const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
        const std::int64_t kernelSize = g.kernel[0] * g.kernel[1] * g.kernel[2];
        const std::int64_t groupIn = inChannels / groups;
        const std::int64_t groupOut = outChannels / groups;
        const std::int64_t patch = groupIn * kernelSize;
        const float* in = input.data<float>();
        float* out = result.mutableData<float>();
        const float* biasValues = bias.valid() ? bias.data<float>() : nullptr;
        // Each group holding one input channel takes the direct depthwise loop. Each input channel
        // then feeds outChannels / inChannels consecutive output channels.
        if (groupIn == 1 && groups > 1) {
            depthwiseConv(g, batch, inChannels, outChannels / inChannels, in, weight.data<float>(), biasValues, out);
            run.setOutput(0, std::move(result));
            return;
        }
        // A 1 x 1 kernel with no padding and stride 1 reads each input position once, so the input
        // channels already form the [groupIn, outPlane] matrix and im2col is skipped.
        const bool pointwise = kernelSize == 1 && g.padBefore == std::array<std::int64_t, 3>{0, 0, 0} &&
                               g.stride == std::array<std::int64_t, 3>{1, 1, 1};
        // One column buffer of patch x outPlane is allocated per run and reused for every sample
        // and group.
        Tensor columns = pointwise ? Tensor() : Tensor::allocate(DataType::Float32, {patch, outPlane});
        const WeightMatrix weights = quantized ? quantized->matrix() : WeightMatrix::of(weight);
        for (std::int64_t n = 0; n < batch; ++n) {
            for (std::int64_t group = 0; group < groups; ++group) {
                const float* source = in + (n * inChannels + group * groupIn) * inPlane;
                const float* matrix = source;
                if (!pointwise) {
                    float* rows = columns.mutableData<float>();
                    // Each input channel fills its own kernelSize rows of the buffer, so threads
                    // write disjoint ranges.
                    ThreadPool::shared().parallelFor(groupIn, 1, [&](std::int64_t first, std::int64_t last) {
                        for (std::int64_t c = first; c < last; ++c) {
                            im2col(g, source + c * inPlane, rows + c * kernelSize * outPlane);
                        }
                    });
                    matrix = rows;
                }
                float* target = out + (n * outChannels + group * groupOut) * outPlane;
                // As in linear, bias is written first and beta 1 accumulates the product onto it.
                if (biasValues) {
                    for (std::int64_t c = 0; c < groupOut; ++c) {
                        std::fill(target + c * outPlane, target + (c + 1) * outPlane, biasValues[group * groupOut + c]);
                    }
                }
                const float beta = biasValues ? 1.0f : 0.0f;
                // Each group multiplies its own groupOut rows of the weight by that group's column
                // matrix, producing groupOut x outPlane outputs.
                gemmWeights(WeightSide::rowsOfC, outPlane, weights.rowsFrom(group * groupOut, groupOut), matrix,
                            outPlane, beta, target, outPlane);
            }
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

// Registers each preparer under its op name in the table.
void addLinearOps(OpTable& table) {
    table["matmul"] = prepareMatmul;
    table["linear"] = prepareLinear;
    table["conv"] = prepareConv;
}

}  // namespace sonoscribe::mil
