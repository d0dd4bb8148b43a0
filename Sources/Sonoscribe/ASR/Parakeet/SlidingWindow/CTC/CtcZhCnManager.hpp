#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnConfig.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Mandarin speech of up to 15 s to text with the Parakeet CTC zh-CN set, in one pass: the audio is padded or cut
// to a fixed window of `maxAudioSamples`, run through the preprocessor, the encoder and the CTC decoder head, and
// the logits are decoded greedily (blank 7000).
//
// Calls run one at a time, each from the same state. Failures throw ASRError::processingFailed for a missing or
// unreadable model output; the runtime's and the audio converter's errors pass through.
class CtcZhCnManager {
public:
    using Models = ParakeetLanguageModels<CtcZhCnConfig>;

    // Throws std::invalid_argument for a record without its three models, a window that is not 1 to 2^31 - 1
    // samples long, or a sample rate that is not positive.
    CtcZhCnManager(Models models, std::int64_t maxAudioSamples, std::int64_t sampleRate);

    // Downloads the set into the default folder unless present (the int8 or the fp32 encoder), loads it with
    // `configuration` (default: the set's) and returns a manager for 240,000 samples at 16 kHz.
    static std::unique_ptr<CtcZhCnManager> load(bool useInt8Encoder = true,
                                                const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {});

    // Mono samples at sampleRate() to text, possibly empty. The preprocessor is told `audioLength` valid samples
    // (default: all), never more than the samples given or the window holds. Audio longer than the window is
    // transcribed from its first maxAudioSamples() samples, with a warning.
    std::string transcribe(std::span<const float> audio, std::optional<std::int64_t> audioLength = std::nullopt);
    // An audio file in any readable format, converted to mono at sampleRate(), to text.
    std::string transcribe(const std::filesystem::path& audioURL);

    const Models& models() const noexcept { return models_; }
    std::int64_t maxAudioSamples() const noexcept { return maxAudioSamples_; }
    std::int64_t sampleRate() const noexcept { return sampleRate_; }

private:
    struct MelOutput {
        std::shared_ptr<MLMultiArray> mel;
        std::shared_ptr<MLMultiArray> melLength;
    };

    std::string transcribeSamples(std::span<const float> audio, std::int64_t validLength) const;
    // "audio_signal" [1, maxAudioSamples]: the samples, zero-padded or cut.
    std::shared_ptr<MLMultiArray> padOrTruncateAudio(std::span<const float> audio) const;
    // "audio_signal" [1, maxAudioSamples] float32 and "audio_length" [1] int32 give "mel" and "mel_length".
    MelOutput runPreprocessor(std::shared_ptr<MLMultiArray> audio, std::int64_t audioLength) const;
    // "audio_signal" (the mel as the preprocessor gave it) and "length" ("mel_length") give "encoder_output".
    std::shared_ptr<MLMultiArray> runEncoder(const MelOutput& mel) const;
    // "encoder_output" as the encoder gave it gives "ctc_logits", which decoding reads as float [1, T, V].
    std::shared_ptr<MLMultiArray> runCtcDecoder(std::shared_ptr<MLMultiArray> encoderOutput) const;
    std::string greedyCtcDecode(const MLMultiArray& logits) const;

    const Models models_;
    const std::int64_t maxAudioSamples_;
    const std::int64_t sampleRate_;
    const AppLogger logger_{"CtcZhCnManager"};
    std::mutex mutex_;  // held through each transcription
};

}  // namespace sonoscribe
