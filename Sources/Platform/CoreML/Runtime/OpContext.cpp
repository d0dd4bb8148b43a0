/*
 * Prepares and runs MIL operations. Each op type maps, through the op table, to a prepare
 * function. That function gets an OpContext, reads inputs, constants and parameters, and returns a
 * Kernel closure; errors name the op type and line. RunContext::run calls each step's kernel in
 * order. Before each call it points outputSlots, outputTypes and dyingSlots at that step, so
 * setOutput and takeDying know where results go; after the call it clears the step's releaseAfter
 * slots. Quantized constants are expanded into dense tensors only when first needed, through the
 * shared ConstantCache.
 */
#include "Platform/CoreML/Runtime/OpContext.hpp"

#include <algorithm>
#include <utility>

#include "Platform/CoreML/Runtime/ConstantCache.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

std::string opLabel(const Operation& operation) {
    return "operation '" + operation.type + "' at line " + std::to_string(operation.location.line);
}

// --- RunContext ------------------------------------------------------------------------------------

const Tensor& RunContext::in(const Operand& operand) const {
    // Constants and slots are read by index. Any other operand kind throws, so state operands must
    // go through the state ops.
    if (operand.kind == Operand::Kind::Constant) return constants_[operand.index].tensor;
    if (operand.kind == Operand::Kind::Slot) return slots_[operand.index];
    throw RuntimeError("a state can only be read with read_state");
}

// Lets a kernel reuse an input's storage in place. The tensor is handed over only if the operand
// is a slot in this step's releaseAfter and the tensor is its sole owner. Such a slot would be
// cleared after the step anyway, so taking it early loses nothing. Otherwise an empty Tensor is
// returned and the kernel reads with in().
Tensor RunContext::takeDying(const Operand& operand) {
    if (operand.kind != Operand::Kind::Slot || !dyingSlots) return Tensor();
    if (std::find(dyingSlots->begin(), dyingSlots->end(), operand.index) == dyingSlots->end()) return Tensor();
    if (!slots_[operand.index].soleOwner()) return Tensor();
    return std::exchange(slots_[operand.index], Tensor());
}

// A value of the wrong dtype is converted unless the declared dtype has element size 0. Shapes
// must match in rank, and a negative declared dimension accepts any size. For example, an fp32 [1,
// 7] result declared tensor<fp16, [1, ?]> becomes fp16 and fits, while [7] fails on rank.
void RunContext::setOutput(std::size_t index, Tensor value) {
    const NamedType& declared = outputTypes->at(index);
    if (value.dtype() != declared.type.dtype) {
        if (elementSize(declared.type.dtype) == 0) {
            throw RuntimeError("results of type " + declared.type.toString() + " are not supported");
        }
        value = value.converted(declared.type.dtype);
    }
    bool fits = value.rank() == declared.type.dims.size();
    for (std::size_t d = 0; fits && d < value.rank(); ++d) {
        fits = declared.type.dims[d] < 0 || declared.type.dims[d] == value.dim(d);
    }
    if (!fits) {
        throw RuntimeError("result '" + declared.name + "' has shape " + shapeString(value.shape()) +
                           " but is declared " + declared.type.toString());
    }
    slots_[outputSlots->at(index)] = std::move(value);
}

// The enclosing step's pointers are saved and restored. A kernel that runs a nested block
// therefore gets back its own outputSlots before it calls setOutput.
std::vector<Tensor> RunContext::run(const PreparedBlock& block) {
    const std::vector<std::size_t>* enclosingSlots = outputSlots;
    const std::vector<NamedType>* enclosingTypes = outputTypes;
    const std::vector<std::size_t>* enclosingDying = dyingSlots;
    for (const Step& step : block.steps) {
        outputSlots = &step.outputSlots;
        outputTypes = &step.outputTypes;
        dyingSlots = &step.releaseAfter;
        try {
            step.kernel(*this);
        } catch (const RuntimeError& error) {
            throw RuntimeError("operation '" + step.opType + "' at line " + std::to_string(step.line) + ": " +
                               error.what());
        }
        // Every declared result slot must hold a value after the kernel runs. A kernel that skips
        // setOutput is caught here, instead of leaving an empty tensor for later steps.
        for (std::size_t slot : step.outputSlots) {
            if (!slots_[slot].valid()) {
                throw RuntimeError("operation '" + step.opType + "' at line " + std::to_string(step.line) +
                                   " produced no value");
            }
        }
        // Clearing these slots after the step frees intermediate tensors that no later step reads.
        for (std::size_t slot : step.releaseAfter) slots_[slot] = Tensor();
    }
    outputSlots = enclosingSlots;
    outputTypes = enclosingTypes;
    dyingSlots = enclosingDying;
    std::vector<Tensor> outputs;
    outputs.reserve(block.outputs.size());
    // Outputs are read through in(), so a constant can be a block output. They are copied out
    // before heldSlots are cleared.
    for (const Operand& operand : block.outputs) outputs.push_back(in(operand));
    for (std::size_t slot : block.heldSlots) slots_[slot] = Tensor();
    return outputs;
}

// Unlike setOutput, this does no dtype conversion. An fp16 value bound to a declared fp32 input is
// refused, and only dimensions declared negative accept any size.
void RunContext::bindBlockInput(const PreparedBlock& block, std::size_t index, Tensor value) {
    const NamedType& declared = block.inputs.at(index);
    bool fits = value.dtype() == declared.type.dtype && value.rank() == declared.type.dims.size();
    for (std::size_t d = 0; fits && d < value.rank(); ++d) {
        fits = declared.type.dims[d] < 0 || declared.type.dims[d] == value.dim(d);
    }
    if (!fits) {
        throw RuntimeError("block input '" + declared.name + "' is declared " + declared.type.toString() +
                           " but gets " + std::string(dataTypeName(value.dtype())) + " " + shapeString(value.shape()));
    }
    slots_[block.inputSlots[index]] = std::move(value);
}

// states_ is null when the prediction was made without a state, so any state op fails with this
// message.
StateAccess& RunContext::states() const {
    if (!states_) throw RuntimeError("the model is stateful: predict with a state");
    return *states_;
}

// --- OpContext -------------------------------------------------------------------------------------

void OpContext::fail(const std::string& message) const {
    throw RuntimeError(opLabel(operation_) + ": " + message);
}

// fail always throws, so the lookup never falls through. A name bound to a tuple gets a specific
// message instead of "missing".
Operand OpContext::input(const std::string& name) const {
    const auto found = inputs_.find(name);
    if (found == inputs_.end()) {
        if (tuples_.count(name)) fail("input '" + name + "' must be a single value, not a tuple");
        fail("missing input '" + name + "'");
    }
    return found->second;
}

// A missing input gives a default Operand, which tests false in the callers. A tuple under that
// name still fails.
Operand OpContext::optionalInput(const std::string& name) const {
    const auto found = inputs_.find(name);
    if (found == inputs_.end()) {
        if (tuples_.count(name)) fail("input '" + name + "' must be a single value, not a tuple");
        return {};
    }
    return found->second;
}

// A single bound value is accepted as a one-element tuple. A missing name fails.
std::vector<Operand> OpContext::tupleInput(const std::string& name) const {
    const auto found = tuples_.find(name);
    if (found != tuples_.end()) return found->second;
    const auto single = inputs_.find(name);
    if (single != inputs_.end()) return {single->second};
    fail("missing input '" + name + "'");
}

// Dense tensors for quantized constants are created here on first use. value.tensor is assigned
// through a const reference, so that member is mutable.
const Tensor& OpContext::constant(const Operand& operand) const {
    if (operand.kind != Operand::Kind::Constant) fail("expected a constant input");
    const ConstantValue& value = constants_[operand.index];
    if (value.isString) fail("expected a numeric constant, found a string");
    materialize(value);
    return value.tensor;
}

// Returns null for non-constant operands and for dense constants, so kernels can choose between a
// quantized path and a dense one.
std::shared_ptr<const QuantizedWeights> OpContext::quantizedConstant(const Operand& operand) const {
    if (operand.kind != Operand::Kind::Constant) return nullptr;
    return constants_[operand.index].quantized;
}

DataType OpContext::quantizedValueType(const Operand& operand) const {
    if (operand.kind != Operand::Kind::Constant) fail("expected a constant input");
    return constants_[operand.index].denseType;
}

// Does nothing when a dense tensor already exists or when there are no quantized weights.
// Otherwise the expansion goes through ConstantCache under the constant's cacheKey.
void materialize(const ConstantValue& value) {
    if (value.tensor.valid() || !value.quantized) return;
    value.tensor = ConstantCache::shared().obtain(value.cacheKey,
                                                  [&value] { return value.quantized->dense(value.denseType); });
}

// An fp32 constant is returned as is. Any other dtype is converted through the cache under the key
// plus " as fp32"; an empty key is passed on unchanged.
Tensor OpContext::floatConstant(const Operand& operand) const {
    const Tensor& value = constant(operand);
    if (value.dtype() == DataType::Float32) return value;
    const std::string& key = constants_[operand.index].cacheKey;
    return ConstantCache::shared().obtain(key.empty() ? key : key + " as fp32",
                                          [&value] { return value.converted(DataType::Float32); });
}

