#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/MILProgram.hpp"
#include "Platform/CoreML/Runtime/QuantizedWeights.hpp"
#include "Platform/CoreML/Runtime/Tensor.hpp"

namespace sonoscribe::mil {

// Where an op input comes from: a value computed during the prediction (slot), a constant decoded at
// load, or a state buffer.
struct Operand {
    enum class Kind { None, Slot, Constant, State };
    Kind kind = Kind::None;
    std::size_t index = 0;
    TypeSpec type;  // as declared in the program

    explicit operator bool() const { return kind != Kind::None; }
};

// A decoded constant; string constants only ever serve as op parameters. 8-bit weights with one scale per row
// stay `quantized`: their dense `tensor` (of `denseType`) is made only when an op other than a product of
// widened weights or a gather of rows reads them, while the program is prepared.
struct ConstantValue {
    mutable Tensor tensor;
    std::vector<std::string> strings;
    bool isString = false;
    std::string cacheKey;  // where the tensor is shared from (see ConstantCache); empty when not shared
    std::shared_ptr<const QuantizedWeights> quantized;
    DataType denseType = DataType::Float32;
};

// The state buffers of one stateful prediction.
class StateAccess {
public:
    virtual ~StateAccess() = default;
    virtual Tensor read(std::size_t index) = 0;
    virtual void write(std::size_t index, const Tensor& value) = 0;
};

// Makes the dense tensor of a quantized constant if it has none yet.
void materialize(const ConstantValue& value);

// How errors name an operation: its type and line.
std::string opLabel(const Operation& operation);

struct PreparedBlock;

// What a kernel sees while a prediction runs: its inputs and where its results go. Results are converted
// to the element type the program declares (float32 results of an fp16 op are rounded to float16 here)
// and checked against the declared shape.
class RunContext {
public:
    RunContext(std::vector<Tensor>& slots, const std::vector<ConstantValue>& constants, StateAccess* states)
        : slots_(slots), constants_(constants), states_(states) {}

    const Tensor& in(const Operand& operand) const;
    // The value of a slot that this step reads for the last time, taken out of the slot for the kernel to write
    // its result over, when nothing else holds its storage; an invalid tensor otherwise (the kernel then reads
    // the value with in() and allocates its result).
    Tensor takeDying(const Operand& operand);
    void setOutput(std::size_t index, Tensor value);
    StateAccess& states() const;

    // Runs the ops of a block in this frame and returns its outputs; the values the block defined are
    // released afterwards. Nested blocks (cond, while_loop) run this way from their op's kernel.
    std::vector<Tensor> run(const PreparedBlock& block);
    // Sets input `index` of a nested block before it runs; fails when the value does not fit its type.
    void bindBlockInput(const PreparedBlock& block, std::size_t index, Tensor value);

    // Set by the interpreter for each step.
    const std::vector<std::size_t>* outputSlots = nullptr;
    const std::vector<NamedType>* outputTypes = nullptr;
    const std::vector<std::size_t>* dyingSlots = nullptr;

private:
    std::vector<Tensor>& slots_;
    const std::vector<ConstantValue>& constants_;
    StateAccess* states_;
};

using Kernel = std::function<void(RunContext&)>;

// One op ready to run.
struct Step {
    Kernel kernel;
    std::string opType;
    int line = 0;
    std::vector<std::size_t> outputSlots;
    std::vector<NamedType> outputTypes;
    std::vector<std::size_t> releaseAfter;  // slots whose last reader is this step
};

// A function body or a nested block, ready to run. Blocks share the slots of their function's frame: a
// nested block reads the values of the enclosing scopes directly and keeps its own in slots of its own.
struct PreparedBlock {
    std::vector<Step> steps;
    std::vector<std::size_t> inputSlots;
    std::vector<NamedType> inputs;    // as declared
    std::vector<Operand> outputs;
    std::vector<std::size_t> heldSlots;  // defined in the block and still set when its last step has run
};

// The load-time view of one operation: resolves its inputs and reads its constant parameters, so that
// a kernel is built once and only looks at run-time values when it runs.
class OpContext {
public:
    OpContext(const Operation& operation, std::map<std::string, Operand> inputs,
              std::map<std::string, std::vector<Operand>> tuples, const std::vector<ConstantValue>& constants,
              std::vector<std::shared_ptr<const PreparedBlock>> blocks = {})
        : operation_(operation),
          inputs_(std::move(inputs)),
          tuples_(std::move(tuples)),
          constants_(constants),
          blocks_(std::move(blocks)) {}

