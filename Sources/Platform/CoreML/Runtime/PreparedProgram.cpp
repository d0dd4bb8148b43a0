#include "Platform/CoreML/Runtime/PreparedProgram.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <set>

#include "Platform/CoreML/Runtime/BufferPool.hpp"
#include "Platform/CoreML/Runtime/ConstantCache.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

namespace {

std::string opLabel(const Operation& operation) {
    return "operation '" + operation.type + "' at line " + std::to_string(operation.location.line);
}

// Runtime element type of a constant: integers widen or narrow to int32 and fp64 to fp32, as the
// converter does for runtime tensors; fp16, fp32 and bool stay as they are.
DataType runtimeType(DataType type) {
    if (type == DataType::Float16 || type == DataType::Float32 || type == DataType::Bool) return type;
    if (type == DataType::Float64 || type == DataType::BFloat16) return DataType::Float32;
    return DataType::Int32;
}

Shape knownShape(const TypeSpec& type, const std::string& where) {
    Shape shape;
    for (std::int64_t dim : type.dims) {
        if (dim < 0) throw RuntimeError(where + ": a constant needs a fully known shape, not " + type.toString());
        shape.push_back(dim);
    }
    return shape;
}

// Unpacks LSB-first sub-byte elements into one byte each.
Tensor unpackSubByte(const WeightFile::Blob& blob, DataType type, const Shape& shape) {
    const unsigned bits = elementBits(type);
    Tensor result = Tensor::allocate(DataType::Int32, shape);
    const auto* bytes = static_cast<const std::uint8_t*>(blob.data);
    auto* target = result.mutableData<std::int32_t>();
    for (std::int64_t i = 0; i < result.count(); ++i) {
        std::uint32_t value = 0;
        for (unsigned b = 0; b < bits; ++b) {
            const std::uint64_t bit = static_cast<std::uint64_t>(i) * bits + b;
            value |= static_cast<std::uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
        }
        if (type == DataType::Int4 && (value & 0x8u)) {
            target[i] = static_cast<std::int32_t>(value) - 16;
        } else {
            target[i] = static_cast<std::int32_t>(value);
        }
    }
    return result;
}

Tensor blobTensor(const WeightFile::Blob& blob, DataType type, const Shape& shape,
                  const std::shared_ptr<const WeightFile>& file) {
    if (elementSize(type) == 0) return unpackSubByte(blob, type, shape);
    const DataType target = runtimeType(type);
    const std::size_t size = elementSize(type);
    const bool aligned = reinterpret_cast<std::uintptr_t>(blob.data) % size == 0;
    if (target == type && aligned) return Tensor::view(type, shape, file, blob.data);
    // Copy into aligned storage of the stored type, then widen or narrow to the runtime type.
    Tensor stored = Tensor::allocate(type, shape);
    std::memcpy(stored.mutableRawData(), blob.data, stored.byteSize());
    return stored.converted(target);
}

// What names a constant's value in a cache key: its own key, or for a small inline value the value itself.
std::string constantKey(const ConstantValue& value) {
    constexpr std::size_t kMostInlineBytes = 1024;
    if (!value.cacheKey.empty()) return value.cacheKey;
    if (value.isString) {
        std::string text = "strings[";
        for (const std::string& each : value.strings) text += std::to_string(each.size()) + ":" + each;
        return text + "]";
    }
    if (value.tensor.byteSize() > kMostInlineBytes) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = std::string(dataTypeName(value.tensor.dtype())) + shapeString(value.tensor.shape()) + ":";
    const auto* bytes = static_cast<const unsigned char*>(value.tensor.rawData());
    for (std::size_t i = 0; i < value.tensor.byteSize(); ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

class ProgramBuilder {
public:
    ProgramBuilder(const ModelBundle& bundle, PreparedProgram& program) : bundle_(bundle), program_(program) {}

    void build(const Function& function) {
        enterBlock();
        for (const NamedType& parameter : function.inputs) {
            Operand operand;
            operand.type = parameter.type;
            if (parameter.type.kind == TypeSpec::Kind::State) {
                operand.kind = Operand::Kind::State;
                operand.index = program_.states_.size();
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
        leaveBlock(function.body, program_.body_);
        for (std::size_t k = 0; k < function.body.outputs.size(); ++k) {
            program_.outputs_.push_back({function.body.outputs[k], program_.body_.outputs[k].type});
        }
    }

private:
    static constexpr std::size_t kNeverRelease = static_cast<std::size_t>(-1);

    // The steps of the block being prepared, and for each of its slots the step that reads it last.
    struct Frame {
        std::vector<Step> steps;
        std::map<std::size_t, std::size_t> lastUse;
        std::vector<std::size_t> slots;
    };

    [[noreturn]] static void failAt(SourceLocation location, const std::string& message) {
        throw RuntimeError("line " + std::to_string(location.line) + ": " + message);
    }

    void enterBlock() {
        scopes_.emplace_back();
        frames_.emplace_back();
    }

    // Resolves the block's outputs, decides when its values are released and closes its scope.
    void leaveBlock(const Block& block, PreparedBlock& prepared) {
        for (const std::string& name : block.outputs) {
            const Operand operand = lookup(name, block.location);
            if (operand.kind == Operand::Kind::State) failAt(block.location, "output '" + name + "' is a state");
            prepared.outputs.push_back(operand);
            if (operand.kind != Operand::Kind::Slot) continue;
            if (slotFrames_[operand.index] == frames_.size() - 1) {
                frames_.back().lastUse[operand.index] = kNeverRelease;
            } else {
                noteUse(operand);  // read by the enclosing op once the block has run
            }
        }
        Frame& frame = frames_.back();
        for (std::size_t slot : frame.slots) {
            const auto found = frame.lastUse.find(slot);
            if (found == frame.lastUse.end() || found->second == kNeverRelease) {
                prepared.heldSlots.push_back(slot);
            } else {
                frame.steps[found->second].releaseAfter.push_back(slot);
            }
        }
        prepared.steps = std::move(frame.steps);
        frames_.pop_back();
        scopes_.pop_back();
    }

    // A nested block sees every name of the enclosing scopes; its own names end with it.
    std::shared_ptr<const PreparedBlock> buildNested(const Block& block) {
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

    std::size_t newSlot() {
        const std::size_t slot = program_.slotCount_++;
        slotFrames_.push_back(frames_.size() - 1);
        frames_.back().slots.push_back(slot);
        return slot;
    }

    void define(const std::string& name, const Operand& operand, SourceLocation location) {
        for (const auto& scope : scopes_) {
            if (scope.count(name) != 0) failAt(location, "'" + name + "' is defined twice");
        }
        scopes_.back().emplace(name, operand);
    }

    Operand lookup(const std::string& name, SourceLocation location) const {
        for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
            const auto found = scope->find(name);
            if (found != scope->end()) return found->second;
        }
        failAt(location, "unknown variable '" + name + "'");
    }

    Operand addConstant(const Literal& literal, const std::string& where) {
        ConstantValue value;
        if (literal.kind == Literal::Kind::Dict || !literal.type.isTensor()) {
            throw RuntimeError(where + ": unsupported constant of type " + literal.type.toString());
        }
        if (literal.type.dtype == DataType::String) {
            value.isString = true;
            value.strings = literal.strings;
        } else if (literal.kind == Literal::Kind::Blob) {
            const Shape shape = knownShape(literal.type, where);
            try {
                const std::shared_ptr<const WeightFile> file = bundle_.weightFile(literal.blobPath);
                const WeightFile::Blob blob =
                    file->blob(literal.blobOffset, literal.type.dtype, static_cast<std::uint64_t>(elementCount(shape)));
                if (!file->identity().empty()) {
                    value.cacheKey = "blob " + file->identity() + "@" + std::to_string(literal.blobOffset) + " " +
                                     literal.type.toString();
                }
                value.tensor = ConstantCache::shared().obtain(
                    value.cacheKey, [&] { return blobTensor(blob, literal.type.dtype, shape, file); });
            } catch (const RuntimeError& error) {
                throw RuntimeError(where + ": " + error.what());
            }
        } else {
            Shape shape;
            if (literal.type.hasUnknownDims()) {
                shape = {static_cast<std::int64_t>(literal.numbers.size())};
                if (literal.type.dims.size() != 1) {
                    throw RuntimeError(where + ": a constant needs a fully known shape, not " + literal.type.toString());
                }
            } else {
                shape = knownShape(literal.type, where);
            }
            Tensor tensor = Tensor::allocate(runtimeType(literal.type.dtype), shape);
            Tensor doubles = Tensor::allocate(DataType::Float64, shape);
            if (!literal.numbers.empty()) {
                std::memcpy(doubles.mutableRawData(), literal.numbers.data(), literal.numbers.size() * sizeof(double));
            }
            value.tensor = doubles.converted(tensor.dtype());
        }
        Operand operand;
        operand.kind = Operand::Kind::Constant;
        operand.index = program_.constants_.size();
        operand.type = literal.type;
        program_.constants_.push_back(std::move(value));
        return operand;
    }

    Operand resolve(const Binding& binding, const std::string& where) {
        if (binding.isLiteral()) return addConstant(*binding.literal, where);
        return lookup(binding.name, binding.location);
    }

    // A value read from inside a nested block lives until the op that owns the block has run: the step
    // being prepared at the level where the value was defined.
    void noteUse(const Operand& operand) {
        if (operand.kind != Operand::Kind::Slot) return;
        Frame& frame = frames_[slotFrames_[operand.index]];
        std::size_t& last = frame.lastUse[operand.index];
        if (last != kNeverRelease) last = frame.steps.size();
    }

    void addOperation(const Operation& operation) {
        const std::string where = opLabel(operation);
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
        // Quantized weights stay quantized only for the products that read them as stored.
        const bool linear = operation.type == "linear" || operation.type == "conv";
        const bool recurrent = operation.type == "lstm" || operation.type == "gru" || operation.type == "rnn";
        const auto keptStored = [&](const std::string& name) {
            return (linear && name == "weight") ||
                   (recurrent && (name == "weight_ih" || name == "weight_hh" || name == "weight_ih_back" ||
                                  name == "weight_hh_back"));
        };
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
        for (const Block& block : operation.blocks) blocks.push_back(buildNested(block));
        Step step;
        step.opType = operation.type;
        step.line = operation.location.line;
        step.outputTypes = operation.results;
        OpContext context(operation, std::move(inputs), std::move(tuples), program_.constants_, std::move(blocks));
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
            frames_.back().lastUse[operand.index] = frames_.back().steps.size();
        }
        frames_.back().steps.push_back(std::move(step));
    }

    // An op's result that is a constant.
    void defineConstant(const NamedType& result, ConstantValue value) {
        Operand operand;
        operand.kind = Operand::Kind::Constant;
        operand.index = program_.constants_.size();
        operand.type = result.type;
        program_.constants_.push_back(std::move(value));
        define(result.name, operand, result.location);
    }

    // 8-bit weights with one scale (and offset) per row of the first dim are kept as stored: see QuantizedWeights.
    // False when the op is not of that form; it is then decompressed as usual.
    bool addQuantized(const Operation& operation, const std::string& where) {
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
        if (!data || !data->isLiteral() || data->literal->kind != Literal::Kind::Blob) return false;
        const Literal& literal = *data->literal;
        if (literal.type.dtype != DataType::Int8 && literal.type.dtype != DataType::UInt8) return false;
        const Shape shape = knownShape(literal.type, where);
        if (shape.size() < 2 || shape[0] == 0) return false;
        if (!result.type.hasUnknownDims() && knownShape(result.type, where) != shape) return false;
        // Scales and offsets: one per row, or one for all.
        std::string key = "quantized " + operation.type;
        const auto rowValues = [&](const std::string& name, float fallback) -> std::optional<std::vector<float>> {
            const Binding* parameter = binding(name);
            if (!parameter) return std::vector<float>(static_cast<std::size_t>(shape[0]), fallback);
            const Operand operand = resolve(*parameter, where);
            if (operand.kind != Operand::Kind::Constant || program_.constants_[operand.index].isString) {
                return std::nullopt;
            }
            const Tensor& values = program_.constants_[operand.index].tensor;
            if (blockwise) {
                if (values.rank() != shape.size() || values.dim(0) != shape[0] || values.count() != shape[0]) {
                    return std::nullopt;
                }
            } else if (values.count() != 1 && values.count() != shape[0]) {
                return std::nullopt;
            }
            const std::string valueKey = constantKey(program_.constants_[operand.index]);
            key = valueKey.empty() || key.empty() ? std::string() : key + " " + name + "=" + valueKey;
            std::vector<float> floats = values.toFloats();
            if (floats.size() == 1) floats.assign(static_cast<std::size_t>(shape[0]), floats[0]);
            return floats;
        };
        if (!blockwise) {
            const Binding* axis = binding("axis");
            if (axis) {
                const Operand operand = resolve(*axis, where);
                if (operand.kind != Operand::Kind::Constant) return false;
                const std::int64_t value = program_.constants_[operand.index].tensor.intAt(0);
                if (value != 0 && value != -static_cast<std::int64_t>(shape.size())) return false;
            }
        }
        const auto scales = rowValues("scale", 1.0f);
        const auto offsets = rowValues(blockwise ? "offset" : "zero_point", 0.0f);
        if (!scales || !offsets || !binding("scale")) return false;
        try {
            const std::shared_ptr<const WeightFile> file = bundle_.weightFile(literal.blobPath);
            const WeightFile::Blob blob =
                file->blob(literal.blobOffset, literal.type.dtype, static_cast<std::uint64_t>(elementCount(shape)));
            ConstantValue value;
            Tensor codes = Tensor::view(literal.type.dtype, shape, file, blob.data);
            value.quantized = std::make_shared<QuantizedWeights>(std::move(codes), *scales, *offsets);
            value.denseType = result.type.dtype;
            if (!file->identity().empty() && !key.empty()) {
                value.cacheKey = key + " blob " + file->identity() + "@" + std::to_string(literal.blobOffset) + " " +
                                 literal.type.toString() + " as " + result.type.toString();
            }
            defineConstant(result, std::move(value));
        } catch (const RuntimeError& error) {
            throw RuntimeError(where + ": " + error.what());
        }
        return true;
    }

    // Decompresses weights once: the op's parameters (attributes in older programs, inputs in newer ones)
    // must all be constants, and its results become constants.
    void addConstexpr(const Operation& operation, const std::string& where) {
        if (addQuantized(operation, where)) return;
        std::map<std::string, Operand> inputs;
        std::vector<std::size_t> literals;  // written in the op itself: nothing else can read them
        const auto take = [&](const std::string& name, const Binding& binding) {
            const Operand operand = resolve(binding, where);
            if (operand.kind != Operand::Kind::Constant) {
                throw RuntimeError(where + ": input '" + name + "' must be a constant");
            }
            if (!inputs.emplace(name, operand).second) throw RuntimeError(where + ": input '" + name + "' given twice");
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
            value.tensor = ConstantCache::shared().obtain(value.cacheKey, [&] {
                if (values.empty()) values = constexprTable().find(operation.type)->second(context);
                return values.at(k).converted(runtimeType(result.type.dtype));
            });
            if (!result.type.hasUnknownDims() && knownShape(result.type, where) != value.tensor.shape()) {
                throw RuntimeError(where + ": declared " + result.type.toString() + " but the value has shape " +
                                   shapeString(value.tensor.shape()));
            }
            defineConstant(result, std::move(value));
        }
        // The compressed form is not needed once decompressed: a model's weights are held once, not twice.
        for (std::size_t index : literals) program_.constants_[index].tensor = Tensor();
    }

    const ModelBundle& bundle_;
    PreparedProgram& program_;
    std::vector<std::map<std::string, Operand>> scopes_;  // innermost last
    std::vector<Frame> frames_;                          // innermost last
    std::vector<std::size_t> slotFrames_;                // per slot: the frame that defines it
};

std::shared_ptr<const PreparedProgram> PreparedProgram::prepare(const ModelBundle& bundle,
                                                                 const std::string& functionName) {
    const std::string bundleName = bundle.folder().filename().string();
    const Function* function = bundle.program().function(functionName);
    if (!function) {
        throw RuntimeError("model bundle " + bundleName + " has no function '" + functionName + "'");
    }
    auto program = std::shared_ptr<PreparedProgram>(new PreparedProgram());
    try {
        ProgramBuilder(bundle, *program).build(*function);
    } catch (const RuntimeError& error) {
        throw RuntimeError("model bundle " + bundleName + ": model.mil " + error.what());
    }
    return program;
}

struct PreparedProgram::Workspace {
    BufferPool buffers;
    std::vector<Tensor> slots;
};

PreparedProgram::~PreparedProgram() = default;

std::unique_ptr<PreparedProgram::Workspace> PreparedProgram::takeWorkspace() const {
    {
        const std::lock_guard lock(workspaceMutex_);
        if (!idleWorkspaces_.empty()) {
            std::unique_ptr<Workspace> workspace = std::move(idleWorkspaces_.back());
            idleWorkspaces_.pop_back();
            return workspace;
        }
    }
    auto workspace = std::make_unique<Workspace>();
    workspace->slots.resize(slotCount_);
    return workspace;
}

void PreparedProgram::giveBack(std::unique_ptr<Workspace> workspace) const {
    // Dropping the slots' tensors hands their buffers back to the workspace's pool.
    for (Tensor& slot : workspace->slots) slot = Tensor();
    const std::lock_guard lock(workspaceMutex_);
    idleWorkspaces_.push_back(std::move(workspace));
}

std::vector<Tensor> PreparedProgram::run(std::vector<Tensor> inputs, StateAccess* states) const {
    if (inputs.size() != inputs_.size()) throw RuntimeError("wrong number of inputs");
    struct Lease {
        const PreparedProgram& program;
        std::unique_ptr<Workspace> workspace;
        ~Lease() { program.giveBack(std::move(workspace)); }
    } lease{*this, takeWorkspace()};
    const BufferPool::Scope scope(lease.workspace->buffers);
    std::vector<Tensor>& slots = lease.workspace->slots;
    for (std::size_t i = 0; i < inputs.size(); ++i) slots[i] = std::move(inputs[i]);
    RunContext context(slots, constants_, states);
    return context.run(body_);
}

// --- RunContext ------------------------------------------------------------------------------------

const Tensor& RunContext::in(const Operand& operand) const {
    if (operand.kind == Operand::Kind::Constant) return constants_[operand.index].tensor;
    if (operand.kind == Operand::Kind::Slot) return slots_[operand.index];
    throw RuntimeError("a state can only be read with read_state");
}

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

std::vector<Tensor> RunContext::run(const PreparedBlock& block) {
    const std::vector<std::size_t>* enclosingSlots = outputSlots;
    const std::vector<NamedType>* enclosingTypes = outputTypes;
    for (const Step& step : block.steps) {
        outputSlots = &step.outputSlots;
        outputTypes = &step.outputTypes;
        try {
            step.kernel(*this);
        } catch (const RuntimeError& error) {
            throw RuntimeError("operation '" + step.opType + "' at line " + std::to_string(step.line) + ": " +
                               error.what());
        }
        for (std::size_t slot : step.outputSlots) {
            if (!slots_[slot].valid()) {
                throw RuntimeError("operation '" + step.opType + "' at line " + std::to_string(step.line) +
                                   " produced no value");
            }
        }
        for (std::size_t slot : step.releaseAfter) slots_[slot] = Tensor();
    }
    outputSlots = enclosingSlots;
    outputTypes = enclosingTypes;
    std::vector<Tensor> outputs;
    outputs.reserve(block.outputs.size());
    for (const Operand& operand : block.outputs) outputs.push_back(in(operand));
    for (std::size_t slot : block.heldSlots) slots_[slot] = Tensor();
    return outputs;
}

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

StateAccess& RunContext::states() const {
    if (!states_) throw RuntimeError("the model is stateful: predict with a state");
    return *states_;
}

// --- OpContext -------------------------------------------------------------------------------------

void OpContext::fail(const std::string& message) const {
    throw RuntimeError(opLabel(operation_) + ": " + message);
}

Operand OpContext::input(const std::string& name) const {
    const auto found = inputs_.find(name);
    if (found == inputs_.end()) {
        if (tuples_.count(name)) fail("input '" + name + "' must be a single value, not a tuple");
        fail("missing input '" + name + "'");
    }
    return found->second;
}

Operand OpContext::optionalInput(const std::string& name) const {
    const auto found = inputs_.find(name);
    if (found == inputs_.end()) {
        if (tuples_.count(name)) fail("input '" + name + "' must be a single value, not a tuple");
        return {};
    }
    return found->second;
}

std::vector<Operand> OpContext::tupleInput(const std::string& name) const {
    const auto found = tuples_.find(name);
    if (found != tuples_.end()) return found->second;
    const auto single = inputs_.find(name);
    if (single != inputs_.end()) return {single->second};
    fail("missing input '" + name + "'");
}

const Tensor& OpContext::constant(const Operand& operand) const {
    if (operand.kind != Operand::Kind::Constant) fail("expected a constant input");
    const ConstantValue& value = constants_[operand.index];
    if (value.isString) fail("expected a numeric constant, found a string");
    materialize(value);
    return value.tensor;
}

std::shared_ptr<const QuantizedWeights> OpContext::quantizedConstant(const Operand& operand) const {
    if (operand.kind != Operand::Kind::Constant) return nullptr;
    return constants_[operand.index].quantized;
}

void materialize(const ConstantValue& value) {
    if (value.tensor.valid() || !value.quantized) return;
    value.tensor = ConstantCache::shared().obtain(value.cacheKey,
                                                  [&value] { return value.quantized->dense(value.denseType); });
}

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

const Tensor* OpContext::constTensor(const std::string& name) const {
    const Operand operand = optionalInput(name);
    if (!operand) return nullptr;
    if (operand.kind != Operand::Kind::Constant) fail("input '" + name + "' must be a constant");
    const ConstantValue& value = constants_[operand.index];
    if (value.isString) fail("input '" + name + "' must be numeric, not a string");
    return &value.tensor;
}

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

float OpContext::floatParam(const std::string& name, std::optional<float> fallback) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) {
        if (!fallback) fail("missing input '" + name + "'");
        return *fallback;
    }
    if (tensor->count() != 1) fail("input '" + name + "' must be a single value");
    return static_cast<float>(tensor->valueAt(0));
}

std::vector<float> OpContext::floatsParam(const std::string& name) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) fail("missing input '" + name + "'");
    return tensor->toFloats();
}

bool OpContext::boolParam(const std::string& name, std::optional<bool> fallback) const {
    const Tensor* tensor = constTensor(name);
    if (!tensor) {
        if (!fallback) fail("missing input '" + name + "'");
        return *fallback;
    }
    if (tensor->count() != 1) fail("input '" + name + "' must be a single value");
    return tensor->valueAt(0) != 0.0;
}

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

void OpContext::expectOutputs(std::size_t count) const {
    if (operation_.results.size() != count) {
        fail("expected " + std::to_string(count) + " result(s), found " + std::to_string(operation_.results.size()));
    }
}

// --- Table -----------------------------------------------------------------------------------------

namespace {

Kernel prepareIdentity(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    return [x](RunContext& run) { run.setOutput(0, run.in(x)); };
}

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

const OpTable& opTable() {
    static const OpTable table = makeTable();
    return table;
}

}  // namespace sonoscribe::mil
