#include <cmath>
#include <functional>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

// Normalisations not expressible as one reduction: per-instance statistics, L2 scaling and the
// cross-channel response normalisation. (batch_norm and layer_norm live with the reductions.)

namespace sonoscribe::mil {

namespace {

// An optional per-channel parameter: empty when absent.
std::vector<float> channelParam(const OpContext& context, const std::string& name) {
    return context.has(name) ? context.floatsParam(name) : std::vector<float>{};
}

// Fills `out` from `in`, both float tensors of `shape`.
using Normalize = std::function<void(const Shape& shape, const float* in, float* out)>;

// The kernel of a normalisation of x [N, C, *D] of rank 3 or more; per-channel parameters, where given,
// must hold C values.
Kernel normalization(const OpContext& context, std::vector<std::vector<float>> channelParams, Normalize normalize) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::string op = context.operation().type;
    const auto check = [channelParams = std::move(channelParams), op](const Shape& shape) {
        if (shape.size() < 3) throw RuntimeError(op + " needs x of rank 3 or more, got " + shapeString(shape));
        for (const std::vector<float>& values : channelParams) {
            if (!values.empty() && static_cast<std::int64_t>(values.size()) != shape[1]) {
                throw RuntimeError(op + " parameters hold " + std::to_string(values.size()) + " values for " +
                                   std::to_string(shape[1]) + " channels of x " + shapeString(shape));
            }
        }
    };
    checkDeclared(context, x, check);
    return [x, check, normalize = std::move(normalize)](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        check(values.shape());
        Tensor result = Tensor::allocate(DataType::Float32, values.shape());
        normalize(values.shape(), values.data<float>(), result.mutableData<float>());
        run.setOutput(0, std::move(result));
    };
}

// Per (n, c): (x - mean) / sqrt(biased variance + epsilon), then gamma and beta per channel.
Kernel prepareInstanceNorm(const OpContext& context) {
    const std::vector<float> gamma = channelParam(context, "gamma");
    const std::vector<float> beta = channelParam(context, "beta");
    const float epsilon = context.floatParam("epsilon", 1e-5f);
    return normalization(context, {gamma, beta}, [=](const Shape& shape, const float* in, float* out) {
        const std::int64_t channels = shape[1];
        const std::int64_t plane = product(shape, 2, shape.size());
        for (std::int64_t instance = 0; instance < shape[0] * channels; ++instance) {
            const float* source = in + instance * plane;
            float* target = out + instance * plane;
            double sum = 0.0;
            for (std::int64_t i = 0; i < plane; ++i) sum += source[i];
            const double mean = plane > 0 ? sum / static_cast<double>(plane) : 0.0;
            double squares = 0.0;
            for (std::int64_t i = 0; i < plane; ++i) squares += (source[i] - mean) * (source[i] - mean);
            const double variance = plane > 0 ? squares / static_cast<double>(plane) : 0.0;
            const auto c = static_cast<std::size_t>(instance % channels);
            const double scale = (gamma.empty() ? 1.0 : gamma[c]) / std::sqrt(variance + epsilon);
            const double shift = beta.empty() ? 0.0 : beta[c];
            for (std::int64_t i = 0; i < plane; ++i) target[i] = static_cast<float>((source[i] - mean) * scale + shift);
        }
    });
}

// x / sqrt(sum of squares + epsilon), the sum running over the last three dims for each index of the
// leading ones.
Kernel prepareL2Norm(const OpContext& context) {
    const float epsilon = context.floatParam("epsilon", 1e-6f);
    return normalization(context, {}, [epsilon](const Shape& shape, const float* in, float* out) {
        const std::int64_t group = product(shape, shape.size() - 3, shape.size());
        const std::int64_t count = elementCount(shape);
        for (std::int64_t start = 0; start < count; start += group) {
            double squares = 0.0;
            for (std::int64_t i = start; i < start + group; ++i) squares += static_cast<double>(in[i]) * in[i];
            const double inverse = 1.0 / std::sqrt(squares + epsilon);
            for (std::int64_t i = start; i < start + group; ++i) out[i] = static_cast<float>(in[i] * inverse);
        }
    });
}

// x / (k + alpha / size * sum of x^2 over a window of channels)^beta. The window around channel c spans
// [c - size/2, c + (size-1)/2], as in PyTorch, whose models this op comes from.
Kernel prepareLocalResponseNorm(const OpContext& context) {
    const std::int64_t size = context.intParam("size");
    if (size <= 0) context.fail("size must be positive, not " + std::to_string(size));
    const float alpha = context.floatParam("alpha", 1e-4f);
    const float beta = context.floatParam("beta", 0.75f);
    const float k = context.floatParam("k", 1.0f);
    return normalization(context, {}, [size, alpha, beta, k](const Shape& shape, const float* in, float* out) {
        const std::int64_t channels = shape[1];
        const std::int64_t plane = product(shape, 2, shape.size());
        for (std::int64_t n = 0; n < shape[0]; ++n) {
            const float* sample = in + n * channels * plane;
            for (std::int64_t c = 0; c < channels; ++c) {
                const std::int64_t first = std::max<std::int64_t>(0, c - size / 2);
                const std::int64_t last = std::min(channels - 1, c + (size - 1) / 2);
                for (std::int64_t i = 0; i < plane; ++i) {
                    double squares = 0.0;
                    for (std::int64_t j = first; j <= last; ++j) {
                        squares += static_cast<double>(sample[j * plane + i]) * sample[j * plane + i];
                    }
                    const double divisor = std::pow(k + alpha / static_cast<double>(size) * squares, beta);
                    out[(n * channels + c) * plane + i] = static_cast<float>(sample[c * plane + i] / divisor);
                }
            }
        }
    });
}

}  // namespace

void addNormalizationOps(OpTable& table) {
    table["instance_norm"] = prepareInstanceNorm;
    table["l2_norm"] = prepareL2Norm;
    table["local_response_norm"] = prepareLocalResponseNorm;
}

}  // namespace sonoscribe::mil
