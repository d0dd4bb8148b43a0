/*
 * Implements the conv_transpose op for one to three spatial dims on float32 data.
 * prepareConvTranspose reads and checks the parameters and converts a constant weight and bias to
 * float32 once. It builds a check closure that both prepare time and run time use to derive a
 * TransposeGeometry from the shapes. At run time the output is filled with bias or zeros. Then,
 * for each batch item and group, transposeConvolve multiplies the weight into a columns scratch
 * buffer and adds each column into the output positions its tap reaches.
 */
#include <array>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"
#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

struct TransposeParams {
    // Empty strides or dilations mean 1 along every spatial dim; otherwise there is one value per
    // spatial dim.
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> dilations;
    // Read only when padType is custom, as (before, after) pairs per spatial dim.
    std::vector<std::int64_t> pad;
    std::vector<std::int64_t> outputShape;  // empty: from the formula
    // One of valid, same or custom, as prepareConvTranspose enforces.
    std::string padType;
    std::int64_t groups = 1;
};

// Up to three spatial dims; unused ones have size, kernel, stride and dilation 1.
struct TransposeGeometry {
    // Number of spatial dims in use, 1 to 3 (input rank minus 2).
    std::size_t spatial = 0;
    std::array<std::int64_t, 3> in{1, 1, 1};
    std::array<std::int64_t, 3> kernel{1, 1, 1};
    std::array<std::int64_t, 3> stride{1, 1, 1};
    std::array<std::int64_t, 3> dilation{1, 1, 1};
    // How many leading positions of the full output are cropped off before the kept window starts.
    std::array<std::int64_t, 3> padBefore{0, 0, 0};
    std::array<std::int64_t, 3> out{1, 1, 1};
    std::int64_t inChannels = 0;
    std::int64_t outChannels = 0;
};

// Checks x [N, C_in, *D] against weight [C_in, C_out/groups, *K] and places the output: every input
// position i spreads its kernel over full-output positions i*stride + k*dilation, of which the output
// keeps [pad_before, pad_before + D_out).
TransposeGeometry transposeGeometry(const TransposeParams& params, const Shape& x, const Shape& w) {
    if (x.size() < 3 || x.size() > 5 || w.size() != x.size()) {
        throw RuntimeError("conv_transpose needs x [N, C_in, *D] and weight [C_in, C_out/groups, *K] of equal rank "
                           "3 to 5, got " + shapeString(x) + " and " + shapeString(w));
    }
    TransposeGeometry g;
    g.spatial = x.size() - 2;
    g.inChannels = x[1];
    // The weight stores C_out/groups per input channel, so the total is that times groups: w[1] =
    // 4 with groups 2 gives 8 output channels.
    g.outChannels = w[1] * params.groups;
    // w[0] counts every input channel, not only one group's, and each group must get an equal
    // share.
    if (w[0] != x[1] || x[1] % params.groups != 0) {
        throw RuntimeError("conv_transpose channels do not fit: x " + shapeString(x) + ", weight " + shapeString(w) +
                           ", groups " + std::to_string(params.groups));
    }
    const auto perDim = [&](const std::vector<std::int64_t>& values, std::size_t count, const char* name) {
        if (!values.empty() && values.size() != count) {
            throw RuntimeError(std::string("conv_transpose ") + name + " must hold " + std::to_string(count) +
                               " values for x " + shapeString(x));
        }
    };
    perDim(params.strides, g.spatial, "strides");
    perDim(params.dilations, g.spatial, "dilations");
    // Outside custom mode the pad length is compared with itself, so any pad is accepted there and
    // left unused. In custom mode an empty pad is also accepted and means no padding.
    perDim(params.pad, params.padType == "custom" ? 2 * g.spatial : params.pad.size(), "pad");
    perDim(params.outputShape, x.size(), "output_shape");
    // output_shape covers the whole output, so its first two entries must equal the batch size and
    // C_out.
    if (!params.outputShape.empty() && (params.outputShape[0] != x[0] || params.outputShape[1] != g.outChannels)) {
        throw RuntimeError("conv_transpose output_shape " + shapeString(params.outputShape) + " does not start with [" +
                           std::to_string(x[0]) + ", " + std::to_string(g.outChannels) + "]");
    }
    for (std::size_t i = 0; i < g.spatial; ++i) {
        g.in[i] = x[2 + i];
        g.kernel[i] = w[2 + i];
        if (!params.strides.empty()) g.stride[i] = params.strides[i];
        if (!params.dilations.empty()) g.dilation[i] = params.dilations[i];
        // Example: in 4, stride 2, kernel 3 and dilation 1 give full = 3*2 + 2*1 + 1 = 9, and
        // valid keeps all 9.
        const std::int64_t full = (g.in[i] - 1) * g.stride[i] + (g.kernel[i] - 1) * g.dilation[i] + 1;
        std::int64_t out = full;
        if (params.padType == "custom" && !params.pad.empty()) {
            g.padBefore[i] = params.pad[2 * i];
            // With custom pad (1, 1) the example keeps 7 positions, starting at full-output
            // position 1.
            out = full - params.pad[2 * i] - params.pad[2 * i + 1];
        } else if (params.padType == "same") {
            // same keeps in*stride positions. In the example that is 8 positions with padBefore (9
            // - 8) / 2 = 0, so the extra position is dropped at the end.
            out = g.in[i] * g.stride[i];
            g.padBefore[i] = std::max<std::int64_t>(0, full - out) / 2;
        }
        // An explicit output_shape sets the size but keeps padBefore from the pad type; kept
        // positions that no tap reaches hold only bias.
        if (!params.outputShape.empty()) out = params.outputShape[2 + i];
        // An empty input dim can give full <= 0; that case is clamped to 0 rather than rejected.
        if (out <= 0 && g.in[i] > 0) {
            throw RuntimeError("conv_transpose padding leaves no output along spatial dim " + std::to_string(i) +
                               " of x " + shapeString(x));
        }
        g.out[i] = std::max<std::int64_t>(out, 0);
    }
    return g;
}

