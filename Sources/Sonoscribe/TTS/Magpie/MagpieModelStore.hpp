#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"
#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"

namespace sonoscribe {

// Which chunked codec decoder the store tries first.
class MagpieNanocodecPrecision {
public:
    enum Case : std::uint8_t { fp16, fp32, fp32Pal };

    constexpr MagpieNanocodecPrecision(Case value) noexcept : value_(value) {}  // NOLINT: a precision is its case
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<Case, 3> allCases{fp16, fp32, fp32Pal};

    // Exact match of "fp16", "fp32" or "fp32Pal".
    static std::optional<MagpieNanocodecPrecision> fromRawValue(std::string_view rawValue) noexcept;
    std::string_view rawValue() const noexcept;
    // "nanocodec_decoder_v2.mlmodelc" (fp16), "..._v3..." (fp32), "..._v4..." (fp32Pal).
    std::string_view fileName() const noexcept;
    // The codec's compute units: the decoder's for fp16, CPU only for the 32-bit ones.
    MLComputeUnits computeUnits(MLComputeUnits decoderUnits) const noexcept;
    // This precision first, then the others in their fallback order.
    std::array<MagpieNanocodecPrecision, 3> fallbackOrder() const noexcept;

private:
    Case value_;
};

// Owns everything Magpie loads from disk: the text encoder, decoder step, optional decoder prefill and one codec
// decoder (by precision, with fallbacks, else the legacy one), the constants bundle and the local-transformer
// weights. The first load has the resource downloader make the model folder complete.
//
// One mutex is held through each operation. The store counts as loaded only once everything loaded: a failed
// load leaves it empty (the model folder, once known, is kept) so that a later load tries again. Accessors hand
// out shared references; the bundle and weights are shared read-only, never copied.
class MagpieModelStore {
public:
    // `directory`: the cache root (none: the downloader's default). Loads nothing.
    explicit MagpieModelStore(std::optional<std::filesystem::path> directory = std::nullopt,
                              MLComputeUnits computeUnits = MLComputeUnits::all,
                              std::set<MagpieLanguage> preferredLanguages = {},
                              MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);
    MagpieModelStore(const MagpieModelStore&) = delete;
    MagpieModelStore& operator=(const MagpieModelStore&) = delete;

    // Ensures the assets (with the prefill and the preferred languages' tokenizers) and loads everything, unless
    // loaded. Throws the downloader's errors unchanged; MagpieError::modelFileNotFound for a missing or incomplete
    // required bundle, corruptedModel for one that fails to load; the loaders' errors for constants and weights.
    void loadIfNeeded();

    // Each throws MagpieError::notInitialized unless loaded (decoderPrefill() also when no prefill was found).
    std::shared_ptr<MLModel> textEncoder() const;
    std::shared_ptr<MLModel> decoderStep() const;
    std::shared_ptr<MLModel> nanocodecDecoder() const;
    std::shared_ptr<MLModel> decoderPrefill() const;
    bool hasDecoderPrefill() const;
    std::shared_ptr<const MagpieConstantsBundle> constants() const;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer() const;
    // The model folder; throws MagpieError::notInitialized before the first successful asset check.
    std::filesystem::path repoDir() const;

    // Drops the models, the bundle and the weights; the model folder stays known.
    void unload();

private:
    friend struct MagpieTestAccess;

    struct Loaded {
        std::shared_ptr<MLModel> textEncoder;
        std::shared_ptr<MLModel> decoderStep;
        std::shared_ptr<MLModel> nanocodecDecoder;
        std::shared_ptr<MLModel> decoderPrefill;
        std::shared_ptr<const MagpieConstantsBundle> constants;
        std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer;
    };

    Loaded load(const std::filesystem::path& repoDir) const;
    // A required model that is absent throws; an optional one is logged and comes back null.
    enum class Presence { required, optional };
    std::shared_ptr<MLModel> loadModel(const std::filesystem::path& repoDir, std::string_view fileName,
                                       MLComputeUnits computeUnits, Presence presence) const;
    const Loaded& loaded() const;

    AppLogger logger_{"MagpieModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const MLComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;

    mutable std::mutex mutex_;
    std::optional<Loaded> loaded_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonoscribe
