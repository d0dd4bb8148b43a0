#include <cblas.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

// C[m, n] = A[m, k] * B[k, n] (row-major, optional transposes), through BLAS.
void gemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
          const float* b, std::int64_t ldb, float* c, std::int64_t ldc, float beta = 0.0f) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        if (beta == 0.0f) {
            for (std::int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        }
        return;
    }
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a,
                static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

void checkBlasSize(std::int64_t value) {
    if (value > 0x7FFFFFFF) throw RuntimeError("matrix dimension too large");
}

Kernel prepareMatmul(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand y = context.input("y");
    const bool transposeX = context.boolParam("transpose_x", false);
    const bool transposeY = context.boolParam("transpose_y", false);
    return [x, y, transposeX, transposeY](RunContext& run) {
        const Tensor a = asFloat32(run.in(x));
        const Tensor b = asFloat32(run.in(y));
        if (a.rank() == 0 || b.rank() == 0) throw RuntimeError("matmul operands must have rank 1 or more");
        if ((a.rank() == 1 && transposeX) || (b.rank() == 1 && transposeY)) {
            throw RuntimeError("a rank-1 matmul operand cannot be transposed");
        }
        Shape shapeA = a.shape();
        Shape shapeB = b.shape();
        if (a.rank() == 1) shapeA.insert(shapeA.begin(), 1);
        if (b.rank() == 1) shapeB.push_back(1);
        const std::size_t ra = shapeA.size();
        const std::size_t rb = shapeB.size();
        const std::int64_t m = transposeX ? shapeA[ra - 1] : shapeA[ra - 2];
        const std::int64_t k = transposeX ? shapeA[ra - 2] : shapeA[ra - 1];
        const std::int64_t kb = transposeY ? shapeB[rb - 1] : shapeB[rb - 2];
        const std::int64_t n = transposeY ? shapeB[rb - 2] : shapeB[rb - 1];
        if (k != kb) {
            throw RuntimeError("matmul inner dimensions differ: " + shapeString(a.shape()) + " and " +
                               shapeString(b.shape()));
        }
        for (std::int64_t v : {m, n, k}) checkBlasSize(v);
        const Shape batchA(shapeA.begin(), shapeA.end() - 2);
        const Shape batchB(shapeB.begin(), shapeB.end() - 2);
        const Shape batch = broadcastShapes(batchA, batchB);
        Shape outShape = batch;
        if (a.rank() != 1) outShape.push_back(m);
        if (b.rank() != 1) outShape.push_back(n);
        Tensor result = Tensor::allocate(DataType::Float32, outShape);
        const std::int64_t matrixA = shapeA[ra - 2] * shapeA[ra - 1];
        const std::int64_t matrixB = shapeB[rb - 2] * shapeB[rb - 1];
        const std::vector<std::int64_t> strides[2] = {broadcastStrides(batchA, batch), broadcastStrides(batchB, batch)};
        const float* pa = a.data<float>();
        const float* pb = b.data<float>();
        float* out = result.mutableData<float>();
        forEachBroadcast(batch, strides, [&](std::int64_t i, const std::int64_t* offsets) {
            gemm(transposeX, transposeY, m, n, k, pa + offsets[0] * matrixA, shapeA[ra - 1], pb + offsets[1] * matrixB,
                 shapeB[rb - 1], out + i * m * n, n);
        });
        run.setOutput(0, std::move(result));
    };
}

Kernel prepareLinear(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand weightOperand = context.input("weight");
    const Tensor weight = asFloat32(context.constant(weightOperand));
    if (weight.rank() != 2) context.fail("weight must be [D_out, D_in], not " + shapeString(weight.shape()));
    const std::int64_t outFeatures = weight.dim(0);
    const std::int64_t inFeatures = weight.dim(1);
    Tensor bias;
    if (const Tensor* given = context.constTensor("bias")) {
        bias = asFloat32(*given);
        if (bias.count() != outFeatures) context.fail("bias must have " + std::to_string(outFeatures) + " values");
    }
    return [x, weight, bias, outFeatures, inFeatures](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        if (input.rank() == 0 || input.dim(input.rank() - 1) != inFeatures) {
            throw RuntimeError("linear input " + shapeString(input.shape()) + " does not end in " +
                               std::to_string(inFeatures));
        }
        Shape outShape = input.shape();
        outShape.back() = outFeatures;
        Tensor result = Tensor::allocate(DataType::Float32, outShape);
        const std::int64_t rows = input.count() / std::max<std::int64_t>(inFeatures, 1);
        float* out = result.mutableData<float>();
        if (bias.valid()) {
            for (std::int64_t r = 0; r < rows; ++r) {
                std::memcpy(out + r * outFeatures, bias.data<float>(), static_cast<std::size_t>(outFeatures) * sizeof(float));
            }
        }
        checkBlasSize(rows);
        gemm(false, true, rows, outFeatures, inFeatures, input.data<float>(), inFeatures, weight.data<float>(),
             inFeatures, out, outFeatures, bias.valid() ? 1.0f : 0.0f);
        run.setOutput(0, std::move(result));
    };
}

