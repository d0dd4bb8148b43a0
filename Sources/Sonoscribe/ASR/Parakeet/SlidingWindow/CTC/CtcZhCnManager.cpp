/*
 * Turns up to one window of Mandarin audio into text through a fixed chain. The samples are copied
 * into a zero-padded float32 window, and the preprocessor turns that window and a valid length
 * into a mel and its length. The encoder turns those into "encoder_output", the decoder head turns
 * that into "ctc_logits", and a greedy CTC decode trimmed of all white space gives the text. Both
 * public transcribe overloads take the mutex and then share transcribeSamples, so every private
 * step runs under that lock. Each step reads its outputs by name and throws
 * ASRError::processingFailed when one is missing.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"

namespace sonoscribe {

namespace {

using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// load passes this as maxAudioSamples, so every preprocessor input has exactly this many samples,
// whatever the audio's length.
constexpr std::int64_t kWindowSamples = 240000;  // 15 s at 16 kHz
constexpr std::int64_t kSampleRate = 16000;

// The multi-array output `name`, or null when the model gave none.
std::shared_ptr<MLMultiArray> arrayOutput(const MLFeatureProvider& outputs, std::string_view name) {
    // Callers turn a null result into ASRError::processingFailed naming the output they wanted.
    const std::optional<MLFeatureValue> value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

// The models are checked before the numbers, so a record missing a model reports that first.
CtcZhCnManager::CtcZhCnManager(Models models, std::int64_t maxAudioSamples, std::int64_t sampleRate)
    : models_(std::move(models)), maxAudioSamples_(maxAudioSamples), sampleRate_(sampleRate) {
    // No pipeline step checks its model again before calling prediction on it, so all three are
    // required here.
    if (!models_.preprocessor || !models_.encoder || !models_.decoder) {
        throw std::invalid_argument("CtcZhCnManager needs a preprocessor, an encoder and a decoder");
    }
    // "audio_length" is an int32.
    if (maxAudioSamples_ <= 0 || maxAudioSamples_ > std::numeric_limits<std::int32_t>::max() || sampleRate_ <= 0) {
        throw std::invalid_argument("CtcZhCnManager needs a positive window of at most 2^31 - 1 samples and a "
                                    "positive sample rate");
    }
}

// Only the chosen encoder is downloaded, and the same progress handler serves both the download
// and the load.
std::unique_ptr<CtcZhCnManager> CtcZhCnManager::load(bool useInt8Encoder,
                                                     const std::optional<MLModelConfiguration>& configuration,
                                                     const DownloadProgressHandler& progressHandler) {
    const std::filesystem::path folder =
        Models::download(/*directory=*/std::nullopt, useInt8Encoder,
                         /*downloadBothEncoders=*/false, /*force=*/false, progressHandler);
    return std::make_unique<CtcZhCnManager>(Models::load(folder, useInt8Encoder, configuration, progressHandler),
                                            kWindowSamples, kSampleRate);
}

std::string CtcZhCnManager::transcribe(std::span<const float> audio, std::optional<std::int64_t> audioLength) {
    const std::lock_guard lock(mutex_);
    const auto count = static_cast<std::int64_t>(audio.size());
    // A length past the samples would have the preprocessor treat padding as speech.
    const std::int64_t valid = std::clamp<std::int64_t>(audioLength.value_or(count), 0, count);
    // E.g. 1,000 samples with audioLength 5,000 give 1,000, and with -5 they give 0.
    // transcribeSamples then also caps the value at the window.
    return transcribeSamples(audio, valid);
}

// Every resampled sample counts as valid; a file longer than the window is cut later, in
// padOrTruncateAudio.
std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioURL) {
    const std::lock_guard lock(mutex_);
    const std::vector<float> samples = AudioConverter(static_cast<double>(sampleRate_)).resampleAudioFile(audioURL);
    return transcribeSamples(samples, static_cast<std::int64_t>(samples.size()));
}

// E.g. 300,000 valid samples against a 240,000-sample window: the signal is cut to 240,000 and the
// preprocessor is told 240,000, so the length never exceeds the signal it describes.
std::string CtcZhCnManager::transcribeSamples(std::span<const float> audio, std::int64_t validLength) const {
    const MelOutput mel = runPreprocessor(padOrTruncateAudio(audio), std::min(maxAudioSamples_, validLength));
    return greedyCtcDecode(*runCtcDecoder(runEncoder(mel)));
}

// E.g. 100,000 samples fill the first 100,000 slots, and the other 140,000 keep the zeros the new
// array starts with.
std::shared_ptr<MLMultiArray> CtcZhCnManager::padOrTruncateAudio(std::span<const float> audio) const {
    if (static_cast<std::int64_t>(audio.size()) > maxAudioSamples_) {
        logger_.warning("Audio of " + std::to_string(audio.size()) + " samples is longer than the " +
                        std::to_string(maxAudioSamples_) + "-sample limit; only its first " +
                        std::to_string(maxAudioSamples_) + " samples are transcribed");
        // Cutting before the copy keeps memcpy from writing past the window's storage.
        audio = audio.first(static_cast<std::size_t>(maxAudioSamples_));
    }
    auto signal = MLMultiArray::make({1, maxAudioSamples_}, MLMultiArrayDataType::float32);  // zero-filled
    // An empty span may carry a null data pointer, which memcpy must not get even for zero bytes.
    if (!audio.empty()) {
        std::memcpy(signal->storage<float>().data(), audio.data(), audio.size_bytes());
    }
    return signal;
}

CtcZhCnManager::MelOutput CtcZhCnManager::runPreprocessor(std::shared_ptr<MLMultiArray> audio,
                                                          std::int64_t audioLength) const {
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // The narrowing cannot overflow: the value is at most maxAudioSamples_, which the constructor
    // limits to the int32 range.
    length->storage<std::int32_t>()[0] = static_cast<std::int32_t>(audioLength);
    const auto outputs = models_.preprocessor->prediction(
        MLDictionaryFeatureProvider(Arrays{{"audio_signal", std::move(audio)}, {"audio_length", std::move(length)}}));
    // Both outputs are read before the check, so either one missing throws the same error.
    MelOutput mel{arrayOutput(*outputs, "mel"), arrayOutput(*outputs, "mel_length")};
    if (!mel.mel || !mel.melLength) {
        throw ASRError::processingFailed("Failed to extract mel or mel_length from preprocessor output");
    }
    return mel;
}

std::shared_ptr<MLMultiArray> CtcZhCnManager::runEncoder(const MelOutput& mel) const {
    // The preprocessor's arrays are handed over as shared pointers, in the layout and type it
    // produced.
    const auto outputs = models_.encoder->prediction(
        MLDictionaryFeatureProvider(Arrays{{"audio_signal", mel.mel}, {"length", mel.melLength}}));
    auto encoded = arrayOutput(*outputs, "encoder_output");
    if (!encoded) {
        throw ASRError::processingFailed("Failed to extract encoder_output from encoder");
    }
    return encoded;
}

std::shared_ptr<MLMultiArray> CtcZhCnManager::runCtcDecoder(std::shared_ptr<MLMultiArray> encoderOutput) const {
    const auto outputs =
        models_.decoder->prediction(MLDictionaryFeatureProvider(Arrays{{"encoder_output", std::move(encoderOutput)}}));
    auto logits = arrayOutput(*outputs, "ctc_logits");
    if (!logits) {
        throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
    }
    return logits;
}

// Whole White_Space trimming also drops line breaks at the ends. The blank id comes from the
// loaded model record.
std::string CtcZhCnManager::greedyCtcDecode(const MLMultiArray& logits) const {
    // Throws ASRError::processingFailed naming the shape of anything but a float [batch >= 1, T, V].
    return ctcGreedyDecode(logits, models_.vocabulary, models_.blankId, CtcTextTrim::whiteSpace);
}

}  // namespace sonoscribe
