/*
 * Reads a streaming model's metadata.json into a configuration, filling every missing or mistyped
 * key with a built-in default. It then refuses values outside fixed bounds, and also refuses them
 * when the arrays one stream holds would exceed the memory budget. The single-language and
 * multilingual configurations share the integer readers, range checks and footprint through
 * templates. The multilingual one also derives some defaults from chunk_mel_frames and checks its
 * prompt fields. The file also maps a language code to a prompt id and lists the chunk sizes with
 * their repository and folder name.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"

namespace sonoscribe {
namespace {

using nlohmann::json;

// Limits that keep every tensor sized from the metadata within reach of memory.
constexpr std::int64_t kMaxMelFeatures = 1024;
constexpr std::int64_t kMaxMelFrames = 16384;  // about 2.6 minutes of audio per chunk
constexpr std::int64_t kMaxWidth = 65536;
constexpr std::int64_t kMaxLayers = 256;
constexpr std::int64_t kMaxShapeRank = 8;
// 2^28 elements, the cap on one cache shape's product; at 4 bytes a float that is 1 GiB.
constexpr std::int64_t kMaxShapeElements = std::int64_t{1} << 28;
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// A JSON number with a whole value within 64 bits; booleans and everything else are mistyped.
std::optional<std::int64_t> integer(const json& value) {
    // Unsigned values above the int64 maximum do not fit and count as mistyped.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Only finite whole floats in [-2^63, 2^63) are accepted, which keeps the cast defined:
        // 112.0 reads as 112, while 112.5 or NaN read as mistyped.
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2233720368547758e18 ||
            number >= 9.2233720368547758e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerKey(const json& object, const char* key) {
    const auto found = object.find(key);
    // A missing key and a mistyped value both give nullopt, so fromFile silently uses the default
    // for either.
    return found == object.end() ? std::nullopt : integer(*found);
}

std::optional<std::vector<std::int64_t>> integerListKey(const json& object, const char* key) {
    const auto found = object.find(key);
    // One bad element rejects the whole list, so a list like [1, "x"] falls back to the default
    // list rather than a partial one.
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::int64_t> values;
    for (const json& element : *found) {
        const auto number = integer(element);
        if (!number) return std::nullopt;
        values.push_back(*number);
    }
    return values;
}

std::optional<std::map<std::string, std::int64_t>> integerObjectKey(const json& object, const char* key) {
    const auto found = object.find(key);
    // As with lists, one non-integer value discards the whole object.
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> values;
    for (const auto& [name, element] : found->items()) {
        const auto number = integer(element);
        if (!number) return std::nullopt;
        values.emplace(name, *number);
    }
    return values;
}

[[noreturn]] void refuse(std::string_view key, const std::string& value) {
    throw ASRError::processingFailed("Invalid metadata.json value for " + std::string(key) + ": " + value);
}

void requireRange(std::string_view key, std::int64_t value, std::int64_t lowest, std::int64_t highest) {
    // Both bounds are inclusive.
    if (value < lowest || value > highest) refuse(key, std::to_string(value));
}

void requireShape(std::string_view key, const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    // The shape is rendered first so every refusal message shows it, e.g. "[1, 24, 70, 1024]".
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    text += "]";
    if (shape.empty() || static_cast<std::int64_t>(shape.size()) > kMaxShapeRank) refuse(key, text);
    std::int64_t elements = 1;
    for (std::int64_t dimension : shape) {
        // Comparing against kMaxShapeElements / elements before multiplying keeps the running
        // product within 2^28 without overflow. The default [1, 24, 70, 1024] gives 1,720,320
        // elements and passes, and a zero or negative dimension is refused.
        if (dimension < 1 || dimension > kMaxShapeElements / elements) refuse(key, text);
        elements *= dimension;
    }
}

// The arrays one stream holds, by the metadata keys that size them: the encoder caches and the decoder's
// recurrent state three times (the stream's own, the updated ones a chunk returns and those of a prefetched next
// chunk), the mel input with the frames carried to the next chunk and one chunk of audio twice. All hold floats.
template <typename Config>
MemoryBudget footprintOf(const Config& config) {
    MemoryBudget footprint;
    // Each add carries its metadata key as a label, so an excess message names the arrays that are
    // too large.
    for (int copy = 0; copy < 3; ++copy) {
        footprint.add("cache_channel_shape", MemoryBudget::bytesOf(config.cacheChannelShape, 4));
        footprint.add("cache_time_shape", MemoryBudget::bytesOf(config.cacheTimeShape, 4));
        footprint.add("decoder_layers × decoder_hidden", {2, config.decoderLayers, config.decoderHidden}, 4);
    }
    for (int copy = 0; copy < 2; ++copy) {
        footprint.add("mel_features × total_mel_frames", {2, config.melFeatures, config.totalMelFrames}, 4);
        footprint.add("chunk_mel_frames", {config.chunkMelFrames, 160}, 4);
    }
    return footprint;
}

// The fields both configurations share, by metadata key.
template <typename Config>
void validateGeometry(const Config& config) {
    // The ranges are checked before the footprint, so the footprint only ever multiplies bounded
    // values.
    requireRange("sample_rate", config.sampleRate, 1, kMaxInt32);
    requireRange("mel_features", config.melFeatures, 1, kMaxMelFeatures);
    requireRange("chunk_mel_frames", config.chunkMelFrames, 1, kMaxMelFrames);
    requireRange("total_mel_frames", config.totalMelFrames, 1, kMaxMelFrames);
    // The upper bound is the already checked total_mel_frames, so this check depends on the line
    // above.
    requireRange("pre_encode_cache", config.preEncodeCache, 0, config.totalMelFrames);
    requireRange("vocab_size", config.vocabSize, 1, kMaxInt32 - 1);
    requireRange("blank_idx", config.blankIdx, 0, kMaxInt32);
    requireRange("encoder_dim", config.encoderDim, 1, kMaxWidth);
    requireRange("decoder_hidden", config.decoderHidden, 1, kMaxWidth);
    requireRange("decoder_layers", config.decoderLayers, 1, kMaxLayers);
    requireShape("cache_channel_shape", config.cacheChannelShape);
    requireShape("cache_time_shape", config.cacheTimeShape);
    // excess() yields a message only when the summed bytes exceed the budget; the validation then
    // fails with that text.
    if (const std::optional<std::string> excess = footprintOf(config).excess()) {
        throw ASRError::processingFailed("Invalid metadata.json: its arrays " + *excess);
    }
}

}  // namespace

// Throws what JSONDocument::parse and readFileContents throw, and ASRError when the top level is
// not an object or a value fails validation.
NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& metadataFile) {
    const json document = JSONDocument::parse(readFileContents(metadataFile), metadataFile.string());
    if (!document.is_object()) {
        throw ASRError::processingFailed("Invalid metadata.json format");
    }
    NemotronStreamingConfig config;
    config.sampleRate = integerKey(document, "sample_rate").value_or(16000);
    config.melFeatures = integerKey(document, "mel_features").value_or(128);
    config.chunkMelFrames = integerKey(document, "chunk_mel_frames").value_or(112);
    config.chunkMs = integerKey(document, "chunk_ms").value_or(1120);
    config.preEncodeCache = integerKey(document, "pre_encode_cache").value_or(9);
    config.totalMelFrames = integerKey(document, "total_mel_frames").value_or(121);
    config.vocabSize = integerKey(document, "vocab_size").value_or(1024);
    config.blankIdx = integerKey(document, "blank_idx").value_or(1024);
    config.encoderDim = integerKey(document, "encoder_dim").value_or(1024);
    config.decoderHidden = integerKey(document, "decoder_hidden").value_or(640);
    config.decoderLayers = integerKey(document, "decoder_layers").value_or(2);
    config.cacheChannelShape =
        integerListKey(document, "cache_channel_shape").value_or(std::vector<std::int64_t>{1, 24, 70, 1024});
    config.cacheTimeShape =
        integerListKey(document, "cache_time_shape").value_or(std::vector<std::int64_t>{1, 24, 1024, 8});
    // Defaults are validated too, so an over-budget default shape would also throw.
    config.validate();
    return config;
}

void NemotronStreamingConfig::validate() const { validateGeometry(*this); }

std::int64_t NemotronStreamingConfig::memoryBytes() const { return footprintOf(*this).bytes(); }

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(
    const std::filesystem::path& metadataFile) {
    // Same flow as the single-language reader, but several defaults differ, and chunk_ms and
    // total_mel_frames default from chunk_mel_frames.
    const json document = JSONDocument::parse(readFileContents(metadataFile), metadataFile.string());
    if (!document.is_object()) {
        throw ASRError::processingFailed("Invalid multilingual metadata.json format");
    }
    NemotronMultilingualStreamingConfig config;
    config.sampleRate = integerKey(document, "sample_rate").value_or(16000);
    config.melFeatures = integerKey(document, "mel_features").value_or(128);
    config.chunkMelFrames = integerKey(document, "chunk_mel_frames").value_or(112);
    // Validation bounds chunk_mel_frames long before these derived fallbacks could overflow; saturate until then.
    const std::int64_t frames = std::clamp<std::int64_t>(config.chunkMelFrames, -kMaxInt32, kMaxInt32);
    config.chunkMs = integerKey(document, "chunk_ms").value_or(frames * 10);
    config.preEncodeCache = integerKey(document, "pre_encode_cache").value_or(9);
    config.totalMelFrames = integerKey(document, "total_mel_frames").value_or(frames + 9);
    config.vocabSize = integerKey(document, "vocab_size").value_or(13087);
    // The default blank id equals vocab_size as read, 13087 when that key is absent too.
    config.blankIdx = integerKey(document, "blank_idx").value_or(config.vocabSize);
    config.encoderDim = integerKey(document, "encoder_dim").value_or(1024);
    config.decoderHidden = integerKey(document, "decoder_hidden").value_or(640);
    config.decoderLayers = integerKey(document, "decoder_layers").value_or(2);
    config.cacheChannelShape =
        integerListKey(document, "cache_channel_shape").value_or(std::vector<std::int64_t>{1, 24, 56, 1024});
    config.cacheTimeShape =
        integerListKey(document, "cache_time_shape").value_or(std::vector<std::int64_t>{1, 24, 1024, 8});
    config.numPrompts = integerKey(document, "num_prompts").value_or(128);
    config.defaultPromptId = integerKey(document, "default_prompt_id").value_or(101);
    config.promptDictionary = integerObjectKey(document, "prompt_dictionary")
                                  .value_or(std::map<std::string, std::int64_t>{{"auto", 101}});
    // A missing or bad list gives no tags, and duplicate ids collapse in the set.
    const auto tags = integerListKey(document, "lang_tag_token_ids").value_or(std::vector<std::int64_t>{});
    config.langTagTokenIds = std::set<std::int64_t>(tags.begin(), tags.end());
    config.validate();
    return config;
}

std::int64_t NemotronMultilingualStreamingConfig::memoryBytes() const { return footprintOf(*this).bytes(); }

void NemotronMultilingualStreamingConfig::validate() const {
    validateGeometry(*this);
    // Range checks bound each value; they do not check that default_prompt_id is below
    // num_prompts.
    requireRange("num_prompts", numPrompts, 1, kMaxInt32);
    requireRange("default_prompt_id", defaultPromptId, 0, kMaxInt32);
    for (const auto& [language, id] : promptDictionary) {
        // Each dictionary id must fit in int32; the message names the language and the id.
        if (id < 0 || id > kMaxInt32) refuse("prompt_dictionary", language + " " + std::to_string(id));
    }
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    // A missing or empty language selects the default prompt.
    if (!language || language->empty()) return defaultPromptId;
    const auto lookup = [&](const std::string& key) -> std::optional<std::int64_t> {
        const auto found = promptDictionary.find(key);
        return found == promptDictionary.end() ? std::nullopt : std::optional(found->second);
    };
    // Lookups try ever looser forms. For "pt_br" the order is "pt_br", then "pt-br", then "pt-BR",
    // then "pt", and finally default_prompt_id.
    if (const auto id = lookup(*language)) return *id;
    std::string hyphenated = *language;
    std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
    if (const auto id = lookup(hyphenated)) return *id;

    std::vector<std::string> parts;
    const std::size_t dash = hyphenated.find('-');
    const std::string first = hyphenated.substr(0, dash);
    // Only the first dash splits, so "zh-Hant-TW" gives the parts "zh" and "Hant-TW", and the
    // cased try becomes "zh-HANT-TW".
    const std::string second = dash == std::string::npos ? std::string() : hyphenated.substr(dash + 1);
    if (!first.empty()) parts.push_back(first);
    if (!second.empty()) parts.push_back(second);
    const auto cased = [](std::string text, int (*convert)(int)) {
        // Casting to unsigned char keeps tolower and toupper defined for bytes above 127.
        for (char& c : text) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
        return text;
    };
    // The cased pair is tried only when both parts are non-empty. "-en" yields the lone part "en",
    // which the next lookup tries.
    if (parts.size() == 2) {
        if (const auto id = lookup(cased(parts[0], ::tolower) + "-" + cased(parts[1], ::toupper))) return *id;
    }
    if (!parts.empty()) {
        if (const auto id = lookup(cased(parts[0], ::tolower))) return *id;
    }
    return defaultPromptId;
}

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t rawValue) {
    // Linear search of the three cases, so an unlisted raw value gives nullopt.
    for (NemotronChunkSize size : allCases()) {
        if (size.rawValue() == rawValue) return size;
    }
    return std::nullopt;
}

const std::array<NemotronChunkSize, 3>& NemotronChunkSize::allCases() {
    // Listed from the largest chunk to the smallest.
    static const std::array<NemotronChunkSize, 3> cases{ms2240, ms1120, ms560};
    return cases;
}

Repo NemotronChunkSize::repo() const {
    switch (value_) {
        case ms1120: return Repo::nemotronStreaming1120;
        case ms560: return Repo::nemotronStreaming560;
        // ms2240 leaves the switch to reach the shared return, as does any value not listed.
        case ms2240: break;
    }
    return Repo::nemotronStreaming2240;
}

// A raw value of 1120 gives "nemotron_coreml_1120ms".
std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

}  // namespace sonoscribe