struct ConvGeometry {
    std::size_t spatial = 0;
    std::array<std::int64_t, 3> in{1, 1, 1};
    std::array<std::int64_t, 3> kernel{1, 1, 1};
    std::array<std::int64_t, 3> out{1, 1, 1};
    std::array<std::int64_t, 3> stride{1, 1, 1};
    std::array<std::int64_t, 3> dilation{1, 1, 1};
    std::array<std::int64_t, 3> padBefore{0, 0, 0};
};

struct ConvParams {
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> dilations;
    std::vector<std::int64_t> pad;
    std::string padType;
    std::int64_t groups = 1;
};

ConvGeometry convGeometry(const ConvParams& params, const Shape& x, const Shape& w) {
    ConvGeometry g;
    g.spatial = x.size() - 2;
    const auto param = [&](const std::vector<std::int64_t>& values, std::size_t i, std::int64_t fallback) {
        if (values.empty()) return fallback;
        if (values.size() != g.spatial) {
            throw RuntimeError("conv parameters do not match " + std::to_string(g.spatial) + " spatial dims");
        }
        return values[i];
    };
    for (std::size_t i = 0; i < g.spatial; ++i) {
        g.in[i] = x[2 + i];
        g.kernel[i] = w[2 + i];
        g.stride[i] = param(params.strides, i, 1);
        g.dilation[i] = param(params.dilations, i, 1);
        if (g.stride[i] <= 0 || g.dilation[i] <= 0) throw RuntimeError("conv strides and dilations must be positive");
        const std::int64_t effective = (g.kernel[i] - 1) * g.dilation[i] + 1;
        std::int64_t before = 0;
        std::int64_t after = 0;
        if (params.padType == "custom") {
            if (params.pad.size() != 2 * g.spatial) throw RuntimeError("custom conv padding needs 2 values per dim");
            before = params.pad[2 * i];
            after = params.pad[2 * i + 1];
            if (before < 0 || after < 0) throw RuntimeError("conv padding must not be negative");
        } else if (params.padType == "same" || params.padType == "same_lower") {
            const std::int64_t out = (g.in[i] + g.stride[i] - 1) / g.stride[i];
            const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * g.stride[i] + effective - g.in[i]);
            before = params.padType == "same" ? total / 2 : total - total / 2;
            after = total - before;
        } else if (params.padType != "valid") {
            throw RuntimeError("unknown pad_type \"" + params.padType + "\"");
        }
        g.padBefore[i] = before;
        const std::int64_t span = g.in[i] + before + after - effective;
        if (span < 0) throw RuntimeError("conv kernel is larger than the padded input");
        g.out[i] = span / g.stride[i] + 1;
    }
    return g;
}

