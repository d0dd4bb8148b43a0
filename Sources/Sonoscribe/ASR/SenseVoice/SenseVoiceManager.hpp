#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Speech to text with the SenseVoice model set: preprocessor, encoder at the smallest bucket with the manager's
// language and text-normalisation ids, greedy CTC over T + 4 positions, and every "<|…|>" tag removed.
//
// One utterance per call: at most 1800 feature frames are used, and what lies beyond is cut with a warning.
// Calls run one at a time; each starts from nothing. Failures throw ASRError::processingFailed for missing or
// unreadable model outputs; the runtime's and the audio converter's errors pass through.
class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

    // Downloads the models unless present, loads them and returns a manager with the default language (0) and
    // text normalisation (15).
    static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                   const SenseVoiceModels::ProgressHandler& progressHandler);

    // 16 kHz mono samples (nominal range -1 to 1) to text, possibly empty.
    std::string transcribe(std::span<const float> audio);
    // An audio file, converted to 16 kHz mono, to text.
    std::string transcribe(const std::filesystem::path& audioURL);

    const SenseVoiceModels& models() const noexcept { return models_; }
    std::int32_t language() const noexcept { return language_; }
    std::int32_t textNorm() const noexcept { return textNorm_; }

private:
    std::string transcribeSamples(std::span<const float> audio) const;
    // "speech" [1, bucket, 560] float32 (at most 1,800 feature frames), "speech_lengths", "language" and
    // "textnorm" [1] int32 give "ctc_logits" [1, positions, vocabulary], checked; returned with the number of
    // valid positions (the frames plus the encoder's 4 query positions).
    std::pair<std::shared_ptr<MLMultiArray>, std::int64_t> runEncoder(const MLMultiArray& features) const;
    std::string decode(const MLMultiArray& logits, std::int64_t validFrames) const;

    const SenseVoiceModels models_;
    const std::int32_t language_;
    const std::int32_t textNorm_;
    const AppLogger logger_{"SenseVoiceManager"};
    std::mutex mutex_;  // held through each call
};

}  // namespace sonoscribe
