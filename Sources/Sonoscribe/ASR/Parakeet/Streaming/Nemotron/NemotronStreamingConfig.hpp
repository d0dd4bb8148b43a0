#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// Geometry of the English cache-aware Nemotron streaming model. Readers of a model folder's "metadata.json"
// take every key they find with the right kind, fall back per key otherwise, and then refuse values no model
// can have (ASRError::processingFailed naming the key), so later code may size tensors from them.
struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;     // Hz
    std::int64_t melFeatures = 128;      // mel bins per frame
    std::int64_t chunkMelFrames = 224;   // mel frames per chunk
    std::int64_t chunkMs = 2240;         // chunk length in milliseconds
    std::int64_t preEncodeCache = 9;     // mel frames carried from the previous chunk
    std::int64_t totalMelFrames = 233;   // mel frames given to the encoder per chunk
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    NemotronStreamingConfig() = default;
    // Reads a "metadata.json". Throws std::filesystem::filesystem_error (unreadable), nlohmann::json::exception
    // (parse_error when it is not JSON, out_of_range for a number no double holds) or ASRError::processingFailed
    // (not an object, or a value out of range).
    static NemotronStreamingConfig fromFile(const std::filesystem::path& metadataFile);

    // One mel frame per 160 samples.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // Bytes of the arrays one stream holds sized from the metadata: the encoder caches and the decoder's state
    // (three times: the stream's, a chunk's update and a prefetched next chunk's), the mel input and the chunk's
    // audio (twice).
    std::int64_t memoryBytes() const;

    // Throws ASRError::processingFailed naming the metadata key of the first value out of range, or the keys that
    // size the largest arrays when memoryBytes() passes MemoryBudget::limitBytes.
    void validate() const;

    bool operator==(const NemotronStreamingConfig&) const = default;
};

// The multilingual model's geometry, with its language prompts and language-tag tokens.
struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
    std::set<std::int64_t> langTagTokenIds;

    NemotronMultilingualStreamingConfig() = default;
    // As NemotronStreamingConfig::fromFile.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& metadataFile);

    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // The prompt of a language code: exact, then with "_" as "-", then "ll-RR", then the bare language;
    // defaultPromptId when nothing matches or no code is given.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    // As NemotronStreamingConfig.
    std::int64_t memoryBytes() const;
    void validate() const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

// The English model's chunk lengths.
class NemotronChunkSize {
public:
    enum Value : std::int64_t { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

    constexpr NemotronChunkSize(Value value) : value_(value) {}  // NOLINT: a chunk size is its case
    constexpr operator Value() const { return value_; }

    // Exactly 2240, 1120 or 560.
    static std::optional<NemotronChunkSize> fromRawValue(std::int64_t rawValue);
    static const std::array<NemotronChunkSize, 3>& allCases();

    constexpr std::int64_t rawValue() const { return value_; }
    // The repository entry this chunk length is downloaded from.
    Repo repo() const;
    // "nemotron_coreml_<ms>ms": the repository folder of this chunk length.
    std::string subdirectory() const;

private:
    Value value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::NemotronChunkSize> {
    std::size_t operator()(sonoscribe::NemotronChunkSize size) const noexcept {
        return std::hash<std::int64_t>{}(size.rawValue());
    }
};