Tensor OpContext::floatConstant(const std::string& name) const {
    const Operand operand = optionalInput(name);
    if (!operand) return {};
    if (operand.kind != Operand::Kind::Constant) fail("input '" + name + "' must be a constant");
    return floatConstant(operand);
}

// Returns null when the input is absent. It throws when the input is bound to a non-constant or a
// string constant.
const Tensor* OpContext::constTensor(const std::string& name) const {
    const Operand operand = optionalInput(name);
    if (!operand) return nullptr;
    if (operand.kind != Operand::Kind::Constant) fail("input '" + name + "' must be a constant");
    const ConstantValue& value = constants_[operand.index];
    if (value.isString) fail("input '" + name + "' must be numeric, not a string");
    return &value.tensor;
}

// The tensor must hold exactly one non-float element. An int32 tensor of two elements fails, and
// so does an fp16 scalar 1.0.
std::int64_t OpContext::intParam(const std::string& name, std::optional<std::int64_t> fallback) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) {
        if (!fallback) fail("missing input '" + name + "'");
        return *fallback;
    }
    if (tensor->count() != 1) fail("input '" + name + "' must be a single value");
    if (isFloatType(tensor->dtype())) fail("input '" + name + "' must be an integer");
    return tensor->intAt(0);
}

// There is no count check here, so any number of integers, including none, is returned.
std::vector<std::int64_t> OpContext::intsParam(const std::string& name,
                                               std::optional<std::vector<std::int64_t>> fallback) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) {
        if (!fallback) fail("missing input '" + name + "'");
        return *fallback;
    }
    if (isFloatType(tensor->dtype())) fail("input '" + name + "' must hold integers");
    return tensor->toInts();
}

// Integer tensors are accepted too, and their single value is converted to float.
float OpContext::floatParam(const std::string& name, std::optional<float> fallback) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) {
        if (!fallback) fail("missing input '" + name + "'");
        return *fallback;
    }
    if (tensor->count() != 1) fail("input '" + name + "' must be a single value");
    return static_cast<float>(tensor->valueAt(0));
}

// This takes no fallback, so a missing input always fails.
std::vector<float> OpContext::floatsParam(const std::string& name) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) fail("missing input '" + name + "'");
    return tensor->toFloats();
}

// Any nonzero value reads as true, including 0.5.
bool OpContext::boolParam(const std::string& name, std::optional<bool> fallback) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) {
        if (!fallback) fail("missing input '" + name + "'");
        return *fallback;
    }
    if (tensor->count() != 1) fail("input '" + name + "' must be a single value");
    return tensor->valueAt(0) != 0.0;
}

// The input must be a constant holding exactly one string; numeric constants are refused.
std::string OpContext::stringParam(const std::string& name, std::optional<std::string> fallback) const {
    const Operand operand = optionalInput(name);
    if (!operand) {
        if (!fallback) fail("missing input '" + name + "'");
        return *fallback;
    }
    if (operand.kind != Operand::Kind::Constant) fail("input '" + name + "' must be a constant");
    const ConstantValue& value = constants_[operand.index];
    if (!value.isString || value.strings.size() != 1) fail("input '" + name + "' must be one string");
    return value.strings[0];
}

// Fails at prepare time when the op declares a different number of results than the kernel writes.
void OpContext::expectOutputs(std::size_t count) const {
    if (operation_.results.size() != count) {
        fail("expected " + std::to_string(count) + " result(s), found " + std::to_string(operation_.results.size()));
    }
}

// --- Table -----------------------------------------------------------------------------------------

namespace {

// The kernel captures the operand by value. At run time it forwards the input, and setOutput
// converts the dtype if the declared result differs.
Kernel prepareIdentity(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    return [x](RunContext& run) { run.setOutput(0, run.in(x)); };
}

// Registers identity directly and lets each op group add its entries to the same table.
OpTable makeTable() {
    OpTable table;
    table["identity"] = prepareIdentity;
    addElementwiseOps(table);
    addReductionOps(table);
    addLinearOps(table);
    addShapeOps(table);
    addRecurrentOps(table);
    addIndexOps(table);
    addLayoutOps(table);
    addSortOps(table);
    addAttentionOps(table);
    addChannelActivationOps(table);
    addNormalizationOps(table);
    addPoolingOps(table);
    addResamplingOps(table);
    addConvTransposeOps(table);
    addStateOps(table);
    addControlFlowOps(table);
    return table;
}

}  // namespace

// The table is built once, on the first call. C++ makes concurrent first calls wait for that
// single initialization.
const OpTable& opTable() {
    static const OpTable table = makeTable();
    return table;
}

}  // namespace sonoscribe::mil
