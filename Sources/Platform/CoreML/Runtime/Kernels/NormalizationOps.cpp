#include <cmath>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

// Normalisations not expressible as one reduction: per-instance statistics, L2 scaling and the
// cross-channel response normalisation. (batch_norm and layer_norm live with the reductions.)

namespace sonoscribe::mil {

namespace {

// An optional per-channel parameter: empty when absent.
std::vector<float> channelParam(const OpContext& context, const std::string& name) {
    return context.has(name) ? context.floatsParam(name) : std::vector<float>{};
}

void checkChannels(const Shape& shape, std::size_t minRank, const std::vector<const std::vector<float>*>& params,
                   const std::string& op) {
    if (shape.size() < minRank) {
        throw RuntimeError(op + " needs x of rank " + std::to_string(minRank) + " or more, got " + shapeString(shape));
    }
    for (const std::vector<float>* values : params) {
        if (!values->empty() && static_cast<std::int64_t>(values->size()) != shape[1]) {
            throw RuntimeError(op + " parameters hold " + std::to_string(values->size()) + " values for " +
                               std::to_string(shape[1]) + " channels of x " + shapeString(shape));
        }
    }
}

// Per (n, c): (x - mean) / sqrt(biased variance + epsilon), then gamma and beta per channel.
Kernel prepareInstanceNorm(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::vector<float> gamma = channelParam(context, "gamma");
    const std::vector<float> beta = channelParam(context, "beta");
    const float epsilon = context.floatParam("epsilon", 1e-5f);
    const auto check = [gamma, beta](const Shape& shape) { checkChannels(shape, 3, {&gamma, &beta}, "instance_norm"); };
    checkDeclared(context, x, check);
    return [x, gamma, beta, epsilon, check](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        check(values.shape());
        const std::int64_t channels = values.dim(1);
        const std::int64_t plane = product(values.shape(), 2, values.rank());
        Tensor result = Tensor::allocate(DataType::Float32, values.shape());
        const float* in = values.data<float>();
        float* out = result.mutableData<float>();
        for (std::int64_t instance = 0; instance < values.dim(0) * channels; ++instance) {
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
        run.setOutput(0, std::move(result));
    };
}

// x / sqrt(sum of squares + epsilon), the sum running over the last three dims for each index of the
// leading ones.
Kernel prepareL2Norm(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const float epsilon = context.floatParam("epsilon", 1e-6f);
    const auto check = [](const Shape& shape) { checkChannels(shape, 3, {}, "l2_norm"); };
    checkDeclared(context, x, check);
    return [x, epsilon, check](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        check(values.shape());
        const std::int64_t group = product(values.shape(), values.rank() - 3, values.rank());
        Tensor result = Tensor::allocate(DataType::Float32, values.shape());
        const float* in = values.data<float>();
        float* out = result.mutableData<float>();
        for (std::int64_t start = 0; start < values.count(); start += group) {
            double squares = 0.0;
            for (std::int64_t i = start; i < start + group; ++i) squares += static_cast<double>(in[i]) * in[i];
            const double inverse = 1.0 / std::sqrt(squares + epsilon);
            for (std::int64_t i = start; i < start + group; ++i) out[i] = static_cast<float>(in[i] * inverse);
        }
        run.setOutput(0, std::move(result));
    };
}

// x / (k + alpha / size * sum of x^2 over a window of channels)^beta. The window around channel c spans
// [c - size/2, c + (size-1)/2], as in PyTorch, whose models this op comes from.
Kernel prepareLocalResponseNorm(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::int64_t size = context.intParam("size");
    if (size <= 0) context.fail("size must be positive, not " + std::to_string(size));
    const float alpha = context.floatParam("alpha", 1e-4f);
    const float beta = context.floatParam("beta", 0.75f);
    const float k = context.floatParam("k", 1.0f);
    const auto check = [](const Shape& shape) { checkChannels(shape, 3, {}, "local_response_norm"); };
    checkDeclared(context, x, check);
    return [x, size, alpha, beta, k, check](RunContext& run) {
        const Tensor values = asFloat32(run.in(x));
        check(values.shape());
        const std::int64_t channels = values.dim(1);
        const std::int64_t plane = product(values.shape(), 2, values.rank());
        Tensor result = Tensor::allocate(DataType::Float32, values.shape());
        const float* in = values.data<float>();
        float* out = result.mutableData<float>();
        for (std::int64_t n = 0; n < values.dim(0); ++n) {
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
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

void addNormalizationOps(OpTable& table) {
    table["instance_norm"] = prepareInstanceNorm;
    table["l2_norm"] = prepareL2Norm;
    table["local_response_norm"] = prepareLocalResponseNorm;
}

}  // namespace sonoscribe::mil
