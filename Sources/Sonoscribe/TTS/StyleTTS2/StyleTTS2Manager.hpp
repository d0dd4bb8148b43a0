#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2Phonemizer.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace sonoscribe {

// The StyleTTS2 engine: speaks English text, IPA or symbol ids in the voice of a reference recording, as mono
// float samples at 24 kHz. initialize() fetches and loads the stage models, the G2P assets and the word lexicon;
// cleanup() releases the models, and a later initialize() builds everything anew from the cache.
//
// alpha weighs the sampled style against the reference's in the acoustic half of the style, beta in the prosodic
// half; equal inputs and seeds give equal noise (seed 0 stands for a fixed one).
//
// One mutex is held through each operation: overlapping initialize() calls load once, and cleanup() waits for a
// synthesis in flight. Every failure is a StyleTTS2Error unless said otherwise.
class StyleTTS2Manager {
public:
    static constexpr float defaultAlpha = StyleTTS2Constants::defaultAlpha;
    static constexpr float defaultBeta = StyleTTS2Constants::defaultBeta;

    // `directory`: the base cache folder of the model repository; none for <synthesis cache>/"Models". The G2P
    // assets and the lexicon always live in the default root, where the shared G2P model reads them.
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              MLComputeUnits computeUnits = MLComputeUnits::all);
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    // A manager over `cacheDirectory` after initialize(); its errors pass up.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        MLComputeUnits computeUnits = MLComputeUnits::all);

    bool isAvailable() const;

    // Returns at once when ready. Download, model and G2P load errors pass up unchanged (a failure after the
    // models loaded leaves them loaded); a lexicon that cannot be read is logged and every word then goes to the
    // G2P model.
    void initialize();

    // Text through the phonemiser; throws phonemizationFailed before the reference is read when no word resolves.
    std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudio,
                                  float alpha = defaultAlpha, float beta = defaultBeta, std::uint64_t noiseSeed = 0);
    // IPA encoded as it is, after the pad id.
    std::vector<float> synthesizeFromIPA(std::string_view ipa, const std::filesystem::path& referenceAudio,
                                         float alpha = defaultAlpha, float beta = defaultBeta,
                                         std::uint64_t noiseSeed = 0);
    // Symbol ids as they are (no pad is added).
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds,
                                  const std::filesystem::path& referenceAudio, float alpha = defaultAlpha,
                                  float beta = defaultBeta, std::uint64_t noiseSeed = 0);
    // With a reference log-mel of 80 rows of `referenceMelFrames` values, as referenceMel() gives.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::int64_t referenceMelFrames, float alpha = defaultAlpha,
                                  float beta = defaultBeta, std::uint64_t noiseSeed = 0);

    // The reference log-mel of a recording. A file that cannot be read or converted is unsupportedReferenceAudio.
    StyleTTS2MelExtractor::Result referenceMel(const std::filesystem::path& referenceAudio) const;

    void cleanup();

private:
    friend struct StyleTTS2ManagerTestAccess;

    std::vector<float> synthesizeLocked(std::span<const std::int32_t> tokenIds,
                                        const std::filesystem::path& referenceAudio, float alpha, float beta,
                                        std::uint64_t noiseSeed);
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);

    const AppLogger logger_{"StyleTTS2Manager"};
    mutable std::mutex mutex_;
    const std::optional<std::filesystem::path> directory_;
    const MLComputeUnits computeUnits_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::optional<StyleTTS2Phonemizer> phonemizer_;
    std::optional<StyleTTS2MelExtractor> melExtractor_;
    std::unique_ptr<StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace sonoscribe
