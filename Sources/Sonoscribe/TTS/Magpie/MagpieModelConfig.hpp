#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/MemoryBudget.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"

namespace sonoscribe {

// The model configuration a model folder may override in "constants/constants.json"; the defaults are the
// built-in values of MagpieConstants.
struct MagpieModelConfig {
    std::int64_t dModel = MagpieConstants::dModel;
    std::int64_t numDecoderLayers = MagpieConstants::numDecoderLayers;
    std::int64_t numHeads = MagpieConstants::numHeads;
    std::int64_t headDim = MagpieConstants::headDim;
    std::int64_t numCodebooks = MagpieConstants::numCodebooks;
    std::int64_t numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
    std::int64_t maxCacheLength = MagpieConstants::maxCacheLength;
    std::int64_t maxTextLength = MagpieConstants::maxTextLength;
    std::int32_t audioBosId = MagpieConstants::audioBosId;
    std::int32_t audioEosId = MagpieConstants::audioEosId;
    std::int64_t speakerContextLength = MagpieConstants::speakerContextLength;

    // The JSON keys of the fields, in field order.
    struct CodingKeys {
        static constexpr std::string_view dModel = "d_model";
        static constexpr std::string_view numDecoderLayers = "num_decoder_layers";
        static constexpr std::string_view numHeads = "num_heads";
        static constexpr std::string_view headDim = "head_dim";
        static constexpr std::string_view numCodebooks = "num_codebooks";
        static constexpr std::string_view numCodesPerCodebook = "num_codes_per_codebook";
        static constexpr std::string_view maxCacheLength = "max_cache_length";
        static constexpr std::string_view maxTextLength = "max_text_length";
        static constexpr std::string_view audioBosId = "audio_bos_id";
        static constexpr std::string_view audioEosId = "audio_eos_id";
        static constexpr std::string_view speakerContextLength = "speaker_context_length";
    };

    // Leniently decodes a JSON object: a key that is missing, null, not an integer or out of its field's range
    // keeps the built-in value; other keys are ignored. Throws nlohmann::json's error for text that is not JSON
    // or whose top level is not an object.
    static MagpieModelConfig decode(std::string_view jsonText);

    // What makes the configuration unusable, named by its JSON key: a dimension below 1, decoder layers outside
    // 1...12, codebooks outside 1...10, a speaker context outside 0...max_cache_length - 1, an audio id that
    // is not a code, or arrays beyond MemoryBudget::limitBytes (naming the keys that size the largest). None for a
    // usable configuration.
    std::optional<std::string> fault() const;

    // Bytes of the arrays a synthesis holds sized by the configuration: both key-value caches (front and back
    // sets), the speaker tables with guidance's silent speaker, and the codebook embedding tables.
    std::int64_t memoryBytes() const;

    bool operator==(const MagpieModelConfig&) const = default;

private:
    MemoryBudget footprint() const;
};

}  // namespace sonoscribe
