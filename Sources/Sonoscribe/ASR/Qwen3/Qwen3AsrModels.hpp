#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

namespace sonoscribe {

class MappedFile;

// The model repository of a Qwen3 set: single precision or 8-bit weights.
class Qwen3AsrVariant {
public:
    enum Value : std::uint8_t { f32, int8 };

    constexpr Qwen3AsrVariant(Value value) : value_(value) {}  // NOLINT: a variant is its case
    constexpr operator Value() const { return value_; }

    static constexpr std::array<Value, 2> allCases{f32, int8};
    // Exactly "f32" or "int8".
    static std::optional<Qwen3AsrVariant> fromRawValue(std::string_view rawValue);

    std::string_view rawValue() const { return value_ == f32 ? "f32" : "int8"; }
    Repo repo() const { return value_ == f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

private:
    Value value_;
};

// The token embedding matrix of "qwen3_asr_embeddings.bin": a little-endian header of row count (151936) and
// row width (1024) as unsigned 32-bit numbers, then the rows as IEEE half-precision values, row-major by
// token id, 311,164,936 bytes in all. The file is mapped read-only; a row is widened to single precision only
// when asked for. Immutable; any number of threads may read at once.
class EmbeddingWeights {
public:
    static constexpr std::size_t headerSize = 8;
    static constexpr std::size_t expectedFileSize = headerSize + std::size_t{151936} * 1024 * 2;

    // Throws Qwen3AsrError::invalidVocabulary for fewer than 8 bytes and generationFailed for a header or size
    // other than the model's; file errors as std::system_error.
    explicit EmbeddingWeights(const std::filesystem::path& file);
    ~EmbeddingWeights();
    EmbeddingWeights(const EmbeddingWeights&) = delete;
    EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

    std::int64_t vocabSize() const noexcept { return vocabSize_; }
    std::int64_t hiddenSize() const noexcept { return hiddenSize_; }

    // The row of a token id; zeros for an id outside 0 ..< vocabSize.
    std::vector<float> embedding(std::int64_t tokenId) const;
    // The same into `destination`, which must hold hiddenSize values.
    void copyEmbedding(std::int64_t tokenId, std::span<float> destination) const;
    // One row per id, in order.
    std::vector<std::vector<float>> embeddings(std::span<const std::int32_t> tokenIds) const;

private:
    std::unique_ptr<const MappedFile> data_;
    std::int64_t vocabSize_ = 0;
    std::int64_t hiddenSize_ = 0;
};

// Token id to byte-level piece, as "vocab.json" holds it inverted.
using Qwen3Vocabulary = std::unordered_map<std::int64_t, std::string>;

// A loaded Qwen3 set: audio encoder, stateful decoder, embedding matrix and vocabulary. Immutable once built;
// copies share the models and the matrix.
//
// A variant's folder holds "qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
// "qwen3_asr_embeddings.bin" and "vocab.json". A model present only as "<name>.mlpackage" is compiled once and
// the bundle kept beside it (safely with concurrent loaders). Log lines go to syslog only ("Qwen3AsrModels").
struct Qwen3AsrModels {
    using ProgressHandler = DownloadProgressHandler;
    using PackageCompiler = MLModelConfigurationUtils::PackageCompiler;

    static constexpr std::string_view audioEncoderName = "qwen3_asr_audio_encoder_v2";
    static constexpr std::string_view decoderStatefulName = "qwen3_asr_decoder_stateful";
    static constexpr std::string_view embeddingsFileName = "qwen3_asr_embeddings.bin";
    static constexpr std::string_view vocabularyFileName = "vocab.json";

    std::shared_ptr<MLModel> audioEncoder;
    std::shared_ptr<MLModel> decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    std::shared_ptr<const Qwen3Vocabulary> vocabulary;

    // Loads a complete set, both models with the given compute units. Throws Qwen3AsrError::modelNotFound for
    // a missing model or file and invalidVocabulary for a "vocab.json" that is not an object of integer ids;
    // the runtime's, the compiler's, the file system's and the JSON parser's errors pass through.
    static Qwen3AsrModels load(const std::filesystem::path& folder, MLComputeUnits computeUnits,
                               const PackageCompiler& compiler = {});
    // Makes sure the variant's files are in `to` (default: defaultCacheDirectory) and returns that folder.
    // `force` removes the folder first; otherwise a folder where modelsExist holds is returned at once. The
    // default folder is filled by the downloader in place; a named one is downloaded beside it and moved in.
    // Throws the hub's errors, and Qwen3AsrError::modelNotFound when a file is still missing afterwards.
    static std::filesystem::path download(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to,
                                          bool force, const ProgressHandler& progressHandler = {});
    static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to,
                                          MLComputeUnits computeUnits, const ProgressHandler& progressHandler = {});
    // <models root>/qwen3-asr-0.6b/<variant>.
    static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
    // Both compiled bundles complete, the embeddings file and the vocabulary present.
    static bool modelsExist(const std::filesystem::path& folder);
    // "vocab.json" of `folder`, inverted.
    static Qwen3Vocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonoscribe
