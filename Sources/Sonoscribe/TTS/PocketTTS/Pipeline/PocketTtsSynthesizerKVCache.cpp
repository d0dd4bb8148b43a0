// The key-value cache side of PocketTtsSynthesizer: cache states and the three transformer runs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonoscribe {

namespace {

using State = PocketTtsSynthesizer::KVCacheState;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// Positions each layer's cache can hold. `requireCapacity` measures every run against this.
constexpr std::int64_t kCacheSlots = PocketTtsConstants::kvCacheMaxLen;
constexpr std::size_t kSlotValues = PocketTtsConstants::transformerDim;  // 16 heads x 64
// Fixed row count of each prefill run's conditioning input. The `valid_len` input says how many of
// those rows are real.
constexpr std::int64_t kWindow = PocketTtsConstants::condPrefillMaxTokens;
// Two planes, each holding all `kCacheSlots` slots of 16x64 values. `kvCacheStateFromSnapshot`
// therefore finds plane 1 at `kCacheSlots * kSlotValues` floats into the buffer.
const std::vector<std::int64_t> kCacheShape = {2, 1, kCacheSlots, 16, 64};

PocketTTSError failure(const std::string& message) { return PocketTTSError::processingFailed(message); }

// The first `count` values of a model output, whatever its element type and strides.
std::vector<float> outputValues(const MLMultiArray& array, std::size_t count, const std::string& what) {
    return PocketTtsSynthesizer::readFloatArray(array, count, what);
}

std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> scalarArray(float value) {
    auto array = floatArray({1});
    array->storage<float>()[0] = value;
    return array;
}

// A finite integral value below 1e15 in size prints without a fraction, so 37.0f gives "37". Any
// other value, such as 37.5 or NaN, goes through `decimalText`. The bound keeps the cast within
// `std::int64_t`.
std::string numberText(float value) {
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15f) {
        return std::to_string(static_cast<std::int64_t>(value));
    }
    return decimalText(value);
}

// The keys must name a position per cache, and the state carry every layer they name.
void requireLayers(const State& state, const PocketTtsLayerKeys& keys, const std::string& model) {
    // Counts are checked before anything indexes `state.caches[i]`. A state with more layers than
    // the keys name is accepted, and its extra layers are never touched.
    const std::size_t layers = keys.cacheKeys.size();
    if (keys.positionKeys.size() != layers) {
        throw failure(model + " layer keys name " + std::to_string(layers) + " caches but " +
                      std::to_string(keys.positionKeys.size()) + " positions");
    }
    if (state.caches.size() < layers || state.positions.size() < layers) {
        throw failure(model + " needs " + std::to_string(layers) + " cache layers, the state holds " +
                      std::to_string(std::min(state.caches.size(), state.positions.size())));
    }
    for (std::size_t i = 0; i < layers; ++i) {
        if (!state.caches[i] || !state.positions[i]) {
            throw failure(model + " state has no cache or position for layer " + std::to_string(i));
        }
    }
}

// Refuses, before any run, a run whose `advance` positions would pass the cache's last slot.
void requireCapacity(const State& state, std::size_t layers, std::int64_t advance, const std::string& model) {
    if (layers == 0) return;
    const float position = outputValues(*state.positions[0], 1, model + " position0")[0];
    if (!(static_cast<double>(position) + static_cast<double>(advance) <= static_cast<double>(kCacheSlots))) {
        throw failure(model + " of " + std::to_string(advance) + (advance == 1 ? " position" : " positions") +
                      " from position " + numberText(position) + " would pass the key-value cache of " +
                      std::to_string(kCacheSlots) + " positions");
    }
}

// Inputs always take the fixed names "cache<i>" and "position<i>". Outputs are looked up by the
// names in `PocketTtsLayerKeys`. The state's shared pointers are handed over as they are.
void addLayerInputs(Arrays& inputs, const State& state, std::size_t layers) {
    for (std::size_t i = 0; i < layers; ++i) {
        inputs["cache" + std::to_string(i)] = state.caches[i];
        inputs["position" + std::to_string(i)] = state.positions[i];
    }
}

// Null when the output is absent or holds no multi-array; the callers turn that into their own
// error.
std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Replaces each layer's cache and position by the run's outputs, layer by layer.
void applyLayerOutputs(const MLFeatureProvider& outputs, State& state, const PocketTtsLayerKeys& keys,
                       const std::string& model) {
    // Layers are replaced one at a time. If layer k's output is missing, the throw comes after
    // layers 0 to k-1 already hold the new arrays.
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        auto cache = output(outputs, keys.cacheKeys[i]);
        if (!cache) throw failure("Missing " + model + " cache output: " + keys.cacheKeys[i]);
        auto position = output(outputs, keys.positionKeys[i]);
        if (!position) throw failure("Missing " + model + " position output: " + keys.positionKeys[i]);
        state.caches[i] = std::move(cache);
        state.positions[i] = std::move(position);
    }
}

// A new array of the same shape and type, filled by a stride-aware copy, so the copy can be
// changed without affecting the source.
std::shared_ptr<MLMultiArray> copyOf(const std::shared_ptr<MLMultiArray>& source) {
    auto copy = MLMultiArray::make(source->shape(), source->dataType());
    ANEMemoryUtils::strideAwareCopy(*source, *copy);
    return copy;
}

}  // namespace

// Each layer gets a new cache of `kCacheShape` and a position of 0. A zero or negative `layers`
// gives an empty state.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers) {
    KVCacheState state;
    for (int i = 0; i < layers; ++i) {
        state.caches.push_back(floatArray(kCacheShape));
        state.positions.push_back(scalarArray(0));
    }
    return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
    // A negative `layers` is compared as 0. The snapshot must match the model's layer count
    // exactly, and its length must fit the cache.
    if (snapshot.layers.size() != static_cast<std::size_t>(std::max(layers, 0))) {
        throw failure("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                      " != model layer count " + std::to_string(layers));
    }
    if (snapshot.cacheSeqLen > kCacheSlots) {
        throw failure("voice snapshot seqLen " + std::to_string(snapshot.cacheSeqLen) + " exceeds model capacity " +
                      std::to_string(kCacheSlots));
    }
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(snapshot.cacheSeqLen, 0));
    // A negative `cacheSeqLen` counts as 0. With `cacheSeqLen` 3, `half` is 3 * `kSlotValues`, and
    // each layer must hold twice that many floats.
    const std::size_t half = length * kSlotValues;
    KVCacheState state;
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        if (layer.cache.size() != 2 * half) {
            throw failure("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(layer.cache.size()) +
                          " floats, expected " + std::to_string(2 * half));
        }
        auto cache = floatArray(kCacheShape);
        float* slots = cache->storage<float>().data();
        // The snapshot's first half fills the start of plane 0 and its second half the start of
        // plane 1. Slots from `length` onward are not written.
        std::memcpy(slots, layer.cache.data(), half * sizeof(float));
        std::memcpy(slots + kCacheSlots * kSlotValues, layer.cache.data() + half, half * sizeof(float));
        state.caches.push_back(std::move(cache));
        // The position comes from the layer's own `offset`, not from `cacheSeqLen`.
        state.positions.push_back(scalarArray(static_cast<float>(layer.offset)));
    }
    return state;
}

// Every array is copied deeply and null entries stay null. The clone can then run without changing
// the original state.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    for (const auto& cache : state.caches) copy.caches.push_back(cache ? copyOf(cache) : nullptr);
    for (const auto& position : state.positions) copy.positions.push_back(position ? copyOf(position) : nullptr);
    return copy;
}

std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createConditioningToken(std::span<const float> source,
                                                                            std::size_t offset, std::size_t dim) {
    // The bound is tested as `dim > size - offset` after `offset <= size` holds, so nothing can
    // wrap. With 10 values, offset 8 and dim 3, the check 3 > 2 rejects the token.
    if (offset > source.size() || dim > source.size() - offset) {
        throw failure("conditioning token [" + std::to_string(offset) + ", " + std::to_string(offset + dim) +
                      ") lies past the " + std::to_string(source.size()) + " conditioning values");
    }
    auto token = floatArray({1, 1, static_cast<std::int64_t>(dim)});
    if (dim != 0) std::memcpy(token->dataPointer(), source.data() + offset, dim * sizeof(float));
    return token;
}

// One run that advances each layer by one position. The cache and position from each output
// replace the state's own.
void PocketTtsSynthesizer::runCondStep(const std::shared_ptr<MLMultiArray>& conditioning, KVCacheState& state,
                                       const MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    const std::string name = "cond_step";
    const std::size_t layers = layerKeys.cacheKeys.size();
    requireLayers(state, layerKeys, name);
    requireCapacity(state, layers, 1, name);
    Arrays inputs{{"conditioning", conditioning}};
    addLayerInputs(inputs, state, layers);
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(inputs));
    applyLayerOutputs(*outputs, state, layerKeys, name);
}

void PocketTtsSynthesizer::runCondPrefill(std::span<const float> flatConditioning, int tokenCount,
                                          KVCacheState& state, const MLModel& model,
                                          const PocketTtsLayerKeys& layerKeys) {
    // A count below 1 returns before any check or run, leaving the state as it was.
    if (tokenCount < 1) return;
    const std::string name = "cond_prefill";
    const std::size_t layers = layerKeys.cacheKeys.size();
    requireLayers(state, layerKeys, name);
    // Capacity is checked once for all `tokenCount` positions before the first window runs.
    requireCapacity(state, layers, tokenCount, name);
    // Runs go window by window in order, and each run's output state feeds the next run. With
    // `tokenCount` equal to `kWindow` + 3, there are two runs, with `valid_len` `kWindow` and then
    // 3.
    for (std::int64_t begin = 0; begin < tokenCount;) {
        const std::int64_t valid = std::min<std::int64_t>(tokenCount - begin, kWindow);
        auto conditioning = floatArray({1, kWindow, static_cast<std::int64_t>(kSlotValues)});
        // Both bounds are clamped to `flatConditioning`'s size. A short span then copies fewer
        // values rather than reading past its end, and the rows it does not reach are left as
        // created.
        const std::size_t from = std::min(static_cast<std::size_t>(begin) * kSlotValues, flatConditioning.size());
        const std::size_t count =
            std::min(static_cast<std::size_t>(valid) * kSlotValues, flatConditioning.size() - from);
        if (count != 0) std::memcpy(conditioning->dataPointer(), flatConditioning.data() + from, count * sizeof(float));
        Arrays inputs{{"conditioning", conditioning}, {"valid_len", scalarArray(static_cast<float>(valid))}};
        addLayerInputs(inputs, state, layers);
        const auto outputs = model.prediction(MLDictionaryFeatureProvider(inputs));
        applyLayerOutputs(*outputs, state, layerKeys, name);
        begin += valid;
    }
}

PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(
    const std::shared_ptr<MLMultiArray>& sequence, const std::shared_ptr<MLMultiArray>& bosEmb, KVCacheState& state,
    const MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    // These two keys are optional in `PocketTtsLayerKeys`, but this step needs both.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit) {
        throw failure("flowlm_step layer keys missing transformer/eos outputs");
    }
    const std::string name = "flowlm_step";
    const std::size_t layers = layerKeys.cacheKeys.size();
    requireLayers(state, layerKeys, name);
    requireCapacity(state, layers, 1, name);
    Arrays inputs{{"sequence", sequence}, {"bos_emb", bosEmb}};
    addLayerInputs(inputs, state, layers);
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(inputs));

    // Both outputs are read and checked before `applyLayerOutputs`. A missing transformer or EOS
    // output therefore throws with the state unchanged.
    const auto transformer = output(*outputs, *layerKeys.transformerOut);
    if (!transformer) throw failure("Missing flowlm_step transformer output");
    const auto eos = output(*outputs, *layerKeys.eosLogit);
    if (!eos) throw failure("Missing flowlm_step EOS logit");
    FlowLMStepResult result;
    result.eosLogit = outputValues(*eos, 1, "flowlm_step EOS logit")[0];
    const std::vector<float> hidden =
        outputValues(*transformer, kSlotValues, "flowlm_step transformer output");
    // The hidden values are copied into a new [1, 1, `kSlotValues`] array, so the result holds no
    // reference into the model's output.
    result.transformerOut = floatArray({1, 1, static_cast<std::int64_t>(kSlotValues)});
    std::memcpy(result.transformerOut->dataPointer(), hidden.data(), kSlotValues * sizeof(float));
    applyLayerOutputs(*outputs, state, layerKeys, name);
    return result;
}

}  // namespace sonoscribe
