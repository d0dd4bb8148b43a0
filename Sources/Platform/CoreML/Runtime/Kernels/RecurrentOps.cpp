/*
 * Runs lstm, gru and rnn over time-major x [seq, batch, I]. Each prepare function reads
 * activations, direction and weights once, with loadDirection checking the weight shapes and
 * fixing the hidden size. The kernel it returns builds a Sequence per run, slices each direction's
 * part out of the initial states, and calls Sequence::run with a cell lambda that turns the gate
 * sums into the new h. Final states are copied back with store, and takeOutput hands over the
 * output at the end. A bidirectional lstm writes its forward pass into the first H columns of the
 * output and states and its backward pass into the next H.
 */
#include <algorithm>
#include <cmath>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"
#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"
#include "Platform/CoreML/Runtime/QuantizedWeights.hpp"

namespace sonoscribe::mil {

namespace {

using Activation = float (*)(float);

// The lambdas capture nothing, so they convert to plain function pointers; hard_sigmoid is
// clamp(0.2v + 0.5, 0, 1), so v = 1 gives 0.7 and v = 3 gives 1. Any other name goes to
// context.fail.
Activation activationNamed(const OpContext& context, const std::string& name) {
    if (name == "sigmoid") return [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    if (name == "tanh") return [](float v) { return std::tanh(v); };
    if (name == "relu") return [](float v) { return v > 0.0f ? v : 0.0f; };
    if (name == "linear") return [](float v) { return v; };
    if (name == "hard_sigmoid") return [](float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); };
    if (name == "scaled_tanh") return [](float v) { return std::tanh(v); };
    context.fail("unknown activation \"" + name + "\"");
}

// A weight matrix of a layer as stored (float32, float16 or 8-bit codes), with what keeps its values alive.
struct StoredWeights {
    Tensor values;
    std::shared_ptr<const QuantizedWeights> codes;
    WeightMatrix matrix;
    Shape shape;
};

// Uses the quantized codes when the input has them; otherwise float16 weights stay as stored and
// every other type is converted to float32. matrix stays default-constructed for a rank-0 tensor,
// a shape that the checks in loadDirection reject.
StoredWeights storedWeights(const OpContext& context, const std::string& name) {
    StoredWeights weights;
    weights.codes = context.quantizedConstant(context.input(name));
    if (weights.codes) {
        weights.matrix = weights.codes->matrix();
        weights.shape = weights.codes->shape();
        return weights;
    }
    // loadDirection confirms that both weight tensors exist before reading them here.
    const Tensor& stored = *context.constTensor(name);
    weights.values = stored.dtype() == DataType::Float16 ? stored : asFloat32(stored);
    weights.shape = weights.values.shape();
    if (!weights.shape.empty()) weights.matrix = WeightMatrix::of(weights.values);
    return weights;
}

// Weights of one direction of a layer with G gate blocks of H rows each.
struct Direction {
    StoredWeights inputWeights;      // [G·H, I]
    StoredWeights recurrentWeights;  // [G·H, H]
    std::vector<float> bias;         // [G·H]; zeros when absent
};

// weight_ih, weight_hh and bias with `suffix`; sets hidden and inputSize from the first direction read and
// holds later ones to them.
Direction loadDirection(const OpContext& context, const std::string& suffix, std::int64_t gates, std::int64_t& hidden,
                        std::int64_t& inputSize) {
    Direction direction;
    if (!context.constTensor("weight_ih" + suffix) || !context.constTensor("weight_hh" + suffix)) {
        context.fail("missing weight_ih" + suffix + " or weight_hh" + suffix);
    }
    direction.inputWeights = storedWeights(context, "weight_ih" + suffix);
    direction.recurrentWeights = storedWeights(context, "weight_hh" + suffix);
    const Shape& ih = direction.inputWeights.shape;
    const Shape& hh = direction.recurrentWeights.shape;
    const std::string rows = gates == 1 ? "H" : std::to_string(gates) + "H";
    if (hh.size() != 2 || hh[0] % gates != 0) context.fail("weight_hh" + suffix + " must be [" + rows + ", H]");
    // The hidden size comes from weight_hh: with 4 gates, [512, 128] gives H = 128, and weight_ih
    // must then be [512, I].
    const std::int64_t h = hh[0] / gates;
    if (hh[1] != h || ih.size() != 2 || ih[0] != gates * h) {
        context.fail("weights" + suffix + " do not fit a hidden size of " + std::to_string(h));
    }
    // hidden is -1 before the first direction is read, so only a second call, for the backward
    // weights, can reach this check.
    if (hidden >= 0 && (h != hidden || ih[1] != inputSize)) context.fail("backward weights differ from forward ones");
    hidden = h;
    inputSize = ih[1];
    // Zeros unless a bias is given, which must then hold exactly G·H values.
    direction.bias.assign(static_cast<std::size_t>(gates * h), 0.0f);
    if (const Tensor* bias = context.constTensor("bias" + suffix)) {
        direction.bias = bias->toFloats();
        if (static_cast<std::int64_t>(direction.bias.size()) != gates * h) {
            context.fail("bias" + suffix + " must be [" + rows + "]");
        }
    }
    return direction;
}

// An optional constant vector of `size` floats; empty when absent.
std::vector<float> optionalVector(const OpContext& context, const std::string& name, std::int64_t size,
                                  const std::string& shape) {
    // Requires exactly size values; lstm passes 3 * hidden, which is known only once loadDirection
    // has run.
    const Tensor* tensor = context.constTensor(name);
    if (!tensor) return {};
    std::vector<float> values = tensor->toFloats();
    if (static_cast<std::int64_t>(values.size()) != size) context.fail(name + " must be " + shape);
    return values;
}

// "forward" or "reverse", and "bidirectional" where the op has backward weights.
std::string directionParam(const OpContext& context, bool bidirectional) {
    // Defaults to "forward"; "bidirectional" is accepted only when the caller passes true, which
    // only lstm does.
    const std::string name = context.stringParam("direction", std::string("forward"));
    if (name != "forward" && name != "reverse" && !(bidirectional && name == "bidirectional")) {
        context.fail("unsupported direction \"" + name + "\"");
    }
    return name;
}

// What lstm, gru and rnn share: x is [seq, batch, I] (time-major); initial and final states are
// [batch, H·directions] with the directions side by side; the output holds every step or only the last.
class Sequence {
public:
    // Converts x to float32 once and checks that it is rank 3 with inputSize features. output_
    // starts zeroed, with one row per step when outputSequence is set and a single row otherwise,
    // each row [batch, hidden × directions]; hidden 128 in two directions gives width 256.
    Sequence(const Tensor& input, std::int64_t inputSize, std::int64_t hidden, std::int64_t directions,
             bool outputSequence, const std::string& op)
        : input_(asFloat32(input)), hidden_(hidden), outputSequence_(outputSequence), op_(op) {
        if (input_.rank() != 3 || input_.dim(2) != inputSize) {
            throw RuntimeError(op + " input must be [seq, batch, " + std::to_string(inputSize) + "], got " +
                               shapeString(input_.shape()));
        }
        steps_ = input_.dim(0);
        batch_ = input_.dim(1);
        inputSize_ = inputSize;
        width_ = hidden * directions;
        output_ = Tensor::zeros(DataType::Float32, {outputSequence ? steps_ : 1, batch_, width_});
    }

