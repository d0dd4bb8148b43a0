/*
 * Decodes the optional constants.json into a MagpieModelConfig, lets fault() reject unusable
 * values, and sizes the large arrays those values imply. decode never rejects a field value; it
 * only keeps the defaults for keys it cannot use. fault() then checks the fields in a fixed order
 * and returns the first problem it finds, finishing with the memory budget.
 */
#include "Sonoscribe/TTS/Magpie/MagpieModelConfig.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONDocument.hpp"

namespace sonoscribe {

namespace {

// The key's integer value when it fits T; the field is left as it is otherwise.
template <typename T>
void decodeField(const nlohmann::json& object, std::string_view key, T& field) {
    // A missing key, null, a float, a string or a boolean all leave the field unchanged.
    const auto found = object.find(key);
    if (found == object.end()) return;
    // Unsigned is tested first because nlohmann::json also reports unsigned numbers as integers,
    // and a value above INT64_MAX only fits the uint64 accessor.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // For example, audio_bos_id 3000000000 exceeds the int32 maximum, so the field keeps its
        // default of 2016.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) field = static_cast<T>(value);
    } else if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        // A negative value that fits, such as d_model -5, is stored here and only rejected later
        // by fault().
        if (value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max()) {
            field = static_cast<T>(value);
        }
    }
}

// For example, ("audio_eos_id", 0, 2023, 3000, "num_codes_per_codebook - 1") gives "audio_eos_id
// must be between 0 and 2023 (num_codes_per_codebook - 1), got 3000".
std::string outsideRange(std::string_view key, std::int64_t low, std::int64_t high, std::int64_t value,
                         std::string_view highName = {}) {
    std::string text = std::string(key) + " must be between " + std::to_string(low) + " and " + std::to_string(high);
    if (!highName.empty()) text += " (" + std::string(highName) + ")";
    return text + ", got " + std::to_string(value);
}

}  // namespace

MagpieModelConfig MagpieModelConfig::decode(std::string_view jsonText) {
    // Invalid JSON throws from JSONDocument::parse. Well-formed JSON whose top level is not an
    // object throws the type error just below.
    const nlohmann::json object = JSONDocument::parse(jsonText, "constants.json");
    if (!object.is_object()) {
        throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(object.type_name()),
                                                 &object);
    }
    MagpieModelConfig config;
    decodeField(object, CodingKeys::dModel, config.dModel);
    decodeField(object, CodingKeys::numDecoderLayers, config.numDecoderLayers);
    decodeField(object, CodingKeys::numHeads, config.numHeads);
    decodeField(object, CodingKeys::headDim, config.headDim);
    decodeField(object, CodingKeys::numCodebooks, config.numCodebooks);
    decodeField(object, CodingKeys::numCodesPerCodebook, config.numCodesPerCodebook);
    decodeField(object, CodingKeys::maxCacheLength, config.maxCacheLength);
    decodeField(object, CodingKeys::maxTextLength, config.maxTextLength);
    decodeField(object, CodingKeys::audioBosId, config.audioBosId);
    decodeField(object, CodingKeys::audioEosId, config.audioEosId);
    decodeField(object, CodingKeys::speakerContextLength, config.speakerContextLength);
    return config;
}

// The order of checks matters: numCodesPerCodebook and maxCacheLength are confirmed to be at least
// 1 before they bound the audio ids and the speaker context. The memory check comes last, so it
// only sees dimensions that are already in range.
std::optional<std::string> MagpieModelConfig::fault() const {
    // The cache's output names cover 12 layers; the local transformer has positions for 10 codebooks.
    constexpr std::int64_t maxLayers = 12;
    const std::int64_t maxCodebooks = MagpieConstants::localTransformerMaxPositions;
    const auto belowOne = [](std::string_view key, std::int64_t value) -> std::optional<std::string> {
        if (value >= 1) return std::nullopt;
        return std::string(key) + " must be at least 1, got " + std::to_string(value);
    };
    if (auto fault = belowOne(CodingKeys::dModel, dModel)) return fault;
    if (numDecoderLayers < 1 || numDecoderLayers > maxLayers) {
        return outsideRange(CodingKeys::numDecoderLayers, 1, maxLayers, numDecoderLayers);
    }
    if (auto fault = belowOne(CodingKeys::numHeads, numHeads)) return fault;
    if (auto fault = belowOne(CodingKeys::headDim, headDim)) return fault;
    if (numCodebooks < 1 || numCodebooks > maxCodebooks) {
        return outsideRange(CodingKeys::numCodebooks, 1, maxCodebooks, numCodebooks);
    }
    if (auto fault = belowOne(CodingKeys::numCodesPerCodebook, numCodesPerCodebook)) return fault;
    if (auto fault = belowOne(CodingKeys::maxCacheLength, maxCacheLength)) return fault;
    if (auto fault = belowOne(CodingKeys::maxTextLength, maxTextLength)) return fault;
    const std::pair<std::string_view, std::int32_t> ids[] = {{CodingKeys::audioBosId, audioBosId},
                                                             {CodingKeys::audioEosId, audioEosId}};
    for (const auto& [key, id] : ids) {
        // With the default 2024 codes, ids 0 through 2023 pass, and 2024 or -1 fails.
        if (id < 0 || id >= numCodesPerCodebook) {
            return outsideRange(key, 0, numCodesPerCodebook - 1, id, "num_codes_per_codebook - 1");
        }
    }
    // A context of 0 is allowed. With the default cache of 512, the largest allowed context is
    // 511.
    if (speakerContextLength < 0 || speakerContextLength >= maxCacheLength) {
        return outsideRange(CodingKeys::speakerContextLength, 0, maxCacheLength - 1, speakerContextLength,
                            "max_cache_length - 1");
    }
    // The MemoryBudget's excess text is prefixed to name which arrays are too large.
    if (const std::optional<std::string> excess = footprint().excess()) return "its arrays " + *excess;
    return std::nullopt;
}

// Following the comment below, 8 is 2 (keys and values) × 2 (front and back) × 2 (branches). With
// the defaults that is 8 × 12 × 512 × 12 × 64 = 37,748,736 half-precision elements.
MemoryBudget MagpieModelConfig::footprint() const {
    MemoryBudget footprint;
    // Keys and values of every layer, half precision, in a front and a back set, for the conditional and the
    // unconditional branch.
    footprint.add("num_decoder_layers × max_cache_length × num_heads × head_dim",
                  {8, numDecoderLayers, maxCacheLength, numHeads, headDim}, 2);
    // The speaker tables and the silent speaker of guidance, and the codebook embedding tables.
    footprint.add("speaker_context_length × d_model", {MagpieConstants::numSpeakers + 1, speakerContextLength, dModel},
                  4);
    // With the defaults this is 8 × 2024 × 768 = 12,435,456 elements.
    footprint.add("num_codebooks × num_codes_per_codebook × d_model", {numCodebooks, numCodesPerCodebook, dModel}, 4);
    return footprint;
}

// The budget is rebuilt on every call, so the result always reflects the current field values.
std::int64_t MagpieModelConfig::memoryBytes() const { return footprint().bytes(); }

}  // namespace sonoscribe
