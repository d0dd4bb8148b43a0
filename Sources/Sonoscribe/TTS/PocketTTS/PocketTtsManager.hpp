#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsPrecision.hpp"

namespace sonoscribe {

class PocketTtsSession;

// The PocketTTS engine for one language: initialise once (downloads and loads the pack), then speak text as WAV
// bytes, detailed results, frame streams, incremental sessions or WAV files, in prepared voices (by name; none
// means the default voice) or in voices cloned from recordings. Audio is mono 24 kHz.
//
// Operations run one at a time (one mutex held through each); streams and sessions it returns run on their own
// threads and keep working after cleanup(). Each call without a seed draws a fresh one.
class PocketTtsManager {
public:
    using SynthesisResult = PocketTtsSynthesizer::SynthesisResult;
    using FrameStream = PocketTtsSynthesizer::FrameStream;
    using ModelLoader = PocketTtsModelStore::ModelLoader;

    static constexpr float defaultTemperature = PocketTtsConstants::temperature;
    static constexpr int defaultMaxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;

    // `directory` is the base folder of "Models" (none: the synthesis cache). Loads nothing.
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16, ModelLoader loader = {});

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;
    const std::shared_ptr<PocketTtsModelStore>& modelStore() const { return modelStore_; }

    // Loads whatever the store still lacks; a failure leaves the manager as it was.
    void initialize();

    // Every synthesis operation throws PocketTTSError::modelNotFound "PocketTTS model not initialized" before
    // initialize() or after cleanup().
    std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                         float temperature = defaultTemperature, bool deEss = false,
                                         int maxTokensPerChunk = defaultMaxTokensPerChunk);
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         float temperature = defaultTemperature, bool deEss = false,
                                         int maxTokensPerChunk = defaultMaxTokensPerChunk);
    SynthesisResult synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                       float temperature = defaultTemperature, bool deEss = false,
                                       int maxTokensPerChunk = defaultMaxTokensPerChunk);
    FrameStream synthesizeStreaming(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = defaultTemperature,
                                    int maxTokensPerChunk = defaultMaxTokensPerChunk);
    FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                    float temperature = defaultTemperature,
                                    int maxTokensPerChunk = defaultMaxTokensPerChunk);
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = defaultTemperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = defaultTemperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    // Synthesises first, then renames a complete temporary file over `output`: a file already there survives
    // every failure.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& output,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = defaultTemperature, bool deEss = false,
                          int maxTokensPerChunk = defaultMaxTokensPerChunk);

    // Not checked here: an unknown name fails at its first use.
    void setDefaultVoice(std::string voice);
    // Marks the manager uninitialised; the store keeps what it loaded.
    void cleanup();

    // Cloning needs no initialize(): the encoder is downloaded and loaded on first use.
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& recording);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& recording, const std::filesystem::path& output);
    static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

    // Whole-text de-essing at 24 kHz: the 80 Hz rumble filter, then (from 3 samples) a fixed 6 kHz, -3 dB
    // high-shelf biquad.
    static void deEss(std::span<float> samples);

private:
    void requireInitialized() const;
    std::string voiceName(const std::optional<std::string>& voice) const;
    SynthesisResult synthesizeLocked(std::string_view text, const std::optional<std::string>& voice,
                                     float temperature, bool deEss, int maxTokensPerChunk);

    mutable std::mutex mutex_;
    AppLogger logger_{"PocketTtsManager"};
    std::shared_ptr<PocketTtsModelStore> modelStore_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
    PocketTtsLanguage language_;
};

}  // namespace sonoscribe
