#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace sonoscribe {

class Supertonic3ModelStore;

// The Supertonic3 engine: speaks text in 32 language codes with a preset voice style, as mono samples at the
// configuration's rate (44,100 Hz by default). Voice styles come from Supertonic3ResourceDownloader::
// loadVoiceStyle.
//
// initialize() holds the manager's mutex through its run, so overlapping calls load once. A synthesis takes
// shared references to the synthesizer under the mutex and runs its predictions outside every lock; a cleanup()
// meanwhile frees nothing that synthesis uses, and its next model fetch fails with notInitialized.
class Supertonic3Manager {
public:
    using UniformSource = Supertonic3Synthesizer::UniformSource;

    // `directory`: the models root holding "supertonic-3"; none for the default cache root. `random`: the uniform
    // source of the latent noise, the platform's unseeded one when empty. Loads nothing.
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                MLComputeUnits computeUnits = MLComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_(),
                                UniformSource random = {});
    ~Supertonic3Manager();
    Supertonic3Manager(const Supertonic3Manager&) = delete;
    Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

    // A manager over `cacheDirectory` after initialize(); its errors pass through.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        MLComputeUnits computeUnits = MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_(), UniformSource random = {});

    // Downloads what is missing, loads the models and reads the character table; nothing when ready. Throws
    // Supertonic3Error (notInitialized, unicodeIndexerLoadFailed and the store's errors); a failed call leaves
    // the manager not ready and may be repeated.
    void initialize();

    // Cuts the text into chunks (90 characters for "ko" and "ja", else 110; a chunk whose processed text exceeds
    // the models' 128 positions is cut again at halved limits), speaks them in order and joins them with
    // `silenceDuration` seconds of silence (none when it is not positive). The duration adds the chunks' predicted
    // durations and the positive silence per join. Throws Supertonic3Error: notInitialized, inferenceFailed
    // (stage "synthesize") for a negative `totalSteps` or a speed or silence that is not finite, emptyText when
    // no chunk results, textTooLong for a word that cannot fit, and every error of the synthesizer.
    Supertonic3Speech synthesize(std::string_view text, const std::string& language, const Supertonic3VoiceStyle& style,
                                 std::int64_t totalSteps = Supertonic3Constants::defaultTotalSteps,
                                 float speed = Supertonic3Constants::defaultSpeed,
                                 float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;

    // Releases the models; afterwards the manager is not ready.
    void cleanup() noexcept;

    bool isAvailable() const;

private:
    friend struct Supertonic3TestAccess;

    AppLogger logger_{"Supertonic3Manager"};
    const std::optional<std::filesystem::path> directory_;
    const MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    const UniformSource random_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonoscribe
