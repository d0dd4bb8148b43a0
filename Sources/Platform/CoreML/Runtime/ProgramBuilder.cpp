/*
 * Turns a parsed MIL function into the runnable form of a PreparedProgram. build gives each tensor
 * input a slot and each state an index, then handles the operations in order. A const op, or a
 * weight decompression op, becomes a constant. Any other op gets a kernel from opTable() and
 * becomes a Step that writes its results into new slots. A stack of scopes maps names to operands
 * and rejects a name already visible. A matching stack of frames records, for each slot, the step
 * that reads it last. leaveBlock turns those records into releaseAfter lists or heldSlots. The
 * nested blocks of cond and while_loop are built the same way inside their op and share the
 * program's one slot numbering.
 */
#include "Platform/CoreML/Runtime/ProgramBuilder.hpp"

#include <optional>

#include "Platform/CoreML/Runtime/ConstantCache.hpp"
#include "Platform/CoreML/Runtime/PreparedProgram.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

void ProgramBuilder::build(const Function& function) {
    // The body is frame 0; a frame must exist before newSlot runs, because newSlot records
    // frames_.size() - 1 as the slot's owner.
    enterBlock();
    for (const NamedType& parameter : function.inputs) {
        Operand operand;
        operand.type = parameter.type;
        if (parameter.type.kind == TypeSpec::Kind::State) {
            operand.kind = Operand::Kind::State;
            operand.index = program_.states_.size();
            // Kernels see a state as the tensor type it wraps, not as the state wrapper.
            operand.type = parameter.type.elements.at(0);
            program_.states_.push_back({parameter.name, operand.type});
        } else if (parameter.type.isTensor()) {
            operand.kind = Operand::Kind::Slot;
            operand.index = newSlot();
            program_.inputs_.push_back({parameter.name, parameter.type});
        } else {
            failAt(parameter.location, "input '" + parameter.name + "' of type " + parameter.type.toString() +
                                           " is not supported");
        }
        define(parameter.name, operand, parameter.location);
    }
    // Inputs are slots 0..n-1 in order; states took no slot.
    for (const Operation& operation : function.body.operations) addOperation(operation);
    // leaveBlock fills body_.outputs, which the loop below reads by index, so outputs_ lines up
    // with function.body.outputs.
    leaveBlock(function.body, program_.body_);
    for (std::size_t k = 0; k < function.body.outputs.size(); ++k) {
        program_.outputs_.push_back({function.body.outputs[k], program_.body_.outputs[k].type});
    }
}

// Never returns; lookup relies on that, since it has no return after its call to failAt.
void ProgramBuilder::failAt(SourceLocation location, const std::string& message) {
    throw RuntimeError("line " + std::to_string(location.line) + ": " + message);
}

void ProgramBuilder::enterBlock() {
    scopes_.emplace_back();
    frames_.emplace_back();
}

void ProgramBuilder::leaveBlock(const Block& block, PreparedBlock& prepared) {
    for (const std::string& name : block.outputs) {
        const Operand operand = lookup(name, block.location);
        if (operand.kind == Operand::Kind::State) failAt(block.location, "output '" + name + "' is a state");
        prepared.outputs.push_back(operand);
        if (operand.kind != Operand::Kind::Slot) continue;
        // An output defined in this frame is marked never-released so that its slot is still set
        // when the block's caller reads it. An output from an enclosing frame instead counts as
        // read by the op that owns this block.
        if (slotFrames_[operand.index] == frames_.size() - 1) {
            frames_.back().lastUse[operand.index] = kNeverRelease;
        } else {
            noteUse(operand);  // read by the enclosing op once the block has run
        }
    }
    Frame& frame = frames_.back();
    // A slot with no recorded use (an input that no step reads) or one marked never-released goes
    // to heldSlots. Otherwise it is released after its last reader: a slot last read by step 2
    // goes into steps[2].releaseAfter.
    for (std::size_t slot : frame.slots) {
        const auto found = frame.lastUse.find(slot);
        if (found == frame.lastUse.end() || found->second == kNeverRelease) {
            prepared.heldSlots.push_back(slot);
        } else {
            frame.steps[found->second].releaseAfter.push_back(slot);
        }
    }
    // The steps are moved out only after their releaseAfter lists are complete.
    prepared.steps = std::move(frame.steps);
    frames_.pop_back();
    scopes_.pop_back();
}

// Block inputs get new slots in this nested frame, to be set at run time through bindBlockInput.
// Their numbers come from the program-wide counter, so they never clash with outer slots.
std::shared_ptr<const PreparedBlock> ProgramBuilder::buildNested(const Block& block) {
    enterBlock();
    auto prepared = std::make_shared<PreparedBlock>();
    for (const NamedType& input : block.inputs) {
        if (!input.type.isTensor()) {
            failAt(input.location, "block input '" + input.name + "' of type " + input.type.toString() +
                                       " is not supported");
        }
        Operand operand;
        operand.kind = Operand::Kind::Slot;
        operand.index = newSlot();
        operand.type = input.type;
        prepared->inputSlots.push_back(operand.index);
        prepared->inputs.push_back(input);
        define(input.name, operand, input.location);
    }
    for (const Operation& operation : block.operations) addOperation(operation);
    leaveBlock(block, *prepared);
    return prepared;
}

std::size_t ProgramBuilder::newSlot() {
    // Slot numbers are unique across all frames; the final count sets the size of every workspace.
    const std::size_t slot = program_.slotCount_++;
    // The owning frame is stored so that noteUse can find the right lastUse map when a nested
    // block reads an outer slot.
    slotFrames_.push_back(frames_.size() - 1);
    frames_.back().slots.push_back(slot);
    return slot;
}

void ProgramBuilder::define(const std::string& name, const Operand& operand, SourceLocation location) {
    // Every enclosing scope is checked, not just the innermost, so a nested block cannot reuse the
    // name of an outer value.
    for (const auto& scope : scopes_) {
        if (scope.count(name) != 0) failAt(location, "'" + name + "' is defined twice");
    }
    scopes_.back().emplace(name, operand);
}

Operand ProgramBuilder::lookup(const std::string& name, SourceLocation location) const {
    // Enclosing scopes are searched too, which is how a nested block reads the values of outer
    // blocks directly.
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
        const auto found = scope->find(name);
        if (found != scope->end()) return found->second;
    }
    failAt(location, "unknown variable '" + name + "'");
}

Operand ProgramBuilder::addConstant(const Literal& literal, const std::string& where) {
    return newConstant(decoder_.literal(literal, where), literal.type);
}

Operand ProgramBuilder::newConstant(ConstantValue value, const TypeSpec& type) {
    Operand operand;
    operand.kind = Operand::Kind::Constant;
    operand.index = program_.constants_.size();
    operand.type = type;
    program_.constants_.push_back(std::move(value));
    return operand;
}

Operand ProgramBuilder::resolve(const Binding& binding, const std::string& where) {
    // Each literal argument becomes a new unnamed constant; identical literals are not merged.
    if (binding.isLiteral()) return addConstant(*binding.literal, where);
    return lookup(binding.name, binding.location);
}

void ProgramBuilder::noteUse(const Operand& operand) {
    // Constants and states are never released, so their uses are not tracked.
    if (operand.kind != Operand::Kind::Slot) return;
    Frame& frame = frames_[slotFrames_[operand.index]];
    std::size_t& last = frame.lastUse[operand.index];
    // The use is recorded in the slot's own frame. A read from inside a nested block therefore
    // records the index that the enclosing op's step is about to take. A never-released mark is
    // never overwritten.
    if (last != kNeverRelease) last = frame.steps.size();
}

void ProgramBuilder::addOperation(const Operation& operation) {
    const std::string where = opLabel(operation);
    // A const becomes a named constant with the declared type. Its dtype is checked, and for
    // non-string values a fully known declared shape is also checked against the decoded literal.
    if (operation.type == "const") {
        const Binding* value = operation.attribute("val");
        if (!value || !value->isLiteral()) throw RuntimeError(where + ": a const needs a literal 'val'");
        if (operation.results.size() != 1) throw RuntimeError(where + ": a const has exactly one result");
        const NamedType& result = operation.results[0];
        if (result.type.isTensor() && value->literal->type.isTensor() &&
            result.type.dtype != value->literal->type.dtype) {
            throw RuntimeError(where + ": declared " + result.type.toString() + " but the value is " +
                               value->literal->type.toString());
        }
        Operand operand = addConstant(*value->literal, where);
        // String constants have no tensor whose shape could be compared.
        if (!operand.type.isTensor() || operand.type.dtype != DataType::String) {
            const Tensor& tensor = program_.constants_[operand.index].tensor;
            if (result.type.isTensor() && !result.type.hasUnknownDims() &&
                knownShape(result.type, where) != tensor.shape()) {
                throw RuntimeError(where + ": declared " + result.type.toString() + " but the value has shape " +
                                   shapeString(tensor.shape()));
            }
        }
        operand.type = result.type;
        define(result.name, operand, result.location);
        return;
    }
    // Decompression ops are evaluated here at load, so they never become steps.
    if (constexprTable().count(operation.type) != 0) {
        addConstexpr(operation, where);
        return;
    }
    const auto found = opTable().find(operation.type);
    // Only control flow takes nested blocks; anything else that carries them is not understood.
    const bool takesBlocks = operation.type == "cond" || operation.type == "while_loop";
    if (found == opTable().end() || (!operation.blocks.empty() && !takesBlocks)) {
        throw RuntimeError("unsupported operation '" + operation.type + "' at line " +
                           std::to_string(operation.location.line));
    }
    std::map<std::string, Operand> inputs;
    std::map<std::string, std::vector<Operand>> tuples;
    // All inputs are resolved and their uses recorded before the results are defined, so an op
    // cannot read its own result.
    for (const auto& [name, argument] : operation.inputs) {
        if (inputs.count(name) || tuples.count(name)) throw RuntimeError(where + ": input '" + name + "' given twice");
        if (argument.isTuple) {
            std::vector<Operand> operands;
            for (const Binding& binding : argument.values) operands.push_back(resolve(binding, where));
            for (const Operand& operand : operands) noteUse(operand);
            tuples.emplace(name, std::move(operands));
        } else {
            const Operand operand = resolve(argument.values.at(0), where);
            noteUse(operand);
            inputs.emplace(name, operand);
        }
    }
    // Quantized weights stay quantized only for the products that read them as stored, and for a gather
    // from a table (which widens the rows it picks, or asks for the dense table when it gathers otherwise).
    const bool linear = operation.type == "linear" || operation.type == "conv";
    const bool recurrent = operation.type == "lstm" || operation.type == "gru" || operation.type == "rnn";
    const auto keptStored = [&](const std::string& name) {
        return (linear && name == "weight") || (operation.type == "gather" && name == "x") ||
               (recurrent && (name == "weight_ih" || name == "weight_hh" || name == "weight_ih_back" ||
                              name == "weight_hh_back"));
    };
    // Quantized constants read any other way are widened now, so the kernels built below can call
    // constant() on them. Constants inside tuples are always widened.
    for (const auto& [name, operand] : inputs) {
        if (operand.kind == Operand::Kind::Constant && !keptStored(name)) {
            materialize(program_.constants_[operand.index]);
        }
    }
    for (const auto& [name, operands] : tuples) {
        for (const Operand& operand : operands) {
            if (operand.kind == Operand::Kind::Constant) materialize(program_.constants_[operand.index]);
        }
    }
    std::vector<std::shared_ptr<const PreparedBlock>> blocks;
    // Nested blocks are built before this op's step is pushed, so the enclosing frame's
    // steps.size() is still this step's future index; noteUse and leaveBlock rely on that.
    for (const Block& block : operation.blocks) blocks.push_back(buildNested(block));
    Step step;
    step.opType = operation.type;
    step.line = operation.location.line;
    step.outputTypes = operation.results;
    OpContext context(operation, std::move(inputs), std::move(tuples), program_.constants_, std::move(blocks));
    // The preparer runs once, here at load; it may read constant parameters or fail, and the
    // kernel it returns is what runs in each prediction.
    step.kernel = found->second(context);
    for (const NamedType& result : operation.results) {
        if (!result.type.isTensor()) {
            throw RuntimeError(where + ": result '" + result.name + "' of type " + result.type.toString() +
                               " is not supported");
        }
        Operand operand;
        operand.kind = Operand::Kind::Slot;
        operand.index = newSlot();
        operand.type = result.type;
        step.outputSlots.push_back(operand.index);
        define(result.name, operand, result.location);
        // A result's last use starts at its own step, so a result that nothing reads is released
        // right after the step that makes it.
        frames_.back().lastUse[operand.index] = frames_.back().steps.size();
    }
    frames_.back().steps.push_back(std::move(step));
}

void ProgramBuilder::defineConstant(const NamedType& result, ConstantValue value) {
    define(result.name, newConstant(std::move(value), result.type), result.location);
}

// Keeps an 8-bit affine or blockwise-dequantized blob as QuantizedWeights rather than decoding it.
// It returns false when the op does not fit that form, and addConstexpr then evaluates it the
// generic way.
bool ProgramBuilder::addQuantized(const Operation& operation, const std::string& where) {
    const bool blockwise = operation.type == "constexpr_blockwise_shift_scale";
    if ((!blockwise && operation.type != "constexpr_affine_dequantize") || operation.results.size() != 1) {
        return false;
    }
    const NamedType& result = operation.results[0];
    const bool floatResult = result.type.dtype == DataType::Float32 || result.type.dtype == DataType::Float16;
    if (!result.type.isTensor() || !floatResult) return false;
    const auto binding = [&](const std::string& name) -> const Binding* {
        const Argument* argument = operation.input(name);
        if (argument) return !argument->isTuple && argument->values.size() == 1 ? &argument->values[0] : nullptr;
        return operation.attribute(name);
    };
    const Binding* data = binding(blockwise ? "data" : "quantized_data");
    // The data must be an int8 or uint8 blob literal with at least two dims and at least one row,
    // and its shape must match any fully known declared shape.
    if (!data || !data->isLiteral() || data->literal->kind != Literal::Kind::Blob) return false;
    const Literal& literal = *data->literal;
    if (literal.type.dtype != DataType::Int8 && literal.type.dtype != DataType::UInt8) return false;
    const Shape shape = knownShape(literal.type, where);
    if (shape.size() < 2 || shape[0] == 0) return false;
    if (!result.type.hasUnknownDims() && knownShape(result.type, where) != shape) return false;
    // Scales and offsets: one per row (blockwise ones shaped [rows, 1, …]), or one for all.
    std::string key = "quantized " + operation.type;
    const auto rowValues = [&](const std::string& name, float fallback) -> std::optional<std::vector<float>> {
        const Binding* parameter = binding(name);
        // An absent parameter gives one fallback value per row; for data of shape [4, 16] with no
        // offset, this gives {0, 0, 0, 0}.
        if (!parameter) return std::vector<float>(static_cast<std::size_t>(shape[0]), fallback);
        const Operand operand = resolve(*parameter, where);
        if (operand.kind != Operand::Kind::Constant || program_.constants_[operand.index].isString) {
            return std::nullopt;
        }
        const Tensor& values = program_.constants_[operand.index].tensor;
        if (blockwise) {
            // A blockwise parameter needs the data's rank, its row count as dim 0 and one value
            // per row; data [4, 16] takes a scale shaped [4, 1].
            if (values.rank() != shape.size() || values.dim(0) != shape[0] || values.count() != shape[0]) {
                return std::nullopt;
            }
        } else if (values.count() != 1 && values.count() != shape[0]) {
            return std::nullopt;
        }
        const std::string valueKey = constantKey(program_.constants_[operand.index]);
        // Each parameter's own key is added to the shared key. If any part has no key, the key
        // becomes empty and stays empty, so the weights are not shared.
        key = valueKey.empty() || key.empty() ? std::string() : key + " " + name + "=" + valueKey;
        std::vector<float> floats = values.toFloats();
        // A single value is repeated for every row: {0.5} over 4 rows becomes {0.5, 0.5, 0.5,
        // 0.5}.
        if (floats.size() == 1) floats.assign(static_cast<std::size_t>(shape[0]), floats[0]);
        return floats;
    };
    // Affine scales must run along the rows: axis 0, however it is written.
    if (!blockwise) {
        const Binding* axis = binding("axis");
        if (axis) {
            const Operand operand = resolve(*axis, where);
            if (operand.kind != Operand::Kind::Constant) return false;
            const std::int64_t value = program_.constants_[operand.index].tensor.intAt(0);
            // Only axis 0 is accepted, written either way: for rank-2 data, 0 or -2.
            if (value != 0 && value != -static_cast<std::int64_t>(shape.size())) return false;
        }
    }
    const auto scales = rowValues("scale", 1.0f);
    const auto offsets = rowValues(blockwise ? "offset" : "zero_point", 0.0f);
    // The offsets may fall back to zero, but an absent scale sends the op down the generic path.
    if (!scales || !offsets || !binding("scale")) return false;
    try {
        defineConstant(result, decoder_.quantizedWeights(literal, shape, *scales, *offsets, result.type, key));
    } catch (const RuntimeError& error) {
        throw RuntimeError(where + ": " + error.what());
    }
    return true;
}

