#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieModelStore.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"

namespace sonoscribe {

class MagpieSynthesizer;
class MagpieTokenizer;

// The Magpie text-to-speech engine: speaks text in eight languages with one of five built-in speakers, as mono
// samples at 22,050 Hz. initialize() downloads what is missing (the model folder "magpie-tts" and the preferred
// languages' tokenizer files), loads the models and warms them up; another language's tokenizer files can be
// fetched later with prepareLanguage().
//
// One mutex is held through each operation: overlapping initialize() calls load once, a synthesis waits for a
// running initialisation, and cleanup() waits for a synthesis in flight.
class MagpieTtsManager {
public:
    // `directory`: the cache root holding "magpie-tts"; none for the synthesis cache's "Models". Loads nothing.
    explicit MagpieTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                              MLComputeUnits computeUnits = MLComputeUnits::all,
                              std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english},
                              MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);
    ~MagpieTtsManager();
    MagpieTtsManager(const MagpieTtsManager&) = delete;
    MagpieTtsManager& operator=(const MagpieTtsManager&) = delete;

    // A manager over `cacheDirectory` after initialize(); its errors pass through.
    static std::unique_ptr<MagpieTtsManager> downloadAndCreate(
        std::set<MagpieLanguage> languages = {MagpieLanguage::english},
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        MLComputeUnits computeUnits = MLComputeUnits::all,
        MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);

    // Nothing when ready. Throws the store's errors (the manager unchanged) and MagpieError::notInitialized when
    // the loaded store has no constants or model folder (the store is kept). A failing warm-up is only logged.
    void initialize();
    // Fetches the language's missing tokenizer files into the model folder. Throws MagpieError::notInitialized
    // before a store was loaded, the downloader's errors otherwise.
    void prepareLanguage(MagpieLanguage language);
    // Throw MagpieError::notInitialized unless ready, the synthesizer's errors otherwise.
    MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker = MagpieSpeaker::speaker0,
                                     MagpieLanguage language = MagpieLanguage::english,
                                     const MagpieSynthesisOptions& options = MagpieSynthesisOptions::default_());
    MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes,
                                     MagpieSpeaker speaker = MagpieSpeaker::speaker0,
                                     const MagpieSynthesisOptions& options = MagpieSynthesisOptions::default_());
    void warmup();
    // Unloads the models; the manager may be initialised again. Never fails.
    void cleanup() noexcept;

    // Ready: initialize() has completed (whether or not its warm-up succeeded) and no cleanup() followed.
    bool isAvailable() const noexcept { return available_.load(); }

private:
    friend struct MagpieTestAccess;

    std::shared_ptr<MagpieSynthesizer> readySynthesizer() const;

    AppLogger logger_{"MagpieTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const MLComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;

    mutable std::mutex mutex_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
    std::atomic<bool> available_{false};
};

}  // namespace sonoscribe