// Per group, one product gives every input position's contribution through every tap:
// columns [C_out/groups * K, D_in] = W_g^T X_g; each is then added where its tap lands (col2im).
void transposeConvolve(const TransposeGeometry& g, std::int64_t groups, const float* in, const float* weight,
                       float* columns, float* out) {
    // Unused spatial dims are 1, so these products are the true plane and kernel sizes at any
    // rank.
    const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2];
    const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
    const std::int64_t kernelSize = g.kernel[0] * g.kernel[1] * g.kernel[2];
    const std::int64_t groupIn = g.inChannels / groups;
    const std::int64_t groupOut = g.outChannels / groups;
    // One row per (output channel, tap) pair of this group.
    const std::int64_t rows = groupOut * kernelSize;
    for (std::int64_t group = 0; group < groups; ++group) {
        // The weight for group g starts at input channel g*groupIn, each channel holding rows
        // values, so W_g is [groupIn, rows]. The transposed product gives columns [rows, inPlane].
        // With beta 0 the buffer is overwritten, so one buffer serves every group without
        // clearing.
        gemm(true, false, rows, inPlane, groupIn, 1.0f, weight + group * groupIn * rows, rows,
             in + group * groupIn * inPlane, inPlane, 0.0f, columns, inPlane);
        // Rows are stored in the order (co, k0, k1, k2) that these loops walk, so row advances one
        // input plane per tap.
        const float* row = columns;
        for (std::int64_t co = 0; co < groupOut; ++co) {
            float* target = out + (group * groupOut + co) * outPlane;
            for (std::int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
                for (std::int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                    for (std::int64_t k2 = 0; k2 < g.kernel[2]; ++k2, row += inPlane) {
                        for (std::int64_t i0 = 0; i0 < g.in[0]; ++i0) {
                            // The output index is o = i*stride + k*dilation - padBefore. Taps
                            // landing outside [0, out) are skipped, and this is how the padding
                            // crop is applied.
                            const std::int64_t o0 = i0 * g.stride[0] + k0 * g.dilation[0] - g.padBefore[0];
                            if (o0 < 0 || o0 >= g.out[0]) continue;
                            for (std::int64_t i1 = 0; i1 < g.in[1]; ++i1) {
                                const std::int64_t o1 = i1 * g.stride[1] + k1 * g.dilation[1] - g.padBefore[1];
                                if (o1 < 0 || o1 >= g.out[1]) continue;
                                const float* source = row + (i0 * g.in[1] + i1) * g.in[2];
                                float* line = target + (o0 * g.out[1] + o1) * g.out[2];
                                const std::int64_t shift = k2 * g.dilation[2] - g.padBefore[2];
                                for (std::int64_t i2 = 0; i2 < g.in[2]; ++i2) {
                                    const std::int64_t o2 = i2 * g.stride[2] + shift;
                                    // Accumulates with +=, so out must be initialised (zeros or
                                    // bias) before the call; several input positions and taps can
                                    // land on the same output.
                                    if (o2 >= 0 && o2 < g.out[2]) line[o2] += source[i2];
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

Kernel prepareConvTranspose(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand weightOperand = context.input("weight");
    TransposeParams params;
    // Empty defaults defer to the per-dim defaults applied in transposeGeometry.
    params.strides = context.intsParam("strides", std::vector<std::int64_t>{});
    params.dilations = context.intsParam("dilations", std::vector<std::int64_t>{});
    params.pad = context.intsParam("pad", std::vector<std::int64_t>{});
    params.outputShape = context.intsParam("output_shape", std::vector<std::int64_t>{});
    params.padType = context.stringParam("pad_type", std::string("valid"));
    params.groups = context.intParam("groups", 1);
    // groups is later used as a divisor and modulus, so zero or negative is rejected here.
    if (params.groups <= 0) context.fail("groups must be positive");
    if (params.padType != "valid" && params.padType != "same" && params.padType != "custom") {
        context.fail("unknown pad_type \"" + params.padType + "\"");
    }
    for (const auto* values : {&params.strides, &params.dilations}) {
        for (std::int64_t value : *values) {
            if (value <= 0) context.fail("strides and dilations must be positive");
        }
    }
    for (std::int64_t value : params.pad) {
        if (value < 0) context.fail("pad must not be negative");
    }
    for (std::int64_t value : params.outputShape) {
        if (value < 0) context.fail("output_shape must not hold negative sizes");
    }
    Tensor constWeight;
    // A constant weight is converted once here rather than on each run.
    if (context.isConstant(weightOperand)) constWeight = asFloat32(context.constant(weightOperand));
    Tensor bias;
    // Only a bias given as a constant tensor is used.
    if (const Tensor* given = context.constTensor("bias")) bias = asFloat32(*given);
    // Captures params and bias by value so the kernel holds its own copy. It throws on any shape
    // mismatch and otherwise returns the geometry.
    const auto check = [params, bias](const Shape& xShape, const Shape& wShape) {
        const TransposeGeometry g = transposeGeometry(params, xShape, wShape);
        if (bias.valid() && bias.count() != g.outChannels) {
            throw RuntimeError("conv_transpose bias holds " + std::to_string(bias.count()) + " values for " +
                               std::to_string(g.outChannels) + " output channels");
        }
        return g;
    };
    // The weight's shape comes from the constant when there is one, else from its declaration.
    // When neither gives a shape, the checks happen only at run time.
    const std::optional<Shape> weightShape = constWeight.valid() ? constWeight.shape() : declaredShape(weightOperand);
    // checkDeclared gets x and a closure that runs the full check against the weight shape, so a
    // mismatch can be reported while preparing.
    if (weightShape) checkDeclared(context, x, [&](const Shape& shape) { check(shape, *weightShape); });
    return [x, weightOperand, constWeight, bias, params, check](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        const Tensor weight = constWeight.valid() ? constWeight : asFloat32(run.in(weightOperand));
        // The geometry is derived again from the real shapes on every run.
        const TransposeGeometry g = check(input.shape(), weight.shape());
        Shape outShape = {input.dim(0), g.outChannels};
        for (std::size_t i = 0; i < g.spatial; ++i) outShape.push_back(g.out[i]);
        Tensor result = Tensor::zeros(DataType::Float32, outShape);
        const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
        float* out = result.mutableData<float>();
        if (bias.valid()) {
            // Planes run over batch times output channels, so plane % outChannels is the channel:
            // with 3 channels, plane 4 is batch 1, channel 1.
            for (std::int64_t plane = 0; plane < input.dim(0) * g.outChannels; ++plane) {
                const float value = bias.data<float>()[plane % g.outChannels];
                std::fill(out + plane * outPlane, out + (plane + 1) * outPlane, value);
            }
        }
        const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2];
        const std::int64_t kernelSize = g.kernel[0] * g.kernel[1] * g.kernel[2];
        // Scratch space for one group's product, shared by every batch item and group. It is left
        // uninitialised because the beta-0 product writes all of it.
        Tensor columns = Tensor::allocate(DataType::Float32, {g.outChannels / params.groups * kernelSize, inPlane});
        for (std::int64_t n = 0; n < input.dim(0); ++n) {
            // Each batch item is offset by its full channel block in input and output; the weight
            // is shared across items.
            transposeConvolve(g, params.groups, input.data<float>() + n * g.inChannels * inPlane, weight.data<float>(),
                              columns.mutableData<float>(), out + n * g.outChannels * outPlane);
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

void addConvTransposeOps(OpTable& table) { table["conv_transpose"] = prepareConvTranspose; }

}  // namespace sonoscribe::mil
