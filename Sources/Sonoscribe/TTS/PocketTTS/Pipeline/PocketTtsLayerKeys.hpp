#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"

namespace sonoscribe {

// Output names of a PocketTTS transformer model (conditioning prefill or flow-LM step), found by shape in its
// description since conversion leaves them generated: per-layer caches [2, 1, 512, 16, 64] and positions [1]
// in layer order, and for the flow-LM step the transformer output [1, 1, 1024] and the EOS logit [1, 1, 1].
struct PocketTtsLayerKeys {
    enum class ModelKind { cond, flowlm };

    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);

        Kind kind() const noexcept { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

        Kind kind_;
    };

    std::vector<std::string> cacheKeys;     // element i: layer i
    std::vector<std::string> positionKeys;  // same layer order
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    // Caches ordered by (cacheLayerIndex, name) and positions by (trailingNumber, name), absent numbers last.
    // Throws DiscoveryError unless both lists hold `expectedLayers` names and, for flowlm, both single outputs
    // exist; `modelName` only names the model in the error.
    static PocketTtsLayerKeys discover(const MLModel& model, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);

    // The run of numeric characters that ends a name, as a decimal integer ("var_57" gives 57); none when the
    // run is empty, not ASCII digits or too large.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);
    // Names ordered by (trailingNumber, name), absent numbers last: "pos_9", "pos_10", "pos".
    static std::vector<std::string> orderedByTrailingNumber(std::vector<std::string> names);
    // (N - 1) / 2 of a "new_cache_<N>_..." name, N a signed decimal integer; none for any other name.
    static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
};

}  // namespace sonoscribe