    // Callers fill it with store for every direction before setting it as an output.
    Tensor newState() const { return Tensor::allocate(DataType::Float32, {batch_, width_}); }

    // One direction's part of an initial state.
    std::vector<float> initial(const Tensor& state, std::int64_t direction) const {
        // Only the element count is checked, so any shape with batch × width values passes. With
        // batch 2, H 3 and two directions (width 6), direction 1 copies entries 3 to 5 of each row
        // into a contiguous [batch, H] vector.
        const Tensor values = asFloat32(state);
        if (values.count() != batch_ * width_) {
            throw RuntimeError(op_ + " initial states must be [" + std::to_string(batch_) + ", " +
                               std::to_string(width_) + "], got " + shapeString(values.shape()));
        }
        std::vector<float> part(static_cast<std::size_t>(batch_ * hidden_));
        for (std::int64_t b = 0; b < batch_; ++b) {
            std::copy_n(values.data<float>() + b * width_ + direction * hidden_, hidden_,
                        part.begin() + b * hidden_);
        }
        return part;
    }

    // Inverse of initial: writes a [batch, H] vector into this direction's column block of a
    // [batch, width] state.
    void store(Tensor& state, std::int64_t direction, const std::vector<float>& part) const {
        for (std::int64_t b = 0; b < batch_; ++b) {
            std::copy_n(part.begin() + b * hidden_, hidden_, state.mutableData<float>() + b * width_ + direction * hidden_);
        }
    }

    // Runs one direction: every input projection in one product, then per step the recurrent projection and
    // cell(inputGates, recurrentGates, h, b) for each batch entry, which updates that entry's h in place.
    template <typename Cell>
    void run(const Direction& weights, std::int64_t gates, std::int64_t direction, bool reverse, std::vector<float>& h,
             Cell&& cell) {
        const std::int64_t gateWidth = gates * hidden_;
        // projected holds one G·H row per (step, batch) pair, at row t·batch + b, from treating x
        // as a [steps·batch, I] matrix. The product is skipped when any dimension is zero, which
        // leaves zeros.
        std::vector<float> projected(static_cast<std::size_t>(steps_ * batch_ * gateWidth), 0.0f);
        if (steps_ * batch_ > 0 && gateWidth > 0 && inputSize_ > 0) {
            gemmWeights(WeightSide::columnsOfC, steps_ * batch_, weights.inputWeights.matrix, input_.data<float>(),
                        inputSize_, 0.0f, projected.data(), gateWidth);
        }
        std::vector<float> recurrent(static_cast<std::size_t>(batch_ * gateWidth), 0.0f);
        for (std::int64_t s = 0; s < steps_; ++s) {
            // Reverse runs visit time from the last step to the first but keep each result at its
            // own time row, so that reversed outputs line up with the input.
            const std::int64_t t = reverse ? steps_ - 1 - s : s;
            // The recurrent product uses h from before this step's cells run, so the cells may
            // overwrite h in place.
            if (hidden_ > 0 && batch_ > 0) {
                gemmWeights(WeightSide::columnsOfC, batch_, weights.recurrentWeights.matrix, h.data(), hidden_, 0.0f,
                            recurrent.data(), gateWidth);
            }
            for (std::int64_t b = 0; b < batch_; ++b) {
                cell(&projected[static_cast<std::size_t>((t * batch_ + b) * gateWidth)],
                     &recurrent[static_cast<std::size_t>(b * gateWidth)], &h[static_cast<std::size_t>(b * hidden_)], b);
            }
            // Without outputSequence only the last processed step is kept, in row 0; for a reverse
            // run that is time 0.
            if (outputSequence_ || s == steps_ - 1) {
                const std::int64_t row = outputSequence_ ? t : 0;
                for (std::int64_t b = 0; b < batch_; ++b) {
                    std::copy_n(h.begin() + b * hidden_, hidden_,
                                output_.mutableData<float>() + (row * batch_ + b) * width_ + direction * hidden_);
                }
            }
        }
    }