Kernel prepareConv(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand weightOperand = context.input("weight");
    ConvParams params;
    params.strides = context.intsParam("strides", std::vector<std::int64_t>{});
    params.dilations = context.intsParam("dilations", std::vector<std::int64_t>{});
    params.pad = context.intsParam("pad", std::vector<std::int64_t>{});
    params.padType = context.stringParam("pad_type", std::string("valid"));
    params.groups = context.intParam("groups", 1);
    if (params.groups <= 0) context.fail("groups must be positive");
    Tensor constWeight;
    if (context.isConstant(weightOperand)) constWeight = asFloat32(context.constant(weightOperand));
    Tensor bias;
    if (const Tensor* given = context.constTensor("bias")) bias = asFloat32(*given);
    return [x, weightOperand, constWeight, bias, params](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        const Tensor weight = constWeight.valid() ? constWeight : asFloat32(run.in(weightOperand));
        if (input.rank() < 3 || input.rank() > 5 || weight.rank() != input.rank()) {
            throw RuntimeError("conv needs x [N, C, *D] and weight [C_out, C_in/groups, *K] of equal rank 3 to 5, got " +
                               shapeString(input.shape()) + " and " + shapeString(weight.shape()));
        }
        const std::int64_t batch = input.dim(0);
        const std::int64_t inChannels = input.dim(1);
        const std::int64_t outChannels = weight.dim(0);
        const std::int64_t groups = params.groups;
        if (inChannels % groups != 0 || outChannels % groups != 0 || weight.dim(1) * groups != inChannels) {
            throw RuntimeError("conv channels do not fit: x " + shapeString(input.shape()) + ", weight " +
                               shapeString(weight.shape()) + ", groups " + std::to_string(groups));
        }
        if (bias.valid() && bias.count() != outChannels) throw RuntimeError("conv bias does not match C_out");
        const ConvGeometry g = convGeometry(params, input.shape(), weight.shape());
        Shape outShape = {batch, outChannels};
        for (std::size_t i = 0; i < g.spatial; ++i) outShape.push_back(g.out[i]);
        Tensor result = Tensor::allocate(DataType::Float32, outShape);
        const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2];
        const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
        const std::int64_t kernelSize = g.kernel[0] * g.kernel[1] * g.kernel[2];
        const std::int64_t groupIn = inChannels / groups;
        const std::int64_t groupOut = outChannels / groups;
        const std::int64_t patch = groupIn * kernelSize;
        for (std::int64_t v : {patch, outPlane, groupOut}) checkBlasSize(v);
        const bool pointwise = kernelSize == 1 && g.padBefore == std::array<std::int64_t, 3>{0, 0, 0} &&
                               g.stride == std::array<std::int64_t, 3>{1, 1, 1};
        std::vector<float> columns(pointwise ? 0 : static_cast<std::size_t>(patch * outPlane));
        const float* in = input.data<float>();
        float* out = result.mutableData<float>();
        for (std::int64_t n = 0; n < batch; ++n) {
            for (std::int64_t group = 0; group < groups; ++group) {
                const float* source = in + (n * inChannels + group * groupIn) * inPlane;
                const float* matrix = source;
                if (!pointwise) {
                    // im2col: one row per (input channel, kernel tap), one column per output position.
                    float* row = columns.data();
                    for (std::int64_t c = 0; c < groupIn; ++c) {
                        for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
                            for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                                for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2, row += outPlane) {
                                    float* cell = row;
                                    for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
                                        const std::int64_t i0 = o0 * g.stride[0] - g.padBefore[0] + k0 * g.dilation[0];
                                        for (std::int64_t o1 = 0; o1 < g.out[1]; ++o1) {
                                            const std::int64_t i1 =
                                                o1 * g.stride[1] - g.padBefore[1] + k1 * g.dilation[1];
                                            const bool rowInside = i0 >= 0 && i0 < g.in[0] && i1 >= 0 && i1 < g.in[1];
                                            const float* line =
                                                rowInside ? source + c * inPlane + (i0 * g.in[1] + i1) * g.in[2] : nullptr;
                                            for (std::int64_t o2 = 0; o2 < g.out[2]; ++o2) {
                                                const std::int64_t i2 =
                                                    o2 * g.stride[2] - g.padBefore[2] + k2 * g.dilation[2];
                                                *cell++ = rowInside && i2 >= 0 && i2 < g.in[2] ? line[i2] : 0.0f;
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                    matrix = columns.data();
                }
                float* target = out + (n * outChannels + group * groupOut) * outPlane;
                if (bias.valid()) {
                    for (std::int64_t c = 0; c < groupOut; ++c) {
                        std::fill(target + c * outPlane, target + (c + 1) * outPlane, bias.data<float>()[group * groupOut + c]);
                    }
                }
                gemm(false, false, groupOut, outPlane, patch, weight.data<float>() + group * groupOut * patch, patch,
                     matrix, outPlane, target, outPlane, bias.valid() ? 1.0f : 0.0f);
            }
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

void addLinearOps(OpTable& table) {
    table["matmul"] = prepareMatmul;
    table["linear"] = prepareLinear;
    table["conv"] = prepareConv;
}

}  // namespace sonoscribe::mil