    const Operation& operation() const { return operation_; }
    // The op's nested blocks, prepared, in the order written.
    const std::vector<std::shared_ptr<const PreparedBlock>>& blocks() const { return blocks_; }

    bool has(const std::string& name) const { return inputs_.count(name) != 0 || tuples_.count(name) != 0; }
    // A single (non-tuple) input; throws when it is missing.
    Operand input(const std::string& name) const;
    // Kind::None when absent.
    Operand optionalInput(const std::string& name) const;
    std::vector<Operand> tupleInput(const std::string& name) const;

    bool isConstant(const Operand& operand) const { return operand.kind == Operand::Kind::Constant; }
    const Tensor& constant(const Operand& operand) const;
    // The 8-bit weights of a constant kept quantized, or null (then constant() gives its values).
    std::shared_ptr<const QuantizedWeights> quantizedConstant(const Operand& operand) const;
    // The type a constant kept quantized takes when its values are widened (float32 or float16).
    DataType quantizedValueType(const Operand& operand) const;
    // A constant widened to float32 once, shared with every other program that widens the same weights.
    Tensor floatConstant(const Operand& operand) const;
    // Same for a named input; an invalid tensor when absent; throws when it is not a constant.
    Tensor floatConstant(const std::string& name) const;
    // The constant value of an input, or null when absent; throws when it is not a constant.
    const Tensor* constTensor(const std::string& name) const;

    std::int64_t intParam(const std::string& name, std::optional<std::int64_t> fallback = std::nullopt) const;
    std::vector<std::int64_t> intsParam(const std::string& name,
                                        std::optional<std::vector<std::int64_t>> fallback = std::nullopt) const;
    float floatParam(const std::string& name, std::optional<float> fallback = std::nullopt) const;
    std::vector<float> floatsParam(const std::string& name) const;
    bool boolParam(const std::string& name, std::optional<bool> fallback = std::nullopt) const;
    std::string stringParam(const std::string& name, std::optional<std::string> fallback = std::nullopt) const;

    std::size_t outputCount() const { return operation_.results.size(); }
    const TypeSpec& outputType(std::size_t index) const { return operation_.results.at(index).type; }
    // Fails unless the op declares exactly `count` results.
    void expectOutputs(std::size_t count) const;

    [[noreturn]] void fail(const std::string& message) const;

private:
    const Operation& operation_;
    std::map<std::string, Operand> inputs_;
    std::map<std::string, std::vector<Operand>> tuples_;
    const std::vector<ConstantValue>& constants_;
    std::vector<std::shared_ptr<const PreparedBlock>> blocks_;
};

using OpPreparer = Kernel (*)(const OpContext&);
using OpTable = std::map<std::string, OpPreparer, std::less<>>;

// Every supported operation, by MIL name.
const OpTable& opTable();

// Weight decompression ops: every operand is a constant, so they are evaluated once when a program is
// prepared and their results become constants. Returns one tensor per declared result.
using ConstexprEvaluator = std::vector<Tensor> (*)(const OpContext&);
using ConstexprTable = std::map<std::string, ConstexprEvaluator, std::less<>>;
const ConstexprTable& constexprTable();

// Registration, one function per kernel family.
void addElementwiseOps(OpTable& table);
void addReductionOps(OpTable& table);
void addLinearOps(OpTable& table);
void addShapeOps(OpTable& table);
void addRecurrentOps(OpTable& table);
void addIndexOps(OpTable& table);
void addLayoutOps(OpTable& table);
void addSortOps(OpTable& table);
void addAttentionOps(OpTable& table);
void addChannelActivationOps(OpTable& table);
void addNormalizationOps(OpTable& table);
void addPoolingOps(OpTable& table);
void addResamplingOps(OpTable& table);
void addConvTransposeOps(OpTable& table);
void addStateOps(OpTable& table);
void addControlFlowOps(OpTable& table);

}  // namespace sonoscribe::mil