    // Moves the output out, so it is called once, after every direction has run.
    Tensor takeOutput() { return std::move(output_); }

private:
    Tensor input_;
    std::int64_t hidden_;
    bool outputSequence_;
    std::string op_;
    std::int64_t steps_ = 0;
    std::int64_t batch_ = 0;
    std::int64_t inputSize_ = 0;
    std::int64_t width_ = 0;
    Tensor output_;
};

// Gate blocks ordered input, forget, output, cell (i, f, o, z).
Kernel prepareLstm(const OpContext& context) {
    // The outputs are the sequence output, the final h and the final c.
    context.expectOutputs(3);
    const Operand x = context.input("x");
    const Operand initialH = context.input("initial_h");
    const Operand initialC = context.input("initial_c");
    const std::string directionName = directionParam(context, /*bidirectional=*/true);
    const bool outputSequence = context.boolParam("output_sequence", false);
    const Activation gate = activationNamed(context, context.stringParam("recurrent_activation", std::string("sigmoid")));
    const Activation cellActivation = activationNamed(context, context.stringParam("cell_activation", std::string("tanh")));
    const Activation outActivation = activationNamed(context, context.stringParam("activation", std::string("tanh")));
    const bool hasClip = context.has("clip");
    const float clip = hasClip ? context.floatParam("clip") : 0.0f;
    // -1 marks hidden and inputSize as unset until loadDirection reads the first direction.
    std::int64_t hidden = -1;
    std::int64_t inputSize = -1;
    std::vector<Direction> directions{loadDirection(context, "", 4, hidden, inputSize)};
    // Read after loadDirection, because the expected size 3H depends on the hidden size it sets.
    std::vector<std::vector<float>> peepholes{optionalVector(context, "peephole", 3 * hidden, "[3H]")};
    if (directionName == "bidirectional") {
        directions.push_back(loadDirection(context, "_back", 4, hidden, inputSize));
        peepholes.push_back(optionalVector(context, "peephole_back", 3 * hidden, "[3H]"));
    }
    // For "bidirectional" this is false, so direction 0 runs forward and direction 1 in reverse;
    // for "reverse" the single direction runs reversed.
    const bool reverseFirst = directionName == "reverse";
    // Copies the directions, peepholes and activation pointers into the kernel, so it needs
    // nothing from context at run time.
    return [=](RunContext& run) {
        const auto dirs = static_cast<std::int64_t>(directions.size());
        Sequence sequence(run.in(x), inputSize, hidden, dirs, outputSequence, "lstm");
        Tensor finalH = sequence.newState();
        Tensor finalC = sequence.newState();
        const std::size_t h = static_cast<std::size_t>(hidden);
        for (std::int64_t d = 0; d < dirs; ++d) {
            const Direction& w = directions[static_cast<std::size_t>(d)];
            const std::vector<float>& peephole = peepholes[static_cast<std::size_t>(d)];
            std::vector<float> state = sequence.initial(run.in(initialH), d);
            std::vector<float> cells = sequence.initial(run.in(initialC), d);
            sequence.run(w, 4, d, d == 1 || reverseFirst, state,
                         [&](const float* gx, const float* gh, float* out, std::int64_t b) {
                             // Each batch entry owns H consecutive cell values, updated in place
                             // alongside its h.
                             float* c = &cells[static_cast<std::size_t>(b) * h];
                             for (std::size_t k = 0; k < h; ++k) {
                                 float iPre = gx[k] + gh[k] + w.bias[k];
                                 float fPre = gx[h + k] + gh[h + k] + w.bias[h + k];
                                 float oPre = gx[2 * h + k] + gh[2 * h + k] + w.bias[2 * h + k];
                                 float zPre = gx[3 * h + k] + gh[3 * h + k] + w.bias[3 * h + k];
                                 // The input and forget peepholes see the previous cell value; the
                                 // output peephole below sees the updated one.
                                 if (!peephole.empty()) {
                                     iPre += peephole[k] * c[k];
                                     fPre += peephole[h + k] * c[k];
                                 }
                                 // clip bounds only the pre-activation of the cell input: with
                                 // clip 3, a sum of 5 becomes 3 and -7 becomes -3.
                                 if (hasClip) zPre = std::min(std::max(zPre, -clip), clip);
                                 // Here gate is the recurrent activation: c becomes f·c +
                                 // i·cellActivation(z), and the new h is o·outActivation(c).
                                 c[k] = gate(fPre) * c[k] + gate(iPre) * cellActivation(zPre);
                                 if (!peephole.empty()) oPre += peephole[2 * h + k] * c[k];
                                 out[k] = gate(oPre) * outActivation(c[k]);
                             }
                         });
            sequence.store(finalH, d, state);
            sequence.store(finalC, d, cells);
        }
        run.setOutput(0, sequence.takeOutput());
        run.setOutput(1, std::move(finalH));
        run.setOutput(2, std::move(finalC));
    };
}

// Gate blocks ordered reset, output (candidate), update (r, o, z). The candidate takes the reset gate after
// the recurrent product, o = act(W_o x + b_o + r ⊙ (R_o h)); with reset_after the recurrent bias goes
// inside as well, o = act(W_o x + b'_o + r ⊙ (R_o h + b_o)), b' being input_bias. h = (1 − z) ⊙ o + z ⊙ h.
Kernel prepareGru(const OpContext& context) {
    context.expectOutputs(2);
    const Operand x = context.input("x");
    const Operand initialH = context.input("initial_h");
    const bool reverse = directionParam(context, /*bidirectional=*/false) == "reverse";
    const bool outputSequence = context.boolParam("output_sequence", false);
    const Activation gate = activationNamed(context, context.stringParam("recurrent_activation", std::string("sigmoid")));
    const Activation activation = activationNamed(context, context.stringParam("activation", std::string("tanh")));
    const bool resetAfter = context.boolParam("reset_after", false);
    std::int64_t hidden = -1;
    std::int64_t inputSize = -1;
    const Direction w = loadDirection(context, "", 3, hidden, inputSize);
    std::vector<float> inputBias = optionalVector(context, "input_bias", 3 * hidden, "[3H]");
    // Defaults to zeros so that the cell can always add it.
    if (inputBias.empty()) inputBias.assign(static_cast<std::size_t>(3 * hidden), 0.0f);
    return [=](RunContext& run) {
        Sequence sequence(run.in(x), inputSize, hidden, 1, outputSequence, "gru");
        std::vector<float> state = sequence.initial(run.in(initialH), 0);
        const std::size_t h = static_cast<std::size_t>(hidden);
        sequence.run(w, 3, 0, reverse, state, [&](const float* gx, const float* gh, float* out, std::int64_t) {
            for (std::size_t k = 0; k < h; ++k) {
                // r and z both add bias and input_bias to their input and recurrent products.
                const float r = gate(gx[k] + gh[k] + w.bias[k] + inputBias[k]);
                const float z = gate(gx[2 * h + k] + gh[2 * h + k] + w.bias[2 * h + k] + inputBias[2 * h + k]);
                // With reset_after, the recurrent bias is scaled by r together with R_o h;
                // otherwise it is added outside r.
                const float o = resetAfter
                                    ? activation(gx[h + k] + inputBias[h + k] + r * (gh[h + k] + w.bias[h + k]))
                                    : activation(gx[h + k] + w.bias[h + k] + inputBias[h + k] + r * gh[h + k]);
                // out is this batch entry's h, read for unit k just before it is overwritten. gh
                // was computed from the old h, so updating in place does not change the inputs of
                // the other units.
                out[k] = (1.0f - z) * o + z * out[k];
            }
        });
        // Stored after run, when state holds h from the last processed step.
        Tensor finalH = sequence.newState();
        sequence.store(finalH, 0, state);
        run.setOutput(0, sequence.takeOutput());
        run.setOutput(1, std::move(finalH));
    };
}

// h = act(W x + R h + b).
Kernel prepareRnn(const OpContext& context) {
    context.expectOutputs(2);
    const Operand x = context.input("x");
    const Operand initialH = context.input("initial_h");
    const bool reverse = directionParam(context, /*bidirectional=*/false) == "reverse";
    const bool outputSequence = context.boolParam("output_sequence", false);
    const Activation activation = activationNamed(context, context.stringParam("activation", std::string("tanh")));
    std::int64_t hidden = -1;
    std::int64_t inputSize = -1;
    const Direction w = loadDirection(context, "", 1, hidden, inputSize);
    return [=](RunContext& run) {
        Sequence sequence(run.in(x), inputSize, hidden, 1, outputSequence, "rnn");
        std::vector<float> state = sequence.initial(run.in(initialH), 0);
        const std::size_t h = static_cast<std::size_t>(hidden);
        sequence.run(w, 1, 0, reverse, state, [&](const float* gx, const float* gh, float* out, std::int64_t) {
            // A single gate block: both projections and the bias are summed, then passed through
            // the activation.
            for (std::size_t k = 0; k < h; ++k) out[k] = activation(gx[k] + gh[k] + w.bias[k]);
        });
        Tensor finalH = sequence.newState();
        sequence.store(finalH, 0, state);
        run.setOutput(0, sequence.takeOutput());
        run.setOutput(1, std::move(finalH));
    };
}

}  // namespace

// Each op name maps to its prepare function.
void addRecurrentOps(OpTable& table) {
    table["lstm"] = prepareLstm;
    table["gru"] = prepareGru;
    table["rnn"] = prepareRnn;
}

}  // namespace sonoscribe::mil
