#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"

namespace sonoscribe {

// The decoder's attention keys and values for one synthesis chunk: per layer a float16 key and value tensor
// [1, maxCacheLength, numHeads, headDim] and a float16 position counter [1], fed to "decoder_step" as inputs
// and taken back from its outputs. A second, equally shaped set serves as output backings, so that a step
// allocates nothing: after a prediction that wrote into the back set, the two sets trade places.
//
// Not synchronised: one chunk's task uses it at a time. Failures part-way leave earlier layers updated.
class MagpieKvCache {
public:
    using Inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;
    using OutputBackings = decltype(MLPredictionOptions::outputBackings);

    // The "decoder_step" outputs of layer i's keys, values and position, and the "decoder_prefill" output of
    // its stacked keys and values; each table covers 12 layers.
    static const std::array<std::string_view, 12> cacheKOutputKeys;
    static const std::array<std::string_view, 12> cacheVOutputKeys;
    static const std::array<std::string_view, 12> positionOutputKeys;
    static const std::array<std::string_view, 12> prefillCacheOutputKeys;
    // The "decoder_step" output holding the decoder's hidden state (the frame loop reads it).
    static constexpr std::string_view decoderHiddenKey = "input";

    // Zero-filled front and back sets. Throws MagpieError::invalidConstants for more than 12 layers or a
    // negative size, the platform's error when an array cannot be made.
    MagpieKvCache(std::int64_t numLayers, std::int64_t maxCacheLength, std::int64_t numHeads, std::int64_t headDim);
    MagpieKvCache(const MagpieKvCache&) = delete;
    MagpieKvCache& operator=(const MagpieKvCache&) = delete;

    // The front set, replaced only by the cache's own operations.
    const std::vector<std::shared_ptr<MLMultiArray>>& cachesK() const noexcept { return cachesK_; }
    const std::vector<std::shared_ptr<MLMultiArray>>& cachesV() const noexcept { return cachesV_; }
    const std::vector<std::shared_ptr<MLMultiArray>>& positions() const noexcept { return positions_; }

    // Whether the caller lets the model write the next caches into the back set.
    bool useOutputBackings = true;

    std::int64_t numLayers() const noexcept { return numLayers_; }
    std::int64_t maxCacheLength() const noexcept { return maxCacheLength_; }
    std::int64_t numHeads() const noexcept { return numHeads_; }
    std::int64_t headDim() const noexcept { return headDim_; }

    // Adds "cache_k<i>", "cache_v<i>" and "position<i>" for every layer, replacing entries of those names.
    void addInputs(Inputs& inputs) const;
    // Adds the back set under the step model's output names.
    void addOutputBackings(OutputBackings& backings) const;
    // Exchanges the front and back sets (references only).
    void swapBackings() noexcept;
    // Makes a step's returned key, value and position tensors the front set. Throws
    // MagpieError::inferenceFailed("decoder_step", "missing K cache output key <name>", ...) for a name that is
    // missing or not a multi-array.
    void absorbOutputs(const MLFeatureProvider& outputs);
    // Copies each layer's prefill output (float16 [2, 1, maxCacheLength, numHeads, headDim]: keys, then values)
    // into the front keys and values and sets every position counter to `prefillLength`. Throws
    // MagpieError::inferenceFailed("decoder_prefill", ...) for a missing output, another data type or shape.
    void seedFromPrefillOutputs(const MLFeatureProvider& outputs, std::int64_t prefillLength);

    // Cache slots in use: layer 0's position counter; 0 without layers. Throws
    // MagpieError::inferenceFailed("decoder_step", ...) unless the counter is exactly one float16 value.
    std::int64_t position() const;

private:
    std::shared_ptr<MLMultiArray> makeCacheArray() const;
    static std::shared_ptr<MLMultiArray> makePositionArray(double value);

    std::vector<std::shared_ptr<MLMultiArray>> cachesK_;
    std::vector<std::shared_ptr<MLMultiArray>> cachesV_;
    std::vector<std::shared_ptr<MLMultiArray>> positions_;
    std::vector<std::shared_ptr<MLMultiArray>> cachesKBack_;
    std::vector<std::shared_ptr<MLMultiArray>> cachesVBack_;
    std::vector<std::shared_ptr<MLMultiArray>> positionsBack_;
    std::int64_t numLayers_;
    std::int64_t maxCacheLength_;
    std::int64_t numHeads_;
    std::int64_t headDim_;
};

}  // namespace sonoscribe