// Generic path: every input and every attribute except "name" must be a constant. The op is
// evaluated through constexprTable, and each result is looked up in ConstantCache under a key
// built from the keys of its inputs.
void ProgramBuilder::addConstexpr(const Operation& operation, const std::string& where) {
    if (addQuantized(operation, where)) return;
    std::map<std::string, Operand> inputs;
    std::vector<std::size_t> literals;  // written in the op itself: nothing else can read them
    const auto take = [&](const std::string& name, const Binding& binding) {
        const Operand operand = resolve(binding, where);
        if (operand.kind != Operand::Kind::Constant) {
            throw RuntimeError(where + ": input '" + name + "' must be a constant");
        }
        if (!inputs.emplace(name, operand).second) throw RuntimeError(where + ": input '" + name + "' given twice");
        // Literals written in the op are recorded so their tensors can be dropped once the results
        // exist.
        if (binding.isLiteral()) literals.push_back(operand.index);
    };
    for (const auto& [name, argument] : operation.inputs) {
        if (argument.isTuple) throw RuntimeError(where + ": input '" + name + "' must be a single value");
        take(name, argument.values.at(0));
    }
    for (const auto& [name, binding] : operation.attributes) {
        if (name != "name") take(name, binding);
    }
    // Shared like the weights it decompresses when every input can be named.
    std::string key = "constexpr " + operation.type + "(";
    for (const auto& [name, operand] : inputs) {
        const std::string input = constantKey(program_.constants_[operand.index]);
        key = input.empty() || key.empty() ? std::string() : key + name + "=" + input + ", ";
    }
    const OpContext context(operation, std::move(inputs), {}, program_.constants_);
    std::vector<Tensor> values;
    for (std::size_t k = 0; k < operation.results.size(); ++k) {
        const NamedType& result = operation.results[k];
        if (!result.type.isTensor()) throw RuntimeError(where + ": result '" + result.name + "' must be a tensor");
        ConstantValue value;
        if (!key.empty()) value.cacheKey = key + ")#" + std::to_string(k) + " " + result.type.toString();
        // The evaluator runs at most once per op, on the first result the cache does not already
        // hold, and its values serve all later results. No evaluation happens when every result is
        // already cached.
        value.tensor = ConstantCache::shared().obtain(value.cacheKey, [&] {
            if (values.empty()) values = constexprTable().find(operation.type)->second(context);
            return values.at(k).converted(runtimeType(result.type.dtype));
        });
        // The shape is checked after the cache lookup, because a shared value is checked against
        // this op's own declaration too.
        if (!result.type.hasUnknownDims() && knownShape(result.type, where) != value.tensor.shape()) {
            throw RuntimeError(where + ": declared " + result.type.toString() + " but the value has shape " +
                               shapeString(value.tensor.shape()));
        }
        defineConstant(result, std::move(value));
    }
    // The compressed form is not needed once decompressed: a model's weights are held once, not twice.
    for (std::size_t index : literals) program_.constants_[index].tensor = Tensor();
}

}  // namespace sonoscribe::mil
