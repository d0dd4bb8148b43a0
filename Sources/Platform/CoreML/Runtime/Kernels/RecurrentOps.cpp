#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

namespace sonoscribe::mil {

namespace {

using Activation = float (*)(float);

Activation activationNamed(const OpContext& context, const std::string& name) {
    if (name == "sigmoid") return [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    if (name == "tanh") return [](float v) { return std::tanh(v); };
    if (name == "relu") return [](float v) { return v > 0.0f ? v : 0.0f; };
    if (name == "linear") return [](float v) { return v; };
    if (name == "hard_sigmoid") return [](float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); };
    if (name == "scaled_tanh") return [](float v) { return std::tanh(v); };
    context.fail("unknown activation \"" + name + "\"");
}

// Weights of one direction, gate blocks ordered input, forget, output, cell.
struct Direction {
    Tensor inputWeights;      // [4H, I]
    Tensor recurrentWeights;  // [4H, H]
    std::vector<float> bias;  // [4H]
    std::vector<float> peephole;  // [3H] or empty
};

Direction loadDirection(const OpContext& context, const std::string& suffix, std::int64_t& hidden, std::int64_t& inputSize) {
    Direction direction;
    const Tensor* ih = context.constTensor("weight_ih" + suffix);
    const Tensor* hh = context.constTensor("weight_hh" + suffix);
    if (!ih || !hh) context.fail("missing weight_ih" + suffix + " or weight_hh" + suffix);
    direction.inputWeights = asFloat32(*ih);
    direction.recurrentWeights = asFloat32(*hh);
    if (direction.recurrentWeights.rank() != 2 || direction.recurrentWeights.dim(0) % 4 != 0) {
        context.fail("weight_hh" + suffix + " must be [4H, H]");
    }
    const std::int64_t h = direction.recurrentWeights.dim(0) / 4;
    if (direction.recurrentWeights.dim(1) != h || direction.inputWeights.rank() != 2 ||
        direction.inputWeights.dim(0) != 4 * h) {
        context.fail("lstm weights" + suffix + " do not fit a hidden size of " + std::to_string(h));
    }
    if (hidden >= 0 && (h != hidden || direction.inputWeights.dim(1) != inputSize)) {
        context.fail("backward weights differ from forward ones");
    }
    hidden = h;
    inputSize = direction.inputWeights.dim(1);
    direction.bias.assign(static_cast<std::size_t>(4 * h), 0.0f);
    if (const Tensor* bias = context.constTensor("bias" + suffix)) {
        direction.bias = bias->toFloats();
        if (static_cast<std::int64_t>(direction.bias.size()) != 4 * h) context.fail("bias" + suffix + " must be [4H]");
    }
    if (const Tensor* peephole = context.constTensor("peephole" + suffix)) {
        direction.peephole = peephole->toFloats();
        if (static_cast<std::int64_t>(direction.peephole.size()) != 3 * h) {
            context.fail("peephole" + suffix + " must be [3H]");
        }
    }
    return direction;
}

Kernel prepareLstm(const OpContext& context) {
    context.expectOutputs(3);
    const Operand x = context.input("x");
    const Operand initialH = context.input("initial_h");
    const Operand initialC = context.input("initial_c");
    const std::string directionName = context.stringParam("direction", std::string("forward"));
    if (directionName != "forward" && directionName != "reverse" && directionName != "bidirectional") {
        context.fail("unknown direction \"" + directionName + "\"");
    }
    const bool outputSequence = context.boolParam("output_sequence", false);
    const Activation gate = activationNamed(context, context.stringParam("recurrent_activation", std::string("sigmoid")));
    const Activation cellActivation = activationNamed(context, context.stringParam("cell_activation", std::string("tanh")));
    const Activation outActivation = activationNamed(context, context.stringParam("activation", std::string("tanh")));
    const bool hasClip = context.has("clip");
    const float clip = hasClip ? context.floatParam("clip") : 0.0f;
    std::int64_t hidden = -1;
    std::int64_t inputSize = -1;
    std::vector<Direction> directions{loadDirection(context, "", hidden, inputSize)};
    if (directionName == "bidirectional") directions.push_back(loadDirection(context, "_back", hidden, inputSize));
    const bool reverseFirst = directionName == "reverse";
    return [=](RunContext& run) {
        const Tensor input = asFloat32(run.in(x));
        const Tensor h0 = asFloat32(run.in(initialH));
        const Tensor c0 = asFloat32(run.in(initialC));
        if (input.rank() != 3 || input.dim(2) != inputSize) {
            throw RuntimeError("lstm input must be [seq, batch, " + std::to_string(inputSize) + "], got " +
                               shapeString(input.shape()));
        }
        const std::int64_t steps = input.dim(0);
        const std::int64_t batch = input.dim(1);
        const auto dirs = static_cast<std::int64_t>(directions.size());
        const std::int64_t width = hidden * dirs;
        if (h0.count() != batch * width || c0.count() != batch * width) {
            throw RuntimeError("lstm initial states must be [" + std::to_string(batch) + ", " + std::to_string(width) + "]");
        }
        Tensor sequence = Tensor::zeros(DataType::Float32, {outputSequence ? steps : 1, batch, width});
        Tensor finalH = Tensor::allocate(DataType::Float32, {batch, width});
        Tensor finalC = Tensor::allocate(DataType::Float32, {batch, width});
        std::vector<float> projected(static_cast<std::size_t>(steps * batch * 4 * hidden));
        std::vector<float> gates(static_cast<std::size_t>(batch * 4 * hidden));
        std::vector<float> h(static_cast<std::size_t>(batch * hidden));
        std::vector<float> c(static_cast<std::size_t>(batch * hidden));
        for (std::int64_t d = 0; d < dirs; ++d) {
            const Direction& w = directions[static_cast<std::size_t>(d)];
            const bool reverse = d == 1 || reverseFirst;
            for (std::int64_t b = 0; b < batch; ++b) {
                std::memcpy(&h[static_cast<std::size_t>(b * hidden)], h0.data<float>() + b * width + d * hidden,
                            static_cast<std::size_t>(hidden) * sizeof(float));
                std::memcpy(&c[static_cast<std::size_t>(b * hidden)], c0.data<float>() + b * width + d * hidden,
                            static_cast<std::size_t>(hidden) * sizeof(float));
            }
            // All input projections at once: [steps * batch, 4H].
            if (steps * batch > 0 && inputSize > 0) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(steps * batch),
                            static_cast<blasint>(4 * hidden), static_cast<blasint>(inputSize), 1.0f, input.data<float>(),
                            static_cast<blasint>(inputSize), w.inputWeights.data<float>(), static_cast<blasint>(inputSize),
                            0.0f, projected.data(), static_cast<blasint>(4 * hidden));
            } else {
                std::fill(projected.begin(), projected.end(), 0.0f);
            }
            for (std::int64_t s = 0; s < steps; ++s) {
                const std::int64_t t = reverse ? steps - 1 - s : s;
                std::memcpy(gates.data(), &projected[static_cast<std::size_t>(t * batch * 4 * hidden)],
                            gates.size() * sizeof(float));
                if (hidden > 0) {
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(batch),
                                static_cast<blasint>(4 * hidden), static_cast<blasint>(hidden), 1.0f, h.data(),
                                static_cast<blasint>(hidden), w.recurrentWeights.data<float>(),
                                static_cast<blasint>(hidden), 1.0f, gates.data(), static_cast<blasint>(4 * hidden));
                }
                for (std::int64_t b = 0; b < batch; ++b) {
                    float* g = &gates[static_cast<std::size_t>(b * 4 * hidden)];
                    for (std::int64_t k = 0; k < hidden; ++k) {
                        const auto ku = static_cast<std::size_t>(k);
                        float& cell = c[static_cast<std::size_t>(b * hidden + k)];
                        float iPre = g[k] + w.bias[ku];
                        float fPre = g[hidden + k] + w.bias[static_cast<std::size_t>(hidden) + ku];
                        float oPre = g[2 * hidden + k] + w.bias[static_cast<std::size_t>(2 * hidden) + ku];
                        float zPre = g[3 * hidden + k] + w.bias[static_cast<std::size_t>(3 * hidden) + ku];
                        if (!w.peephole.empty()) {
                            iPre += w.peephole[ku] * cell;
                            fPre += w.peephole[static_cast<std::size_t>(hidden) + ku] * cell;
                        }
                        if (hasClip) zPre = std::min(std::max(zPre, -clip), clip);
                        cell = gate(fPre) * cell + gate(iPre) * cellActivation(zPre);
                        if (!w.peephole.empty()) oPre += w.peephole[static_cast<std::size_t>(2 * hidden) + ku] * cell;
                        h[static_cast<std::size_t>(b * hidden + k)] = gate(oPre) * outActivation(cell);
                    }
                }
                if (outputSequence || s == steps - 1) {
                    const std::int64_t row = outputSequence ? t : 0;
                    for (std::int64_t b = 0; b < batch; ++b) {
                        std::memcpy(sequence.mutableData<float>() + (row * batch + b) * width + d * hidden,
                                    &h[static_cast<std::size_t>(b * hidden)], static_cast<std::size_t>(hidden) * sizeof(float));
                    }
                }
            }
            for (std::int64_t b = 0; b < batch; ++b) {
                std::memcpy(finalH.mutableData<float>() + b * width + d * hidden, &h[static_cast<std::size_t>(b * hidden)],
                            static_cast<std::size_t>(hidden) * sizeof(float));
                std::memcpy(finalC.mutableData<float>() + b * width + d * hidden, &c[static_cast<std::size_t>(b * hidden)],
                            static_cast<std::size_t>(hidden) * sizeof(float));
            }
        }
        run.setOutput(0, std::move(sequence));
        run.setOutput(1, std::move(finalH));
        run.setOutput(2, std::move(finalC));
    };
}

}  // namespace

void addRecurrentOps(OpTable& table) { table["lstm"] = prepareLstm; }

}  // namespace sonoscribe::mil
