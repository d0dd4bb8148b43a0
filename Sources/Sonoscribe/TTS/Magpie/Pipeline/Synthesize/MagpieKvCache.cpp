/*
 * Keeps each decoder layer's key, value and position tensors in a front set and a same-shaped back
 * set. Before a "decoder_step" prediction, addInputs hands the front set to the model and
 * addOutputBackings offers the back set for its outputs. Afterwards the caller either calls
 * swapBackings, when the model wrote into the back set, or calls absorbOutputs to adopt the
 * tensors the model returned. seedFromPrefillOutputs instead copies a "decoder_prefill" result
 * into the front set. position reads the progress back from layer 0's counter.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"

#include <cmath>
#include <cstring>
#include <span>

#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

namespace {

// Stage names passed to MagpieError::inferenceFailed, so an error tells which model run produced
// it.
constexpr std::string_view kStepStage = "decoder_step";
constexpr std::string_view kPrefillStage = "decoder_prefill";

// Layer indices start at 0 and get no padding: numbered("cache_k", 3) gives "cache_k3".
std::string numbered(std::string_view prefix, std::size_t layer) { return std::string(prefix) + std::to_string(layer); }

// An absent feature yields null; every caller turns null into an inferenceFailed error that names
// the key.
std::shared_ptr<MLMultiArray> multiArrayOutput(const MLFeatureProvider& outputs, std::string_view name) {
    const std::optional<MLFeatureValue> value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Copies elements [first, first + count) of `source` in C order into the contiguous float16 `destination`.
void copyHalves(const MLMultiArray& source, std::size_t first, std::size_t count, MLMultiArray& destination) {
    // Both storages are viewed as raw 16-bit words, so halves are moved bit for bit and never
    // converted; the destination must hold at least `count` elements.
    const std::span<const std::uint16_t> from = source.storage<const std::uint16_t>();
    const std::span<std::uint16_t> to = destination.storage<std::uint16_t>();
    // Fast path: a contiguous source is one block, so its C-order element `first` is the flat
    // offset `first`. For example, with n = 64 the value half is copied starting at offset 64.
    if (source.isContiguous()) {
        std::memcpy(to.data(), from.data() + first, count * sizeof(std::uint16_t));
        return;
    }
    // A strided source is walked one element at a time, with offsetOf mapping each C-order index
    // to its storage position.
    for (std::size_t i = 0; i < count; ++i) to[i] = from[source.offsetOf(first + i)];
}

}  // namespace

// Entry i of each table is the output name for layer i, so the table length caps the number of
// layers the cache can serve.
const std::array<std::string_view, 12> MagpieKvCache::cacheKOutputKeys{
    "new_k_1", "new_k_3", "new_k_5", "new_k_7", "new_k_9", "new_k_11",
    "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
const std::array<std::string_view, 12> MagpieKvCache::cacheVOutputKeys{
    "new_v_1", "new_v_3", "new_v_5", "new_v_7", "new_v_9", "new_v_11",
    "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
const std::array<std::string_view, 12> MagpieKvCache::positionOutputKeys{
    "var_169", "var_339", "var_509", "var_679", "var_849", "var_1019",
    "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
// Per-layer "decoder_prefill" outputs; each one holds keys and values stacked along the first
// dimension.
const std::array<std::string_view, 12> MagpieKvCache::prefillCacheOutputKeys{
    "var_208", "var_374", "var_540", "var_706", "var_872", "var_1038",
    "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};

MagpieKvCache::MagpieKvCache(std::int64_t numLayers, std::int64_t maxCacheLength, std::int64_t numHeads,
                             std::int64_t headDim)
    : numLayers_(numLayers), maxCacheLength_(maxCacheLength), numHeads_(numHeads), headDim_(headDim) {
    // Checked first because the four output-key tables have 12 entries each; a negative numLayers
    // passes this test and is rejected by the next one.
    if (numLayers > static_cast<std::int64_t>(cacheKOutputKeys.size())) {
        throw MagpieError::invalidConstants("a key-value cache serves at most 12 decoder layers, not " +
                                            std::to_string(numLayers));
    }
    if (numLayers < 0 || maxCacheLength < 0 || numHeads < 0 || headDim < 0) {
        throw MagpieError::invalidConstants("key-value cache sizes must not be negative");
    }
    // Every array is its own allocation, so front and back tensors never alias. Because both sets
    // have equal shapes, swapBackings never changes what the model sees.
    const auto layers = static_cast<std::size_t>(numLayers);
    for (auto* set : {&cachesK_, &cachesV_}) {
        for (std::size_t i = 0; i < layers; ++i) set->push_back(makeCacheArray());
    }
    // Counters start at 0, matching the empty, zero-filled caches.
    for (std::size_t i = 0; i < layers; ++i) positions_.push_back(makePositionArray(0));
    for (auto* set : {&cachesKBack_, &cachesVBack_}) {
        for (std::size_t i = 0; i < layers; ++i) set->push_back(makeCacheArray());
    }
    for (std::size_t i = 0; i < layers; ++i) positionsBack_.push_back(makePositionArray(0));
}

// With maxCacheLength 4, numHeads 2 and headDim 8, this allocates 64 float16 zeros.
std::shared_ptr<MLMultiArray> MagpieKvCache::makeCacheArray() const {
    auto array = MLMultiArray::make({1, maxCacheLength_, numHeads_, headDim_}, MLMultiArrayDataType::float16);
    array->zeroFillFloat16();
    return array;
}

// float16 holds integers exactly only up to 2048, so a larger value stored here reads back
// rounded.
std::shared_ptr<MLMultiArray> MagpieKvCache::makePositionArray(double value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float16);
    array->zeroFillFloat16();
    array->setValue(std::size_t{0}, value);
    return array;
}

// The model gets the cache's own tensors through shared pointers. Because insert_or_assign is
// used, calling this again on the same map replaces the entries instead of failing.
void MagpieKvCache::addInputs(Inputs& inputs) const {
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        inputs.insert_or_assign(numbered("cache_k", i), cachesK_[i]);
        inputs.insert_or_assign(numbered("cache_v", i), cachesV_[i]);
        inputs.insert_or_assign(numbered("position", i), positions_[i]);
    }
}

// Offers the back set under the step model's output names so the prediction can write its results
// there. Call swapBackings afterwards to make them the front set.
void MagpieKvCache::addOutputBackings(OutputBackings& backings) const {
    for (std::size_t i = 0; i < cachesKBack_.size(); ++i) {
        backings.insert_or_assign(std::string(cacheKOutputKeys[i]), cachesKBack_[i]);
        backings.insert_or_assign(std::string(cacheVOutputKeys[i]), cachesVBack_[i]);
        backings.insert_or_assign(std::string(positionOutputKeys[i]), positionsBack_[i]);
    }
}

// Only the vectors' buffers are exchanged, so no tensor is touched and nothing can throw. Swapping
// twice restores the original order.
void MagpieKvCache::swapBackings() noexcept {
    cachesK_.swap(cachesKBack_);
    cachesV_.swap(cachesVBack_);
    positions_.swap(positionsBack_);
}

// For each layer, all three outputs are looked up before any is assigned, so a layer is either
// fully replaced or left alone. Afterwards the front tensors are the model's own and may be
// non-contiguous. The back set is not touched.
void MagpieKvCache::absorbOutputs(const MLFeatureProvider& outputs) {
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        const auto take = [&](std::string_view name, const char* what) {
            std::shared_ptr<MLMultiArray> array = multiArrayOutput(outputs, name);
            if (!array) {
                throw MagpieError::inferenceFailed(std::string(kStepStage),
                                                   std::string("missing ") + what + " output key " + std::string(name));
            }
            return array;
        };
        // Order of lookups fixes which missing key is reported: keys, then values, then position.
        auto keys = take(cacheKOutputKeys[i], "K cache");
        auto values = take(cacheVOutputKeys[i], "V cache");
        auto position = take(positionOutputKeys[i], "position");
        cachesK_[i] = std::move(keys);
        cachesV_[i] = std::move(values);
        positions_[i] = std::move(position);
    }
}

// With n = maxCacheLength × numHeads × headDim, stacked elements [0, n) are the keys and [n, 2n)
// the values. For example, 4 × 2 × 8 gives keys at 0–63 and values at 64–127.
void MagpieKvCache::seedFromPrefillOutputs(const MLFeatureProvider& outputs, std::int64_t prefillLength) {
    const std::vector<std::int64_t> expectedShape{2, 1, maxCacheLength_, numHeads_, headDim_};
    const auto n = static_cast<std::size_t>(maxCacheLength_ * numHeads_ * headDim_);
    const auto fail = [](const std::string& message) {
        return MagpieError::inferenceFailed(std::string(kPrefillStage), message);
    };
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        const std::string name(prefillCacheOutputKeys[i]);
        const std::shared_ptr<MLMultiArray> stacked = multiArrayOutput(outputs, name);
        if (!stacked) throw fail("missing prefill output key " + name);
        // Required because copyHalves moves raw 16-bit words and would misread any other element
        // type.
        if (stacked->dataType() != MLMultiArrayDataType::float16) {
            throw fail("prefill output " + name + " dtype is " +
                       std::to_string(static_cast<std::int32_t>(stacked->dataType())) + ", expected fp16");
        }
        // An exact shape match guarantees that the stacked tensor holds 2n elements in the layout
        // the offsets below assume.
        if (stacked->shape() != expectedShape) {
            throw fail("prefill output " + name + " has unexpected shape " + describeShape(stacked->shape()));
        }
        // The front tensors are normally this cache's own; after absorbOutputs they may be the model's.
        for (auto* slot : {&cachesK_[i], &cachesV_[i]}) {
            // A front tensor adopted from absorbOutputs may be strided, of another type or of
            // another size. Such a tensor is swapped for a fresh array rather than written,
            // because copyHalves writes contiguous float16 storage.
            const MLMultiArray& current = **slot;
            if (current.dataType() != MLMultiArrayDataType::float16 || !current.isContiguous() ||
                current.count() != n) {
                *slot = makeCacheArray();
            }
        }
        // Keys are the first n elements of the stacked tensor.
        copyHalves(*stacked, 0, n, *cachesK_[i]);
        // Values start right after the keys, at element n.
        copyHalves(*stacked, n, n, *cachesV_[i]);
        // The counter is replaced by a new array instead of being written in place, so a counter
        // tensor previously returned by the model is left unmodified.
        positions_[i] = makePositionArray(static_cast<double>(prefillLength));
    }
}

// Only layer 0's counter is read; the other layers' counters are not checked against it.
std::int64_t MagpieKvCache::position() const {
    if (positions_.empty()) return 0;
    const MLMultiArray& counter = *positions_.front();
    // A counter holding more or fewer than one element is turned into NaN, so it fails the
    // finiteness check below.
    const double value = counter.count() == 1 ? counter.value(std::size_t{0}) : NAN;
    if (counter.dataType() != MLMultiArrayDataType::float16 || !std::isfinite(value)) {
        throw MagpieError::inferenceFailed(std::string(kStepStage),
                                           "position counter is " + describe(counter.dataType()) + " " +
                                               describeShape(counter.shape()) + " holding " + std::to_string(value) +
                                               ", expected one finite float16 value");
    }
    // The cast truncates toward zero: a stored 7.0 gives 7.
    return static_cast<std::int64_t>(value);
}

}  // namespace sonoscribe
