/*
 * Runs avg_pool, max_pool and l2_pool on x [N, C, *D] with one to three spatial dims. preparePool
 * reads and checks the parameters once and tries them on the declared shape. The kernel it returns
 * recomputes the geometry from the actual input, allocates [N, C, *out] and hands each (n, c)
 * plane to poolPlane. poolGeometry fills unused dims with 1 so that poolPlane can always loop over
 * three dims, and the Pool argument picks the accumulation at compile time.
 */
#include <array>
#include <cmath>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

enum class Pool { average, max, l2 };

// pad holds a before and an after value per spatial dim and is read only when padType is "custom";
// excludePadding is set only for average pooling.
struct PoolParams {
    std::vector<std::int64_t> kernel;
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> pad;
    std::string padType;
    bool ceilMode = false;
    bool excludePadding = false;
};

// Up to three spatial dims; unused ones have size, kernel and stride 1.
struct PoolGeometry {
    std::array<std::int64_t, 3> in{1, 1, 1};
    std::array<std::int64_t, 3> kernel{1, 1, 1};
    std::array<std::int64_t, 3> stride{1, 1, 1};
    std::array<std::int64_t, 3> padBefore{0, 0, 0};
    std::array<std::int64_t, 3> padAfter{0, 0, 0};
    std::array<std::int64_t, 3> out{1, 1, 1};
};

// Derives the padding and output size of each spatial dim, throwing when the rank of x does not
// match the number of kernel sizes. For "valid" and "custom" the output is span / stride + 1, span
// being the padded size minus the kernel: size 6, kernel 3, stride 2 and no padding give span 3
// and 2 outputs, or 3 with ceil_mode.
PoolGeometry poolGeometry(const PoolParams& params, const Shape& x, const std::string& op) {
    const std::size_t spatial = params.kernel.size();
    if (x.size() != spatial + 2) {
        throw RuntimeError(op + " with " + std::to_string(spatial) + " kernel sizes needs x [N, C, *D] of rank " +
                           std::to_string(spatial + 2) + ", got " + shapeString(x));
    }
    PoolGeometry g;
    for (std::size_t i = 0; i < spatial; ++i) {
        const std::int64_t size = x[2 + i];
        const std::int64_t kernel = params.kernel[i];
        const std::int64_t stride = params.strides[i];
        std::int64_t before = 0;
        std::int64_t after = 0;
        if (params.padType == "custom") {
            before = params.pad[2 * i];
            after = params.pad[2 * i + 1];
        }
        std::int64_t out = 0;
        // The "same" types ignore pad and aim for ceil(size / stride) outputs, splitting the
        // padding this needs: size 5, kernel 3 and stride 2 give out 3 and total 2, so 1 before
        // and 1 after. An odd total of 3 puts 1 before with "same" and 2 before with "same_lower".
        if (params.padType == "same" || params.padType == "same_lower") {
            out = (size + stride - 1) / stride;
            const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * stride + kernel - size);
            before = params.padType == "same" ? total / 2 : total - total / 2;
            after = total - before;
        } else {
            const std::int64_t span = size + before + after - kernel;
            if (span < 0) {
                throw RuntimeError(op + " kernel " + std::to_string(kernel) + " is larger than the padded input " +
                                   std::to_string(size + before + after) + " of x " + shapeString(x));
            }
            if (params.ceilMode) {
                // Size 5, pads 1 and 1, kernel 2 and stride 2 give span 5 and 4 windows; the
                // fourth would start at 6, which is not below size + before = 6, so out drops to
                // 3.
                out = (span + stride - 1) / stride + 1;
                // A last window starting in the trailing padding would see no input.
                if (before + after > 0 && (out - 1) * stride >= size + before) --out;
            } else {
                out = span / stride + 1;
            }
        }
        g.in[i] = size;
        g.kernel[i] = kernel;
        g.stride[i] = stride;
        g.padBefore[i] = before;
        g.padAfter[i] = after;
        g.out[i] = out;
    }
    return g;
}

