/*
 * Loads one function of a compiled program bundle and checks each program input, output and state
 * against the bundle's metadata.json, building the model description plus the per-feature records
 * that predictions reuse. A prediction reads each input array through its strides into a tensor of
 * the program's declared element type. It then checks the caller's state buffers and runs the
 * shared prepared program. Finally it copies each result into a caller-supplied output backing or
 * into a new array. StateBuffers lets the program read copies of state arrays and write back into
 * them through their strides. Interpreter errors and allocation failures are rethrown as
 * MLModelError naming the bundle folder.
 */
#include "Platform/CoreML/Runtime/ProgramModel.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe {

namespace {

using mil::DataType;
using mil::Tensor;

std::string shapeText(const std::vector<std::int64_t>& shape) { return mil::shapeString(shape); }

// Maps each of the four array element types to the tensor type of the same width; the return after
// the switch is reached only for a value outside those four enumerators.
DataType tensorType(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return DataType::Float16;
    case MLMultiArrayDataType::float32: return DataType::Float32;
    case MLMultiArrayDataType::float64: return DataType::Float64;
    case MLMultiArrayDataType::int32: return DataType::Int32;
    }
    return DataType::Float32;
}

// Element type names as metadata.json spells them, with "Double" for 64-bit floats; any other name
// gives nullopt, which load turns into a refusal.
std::optional<MLMultiArrayDataType> arrayType(const std::string& metadataName) {
    if (metadataName == "Float16") return MLMultiArrayDataType::float16;
    if (metadataName == "Float32") return MLMultiArrayDataType::float32;
    if (metadataName == "Double") return MLMultiArrayDataType::float64;
    if (metadataName == "Int32") return MLMultiArrayDataType::int32;
    return std::nullopt;
}

// Used for outputs and states that metadata does not describe: float types keep their width, while
// Int32, Bool and the 8- and 16-bit integer types all become Int32 arrays; any other type gives
// nullopt and load refuses the feature.
std::optional<MLMultiArrayDataType> arrayType(DataType type) {
    switch (type) {
    case DataType::Float16: return MLMultiArrayDataType::float16;
    case DataType::Float32: return MLMultiArrayDataType::float32;
    case DataType::Float64: return MLMultiArrayDataType::float64;
    case DataType::Int32:
    case DataType::Bool:
    case DataType::Int8:
    case DataType::UInt8:
    case DataType::Int16:
    case DataType::UInt16: return MLMultiArrayDataType::int32;
    default: return std::nullopt;
    }
}

// The metadata.json spelling of an array type, used only to build error messages.
std::string typeName(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return "Float16";
    case MLMultiArrayDataType::float32: return "Float32";
    case MLMultiArrayDataType::float64: return "Double";
    case MLMultiArrayDataType::int32: return "Int32";
    }
    return "unknown";
}

// The array's elements, read through its strides, as a dense tensor of its own element type.
Tensor readArray(const std::shared_ptr<MLMultiArray>& array) {
    // A contiguous array is handed to Tensor::view with its own data pointer instead of being
    // gathered element by element.
    const DataType type = tensorType(array->dataType());
    if (array->isContiguous()) {
        return Tensor::view(type, array->shape(), array, array->dataPointer());
    }
    // Strided case: forEachRow gives the element offset at which each innermost row starts, and
    // element i of that row sits at offset + i * rowStride elements. For example, with a row
    // starting at element 6, rowStride 2 and 4-byte elements, i = 1 is read from byte (6 + 2) * 4
    // = 32, while target simply advances densely.
    Tensor tensor = Tensor::allocate(type, array->shape());
    const std::size_t size = elementSize(array->dataType());
    const std::int64_t rowLength = array->shape().back();
    const std::int64_t rowStride = array->strides().back();
    const auto* source = static_cast<const std::byte*>(array->dataPointer());
    auto* target = static_cast<std::byte*>(tensor.mutableRawData());
    array->forEachRow([&](std::size_t offset) {
        for (std::int64_t i = 0; i < rowLength; ++i, target += size) {
            std::memcpy(target, source + (offset + static_cast<std::size_t>(i * rowStride)) * size, size);
        }
    });
    return tensor;
}

// Writes a tensor of the array's shape into the array through its strides, converting element types.
void writeArray(const Tensor& value, MLMultiArray& array) {
    // Converting first makes each source element the same byte width as the array's elements, so
    // the copies below move raw bytes; the value must already have the array's shape.
    const Tensor converted = value.converted(tensorType(array.dataType()));
    const std::size_t size = elementSize(array.dataType());
    // An array of rank 0 gets a row length of 0 and a stride of 1, so the empty shape and strides
    // are never indexed with back().
    const std::int64_t rowLength = array.shape().empty() ? 0 : array.shape().back();
    const std::int64_t rowStride = array.strides().empty() ? 1 : array.strides().back();
    const auto* source = static_cast<const std::byte*>(converted.rawData());
    auto* target = static_cast<std::byte*>(array.dataPointer());
    if (array.isContiguous()) {
        // The contiguous case is one block copy of the whole converted tensor; the size check
        // skips memcpy for empty tensors.
        if (converted.byteSize() > 0) std::memcpy(target, source, converted.byteSize());
        return;
    }
    // Scatter case, the mirror of readArray: source advances densely while each element lands at
    // (offset + i * rowStride) * size bytes into the array.
    array.forEachRow([&](std::size_t offset) {
        for (std::int64_t i = 0; i < rowLength; ++i, source += size) {
            std::memcpy(target + (offset + static_cast<std::size_t>(i * rowStride)) * size, source, size);
        }
    });
}

// Half-open byte ranges intersect when each one starts before the other ends. For example, a
// tensor at bytes [100, 140) and an array at [120, 200) overlap, since 100 < 200 and 120 < 140. An
// empty range on either side never overlaps.
bool overlaps(const Tensor& tensor, const MLMultiArray& array) {
    const auto* begin = static_cast<const std::byte*>(tensor.rawData());
    const auto* arrayBegin = static_cast<const std::byte*>(array.dataPointer());
    return tensor.byteSize() > 0 && array.storageBytes() > 0 && begin < arrayBegin + array.storageBytes() &&
           arrayBegin < begin + tensor.byteSize();
}

// Model outputs of rank 0 are handed out as one-element arrays.
std::vector<std::int64_t> arrayShape(const Tensor& tensor) {
    return tensor.rank() == 0 ? std::vector<std::int64_t>{1} : tensor.shape();
}

// Enumerated shapes take precedence over ranges; with neither, the shape constraint keeps its
// default type and readInput falls back to comparing against the exact shape, if one was given.
MLFeatureDescription describeArray(const mil::FeatureSchema& feature, MLMultiArrayDataType type) {
    MLFeatureDescription description;
    description.name = feature.name;
    description.type = MLFeatureType::multiArray;
    description.isOptional = feature.isOptional;
    MLMultiArrayConstraint constraint;
    constraint.shape = feature.shape;
    constraint.dataType = type;
    if (!feature.enumeratedShapes.empty()) {
        constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
        constraint.shapeConstraint.enumeratedShapes = feature.enumeratedShapes;
    } else if (!feature.shapeRange.empty()) {
        constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
        for (const auto& [lower, upper] : feature.shapeRange) {
            constraint.shapeConstraint.sizeRangeForDimension.push_back({lower, upper});
        }
    }
    description.multiArrayConstraint = constraint;
    return description;
}

// Linear search by name: with duplicate names the first entry wins, and nullptr means the feature
// is not described.
const mil::FeatureSchema* findFeature(const std::vector<mil::FeatureSchema>& features, const std::string& name) {
    for (const mil::FeatureSchema& feature : features) {
        if (feature.name == name) return &feature;
    }
    return nullptr;
}

// Every load-time mismatch is reported as an io error prefixed with the bundle folder's name.
[[noreturn]] void refuse(const std::string& bundle, const std::string& message) {
    throw MLModelError(MLModelError::Code::io, "model bundle " + bundle + ": " + message);
}

// Mutable state buffers of one prediction, read and written through their strides.
class StateBuffers final : public mil::StateAccess {
public:
    explicit StateBuffers(std::vector<std::shared_ptr<MLMultiArray>> buffers) : buffers_(std::move(buffers)) {}

    Tensor read(std::size_t index) override {
        // A copy: the buffer may be overwritten later in the same prediction.
        const Tensor view = readArray(buffers_.at(index));
        // The view from readArray can share the state buffer's memory, so it is copied into a
        // tensor the program owns before a later write_state can change it.
        Tensor copy = Tensor::allocate(view.dtype(), view.shape());
        if (view.byteSize() > 0) std::memcpy(copy.mutableRawData(), view.rawData(), view.byteSize());
        return copy;
    }

    void write(std::size_t index, const Tensor& value) override {
        MLMultiArray& buffer = *buffers_.at(index);
        // The shape must match exactly, with no broadcasting or reshaping; only the element type
        // is converted, by writeArray.
        if (value.shape() != buffer.shape()) {
            throw mil::RuntimeError("write_state of shape " + shapeText(value.shape()) + " into a state of shape " +
                                    shapeText(buffer.shape()));
        }
        writeArray(value, buffer);
    }

private:
    std::vector<std::shared_ptr<MLMultiArray>> buffers_;
};

}  // namespace

// The function name defaults to "main"; interpreter errors while opening or preparing the bundle
// become io MLModelErrors.
std::shared_ptr<ProgramModel> ProgramModel::load(const std::filesystem::path& folder,
                                                 const MLModelConfiguration& configuration) {
    std::shared_ptr<const mil::PreparedProgram> program;
    mil::BundleMetadata metadata;
    std::string name;
    try {
        // The bundle lives only inside this block, so its name and metadata are copied out, and
        // only the prepared program is kept.
        const mil::ModelBundle bundle = mil::ModelBundle::open(folder);
        name = bundle.folder().filename().string();
        metadata = bundle.metadata();
        program = mil::PreparedProgram::prepare(bundle, configuration.functionName.value_or("main"));
    } catch (const mil::RuntimeError& error) {
        throw MLModelError(MLModelError::Code::io, error.what());
    }

    MLModelDescription description;
    std::vector<Input> inputs;
    // Each program input must be described in metadata as a MultiArray with a known element type.
    // When metadata gives a shape, that shape must have the same rank as the program's type; an
    // empty metadata shape skips the rank check.
    for (const auto& parameter : program->inputs()) {
        const mil::FeatureSchema* feature = findFeature(metadata.inputs, parameter.name);
        if (!feature) refuse(name, "input \"" + parameter.name + "\" of the program is not described in metadata.json");
        if (feature->type != "MultiArray") {
            refuse(name, "input \"" + parameter.name + "\" of type " + feature->type + " is not supported");
        }
        const auto type = arrayType(feature->dataType);
        if (!type) refuse(name, "input \"" + parameter.name + "\" has unsupported data type " + feature->dataType);
        if (!feature->shape.empty() && feature->shape.size() != parameter.type.dims.size()) {
            refuse(name, "input \"" + parameter.name + "\" is described with shape " + shapeText(feature->shape) +
                             " but the program takes " + parameter.type.toString());
        }
        Input input{parameter.name, parameter.type, describeArray(*feature, *type)};
        description.inputDescriptionsByName.emplace(parameter.name, input.description);
        inputs.push_back(std::move(input));
    }
    // The reverse check: each metadata input must name an input of the program, so neither side
    // has an input the other lacks.
    for (const mil::FeatureSchema& feature : metadata.inputs) {
        if (!description.inputDescriptionsByName.count(feature.name)) {
            refuse(name, "input \"" + feature.name + "\" of metadata.json is not an input of the program");
        }
    }
    std::vector<Output> outputs;
    // Metadata is optional for outputs. The element type comes from metadata when present,
    // otherwise from the program's type. The fallback schema carries only the name and
    // "MultiArray", so it has no shape constraint. outputs keeps the program's output order, which
    // predict relies on to pair results[i] with outputs_[i].
    for (const auto& result : program->outputs()) {
        const mil::FeatureSchema* feature = findFeature(metadata.outputs, result.name);
        std::optional<MLMultiArrayDataType> type = feature ? arrayType(feature->dataType) : arrayType(result.type.dtype);
        if (!type) refuse(name, "output \"" + result.name + "\" has an unsupported data type");
        mil::FeatureSchema schema = feature ? *feature : mil::FeatureSchema{result.name, "MultiArray"};
        description.outputDescriptionsByName.emplace(result.name, describeArray(schema, *type));
        outputs.push_back({result.name, *type});
    }
    std::vector<StateSlot> states;
    // States need fixed dims because predict compares each buffer's shape with slot.type.dims
    // element by element.
    for (const auto& state : program->states()) {
        const mil::FeatureSchema* feature = findFeature(metadata.states, state.name);
        if (state.type.hasUnknownDims()) refuse(name, "state \"" + state.name + "\" needs a fixed shape");
        const auto type = feature ? arrayType(feature->dataType) : arrayType(state.type.dtype);
        if (!type) refuse(name, "state \"" + state.name + "\" has an unsupported data type");
        MLFeatureDescription stateDescription;
        stateDescription.name = state.name;
        stateDescription.type = MLFeatureType::state;
        stateDescription.stateConstraint = MLStateConstraint{state.type.dims, *type};
        description.stateDescriptionsByName.emplace(state.name, stateDescription);
        states.push_back({state.name, state.type});
    }
    description.metadata.author = metadata.author;
    description.metadata.description = metadata.shortDescription;
    description.metadata.versionString = metadata.version;
    description.metadata.license = metadata.license;
    description.metadata.creatorDefined = metadata.userDefined;
    // The constructor is private, so the model is built with new here rather than with
    // std::make_shared.
    return std::shared_ptr<ProgramModel>(new ProgramModel(std::move(description), configuration, name,
                                                          std::move(program), std::move(inputs), std::move(outputs),
                                                          std::move(states)));
}

ProgramModel::ProgramModel(MLModelDescription description, MLModelConfiguration configuration, std::string bundleName,
                           std::shared_ptr<const mil::PreparedProgram> program, std::vector<Input> inputs,
                           std::vector<Output> outputs, std::vector<StateSlot> states)
    : MLModel(std::move(description), std::move(configuration)),
      bundleName_(std::move(bundleName)),
      program_(std::move(program)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      states_(std::move(states)) {}

std::shared_ptr<MLFeatureProvider> ProgramModel::run(const MLFeatureProvider& input,
                                                     const MLPredictionOptions& options) const {
    // A model with states can only run through runWithState, since predict demands a buffer for
    // each state.
    if (!states_.empty()) {
        throw MLModelError(MLModelError::Code::generic,
                           "model " + bundleName_ + " is stateful: predict with a state from makeState()");
    }
    return predict(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> ProgramModel::runWithState(const MLFeatureProvider& input, MLState& state,
                                                              const MLPredictionOptions& options) const {
    // If the model has no states, the given state is never read: predict loops only over states_
    // and passes no state access to the program.
    return predict(input, &state, options);
}

// Checks run in this order: presence, multi-array kind, rank and fixed dims, declared flexibility,
// then the element type family.
Tensor ProgramModel::readInput(const Input& input, const MLFeatureProvider& provider) const {
    const std::string where = "model " + bundleName_ + ": input \"" + input.name + "\"";
    const std::optional<MLFeatureValue> value = provider.featureValue(input.name);
    if (!value || value->isUndefined()) throw MLModelError(MLModelError::Code::featureType, where + " is missing");
    const std::shared_ptr<MLMultiArray>& array = value->multiArrayValue();
    if (!array) throw MLModelError(MLModelError::Code::featureType, where + " must be a multi-array");
    const std::vector<std::int64_t>& shape = array->shape();
    const MLMultiArrayConstraint& constraint = *input.description.multiArrayConstraint;
    // The rank must equal the declared rank, and rank-0 arrays are refused. A negative declared
    // dim accepts any size. For example, a declared [1, -1, 80] accepts [1, 300, 80] but not [1,
    // 300, 40].
    bool fits = shape.size() == input.type.dims.size() && !shape.empty();
    for (std::size_t d = 0; fits && d < shape.size(); ++d) {
        fits = input.type.dims[d] < 0 || input.type.dims[d] == shape[d];
    }
    const MLMultiArrayShapeConstraint& flexibility = constraint.shapeConstraint;
    // Enumerated: the whole shape must equal one listed shape. Range: each dim must lie within
    // [lower, upper], where a negative upper bound means unbounded and dims beyond the listed
    // ranges are not checked. Otherwise a non-empty metadata shape must match exactly.
    if (fits && flexibility.type == MLMultiArrayShapeConstraint::Type::enumerated) {
        fits = std::find(flexibility.enumeratedShapes.begin(), flexibility.enumeratedShapes.end(), shape) !=
               flexibility.enumeratedShapes.end();
    } else if (fits && flexibility.type == MLMultiArrayShapeConstraint::Type::range) {
        for (std::size_t d = 0; fits && d < shape.size() && d < flexibility.sizeRangeForDimension.size(); ++d) {
            const MLSizeRange& range = flexibility.sizeRangeForDimension[d];
            fits = shape[d] >= range.lowerBound && (range.upperBound < 0 || shape[d] <= range.upperBound);
        }
    } else if (fits && !constraint.shape.empty()) {
        fits = shape == constraint.shape;
    }
    if (!fits) {
        throw MLModelError(MLModelError::Code::featureType,
                           where + " has shape " + shapeText(shape) + " but the model takes " + input.type.toString());
    }
    // Only the family is checked, since int32 is the one non-float array type. Width differences
    // within a family are handled by converted; a Float32 array feeding a Float16 input, for
    // instance, is converted rather than refused.
    const bool floatInput = mil::isFloatType(input.type.dtype);
    const bool floatArray = array->dataType() != MLMultiArrayDataType::int32;
    if (floatInput != floatArray) {
        throw MLModelError(MLModelError::Code::featureType,
                           where + " has element type " + typeName(array->dataType()) + " but the model takes " +
                               typeName(constraint.dataType));
    }
    return readArray(array).converted(input.type.dtype);
}

std::shared_ptr<MLFeatureProvider> ProgramModel::predict(const MLFeatureProvider& input, MLState* state,
                                                         const MLPredictionOptions& options) const {
    std::vector<Tensor> values;
    values.reserve(inputs_.size());
    // Values are pushed in inputs_ order, which is the program's input order, because run takes
    // its inputs by position.
    for (const Input& entry : inputs_) values.push_back(readInput(entry, input));

    std::vector<std::shared_ptr<MLMultiArray>> buffers;
    for (const StateSlot& slot : states_) {
        // Without a state object each buffer is null, which is reported as missing; the check
        // happens only when the model declares states.
        std::shared_ptr<MLMultiArray> buffer = state ? state->multiArray(slot.name) : nullptr;
        const std::string where = "model " + bundleName_ + ": state \"" + slot.name + "\"";
        if (!buffer) throw MLModelError(MLModelError::Code::featureType, where + " is missing from the state object");
        if (buffer->shape() != slot.type.dims || tensorType(buffer->dataType()) != slot.type.dtype) {
            throw MLModelError(MLModelError::Code::featureType,
                               where + " buffer does not match " + slot.type.toString());
        }
        buffers.push_back(std::move(buffer));
    }
    // The wrapper lives on this stack frame for the whole run and is passed only when the model
    // has states.
    StateBuffers stateBuffers(std::move(buffers));

    std::vector<Tensor> results;
    try {
        // Only RuntimeError and bad_alloc are translated here; any other exception propagates
        // unchanged.
        results = program_->run(std::move(values), states_.empty() ? nullptr : &stateBuffers);
    } catch (const mil::RuntimeError& error) {
        throw MLModelError(MLModelError::Code::generic, "model " + bundleName_ + ": prediction failed: " + error.what());
    } catch (const std::bad_alloc&) {
        throw MLModelError(MLModelError::Code::generic, "model " + bundleName_ + ": prediction failed: out of memory");
    }

    // Check every backing before writing any, and detach results that share memory with a backing (an
    // output that is a view of an input the same backing aliases), so that no write is seen by a later copy.
    std::vector<std::shared_ptr<MLMultiArray>> backings(outputs_.size());
    // Outputs with no backing, or a null one, get a new array below. A backing's shape is compared
    // with arrayShape, so a rank-0 result needs a backing of shape [1].
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        const auto found = options.outputBackings.find(outputs_[i].name);
        if (found == options.outputBackings.end() || !found->second) continue;
        const std::vector<std::int64_t> shape = arrayShape(results[i]);
        if (found->second->shape() != shape) {
            throw MLModelError(MLModelError::Code::featureType,
                               "model " + bundleName_ + ": output backing for \"" + outputs_[i].name + "\" has shape " +
                                   shapeText(found->second->shape()) + " but the output has shape " + shapeText(shape));
        }
        backings[i] = found->second;
    }
    // One copy detaches a result from every backing at once, so the loop stops at the first
    // overlap it finds.
    for (Tensor& result : results) {
        for (const auto& backing : backings) {
            if (backing && overlaps(result, *backing)) {
                Tensor copy = Tensor::allocate(result.dtype(), result.shape());
                std::memcpy(copy.mutableRawData(), result.rawData(), result.byteSize());
                result = std::move(copy);
                break;
            }
        }
    }
    MLFeatureDictionary features;
    // The result is reshaped to the array's shape, which turns a rank-0 result into shape [1];
    // writeArray then converts it to the array's element type.
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        std::shared_ptr<MLMultiArray> array = backings[i];
        if (!array) array = MLMultiArray::make(arrayShape(results[i]), outputs_[i].dataType);
        writeArray(results[i].reshaped(array->shape()), *array);
        features.emplace(outputs_[i].name, MLFeatureValue(std::move(array)));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

}  // namespace sonoscribe