// Pools one plane laid out [in0, in1, in2] into [out0, out1, out2] in row-major order. Only input
// cells inside each window are visited, so padding adds nothing to any sum and never competes in
// max.
template <Pool kind>
void poolPlane(const PoolGeometry& g, bool excludePadding, const float* in, float* out) {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    std::array<std::int64_t, 3> padded{};  // window extent inside the padded input
    // For dim d and output index o, sets lo and hi to the window clipped to the input, and padded
    // to its length clipped to the padded input. With padBefore 1, kernel 3, in 4 and o 0: start
    // -1, end 2, lo 0, hi 2, padded 3. Outer dims are set before their inner loops, so their
    // entries stay valid throughout.
    const auto window = [&](std::size_t d, std::int64_t o) {
        const std::int64_t start = o * g.stride[d] - g.padBefore[d];
        const std::int64_t end = start + g.kernel[d];
        lo[d] = std::max<std::int64_t>(start, 0);
        hi[d] = std::min(end, g.in[d]);
        padded[d] = std::max<std::int64_t>(0, std::min(end, g.in[d] + g.padAfter[d]) -
                                                  std::max(start, -g.padBefore[d]));
    };
    for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
        window(0, o0);
        for (std::int64_t o1 = 0; o1 < g.out[1]; ++o1) {
            window(1, o1);
            for (std::int64_t o2 = 0; o2 < g.out[2]; ++o2) {
                window(2, o2);
                double acc = 0.0;
                float best = -INFINITY;
                std::int64_t count = 0;
                for (std::int64_t i0 = lo[0]; i0 < hi[0]; ++i0) {
                    for (std::int64_t i1 = lo[1]; i1 < hi[1]; ++i1) {
                        const float* line = in + (i0 * g.in[1] + i1) * g.in[2];
                        for (std::int64_t i2 = lo[2]; i2 < hi[2]; ++i2) {
                            if constexpr (kind == Pool::max) best = std::max(best, line[i2]);
                            if constexpr (kind == Pool::average) acc += line[i2];
                            if constexpr (kind == Pool::l2) acc += static_cast<double>(line[i2]) * line[i2];
                            ++count;
                        }
                    }
                }
                float value = 0.0f;
                if constexpr (kind == Pool::max) {
                    // Padding never wins; a window over padding alone yields 0.
                    value = count > 0 ? best : 0.0f;
                } else if constexpr (kind == Pool::l2) {
                    value = static_cast<float>(std::sqrt(acc));
                } else {
                    // With exclude_padding_from_average the sum is divided by the input cells
                    // seen; otherwise by the padded extent, so a corner window with padBefore 1
                    // and kernel 3 over 2 real cells divides by 3.
                    const std::int64_t divisor = excludePadding ? count : padded[0] * padded[1] * padded[2];
                    value = divisor > 0 ? static_cast<float>(acc / static_cast<double>(divisor)) : 0.0f;
                }
                *out++ = value;
            }
        }
    }
}

// Validates every parameter before building the kernel; strides default to 1 per dim and pad to
// zeros.
template <Pool kind>
Kernel preparePool(const OpContext& context) {
    context.expectOutputs(1);
    const std::string op = context.operation().type;
    const Operand x = context.input("x");
    PoolParams params;
    params.kernel = context.intsParam("kernel_sizes");
    const std::size_t spatial = params.kernel.size();
    if (spatial == 0 || spatial > 3) context.fail("kernel_sizes must hold 1 to 3 values");
    params.strides = context.intsParam("strides", std::vector<std::int64_t>(spatial, 1));
    params.padType = context.stringParam("pad_type");
    params.pad = context.intsParam("pad", std::vector<std::int64_t>(2 * spatial, 0));
    params.ceilMode = context.boolParam("ceil_mode", false);
    if constexpr (kind == Pool::average) {
        params.excludePadding = context.boolParam("exclude_padding_from_average", false);
    }
    if (params.strides.size() != spatial) context.fail("strides must hold one value per kernel size");
    for (std::size_t i = 0; i < spatial; ++i) {
        if (params.kernel[i] <= 0) context.fail("kernel sizes must be positive");
        if (params.strides[i] <= 0) context.fail("strides must be positive");
    }
    if (params.padType == "custom") {
        if (params.pad.size() != 2 * spatial) context.fail("custom pad needs 2 values per spatial dim");
        for (std::int64_t value : params.pad) {
            if (value < 0) context.fail("pad must not be negative");
        }
    } else if (params.padType != "valid" && params.padType != "same" && params.padType != "same_lower") {
        context.fail("unknown pad_type \"" + params.padType + "\"");
    }
    // poolGeometry runs here only for its shape checks on the declared x; its result is discarded.
    checkDeclared(context, x, [&](const Shape& shape) { poolGeometry(params, shape, op); });
    return [x, params, op](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        const PoolGeometry g = poolGeometry(params, input.shape(), op);
        Shape outShape = {input.dim(0), input.dim(1)};
        for (std::size_t i = 0; i < params.kernel.size(); ++i) outShape.push_back(g.out[i]);
        Tensor result = Tensor::allocate(DataType::Float32, outShape);
        // Multiplying all three geometry dims is exact because unused dims are 1.
        const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2];
        const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
        for (std::int64_t plane = 0; plane < input.dim(0) * input.dim(1); ++plane) {
            poolPlane<kind>(g, params.excludePadding, input.data<float>() + plane * inPlane,
                            result.mutableData<float>() + plane * outPlane);
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

void addPoolingOps(OpTable& table) {
    table["avg_pool"] = preparePool<Pool::average>;
    table["max_pool"] = preparePool<Pool::max>;
    table["l2_pool"] = preparePool<Pool::l2>;
}

}  // namespace sonoscribe::mil
