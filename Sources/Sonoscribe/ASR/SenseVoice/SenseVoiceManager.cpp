/*
 * Turns 16 kHz mono audio into text with the SenseVoice models. Each transcribe call takes the
 * mutex. transcribeSamples then runs the preprocessor, and runEncoder caps the feature frames at
 * 1800, picks a bucket and runs the encoder with the manager's language and text-normalisation
 * ids. decode greedy-decodes the valid CTC positions and strips the tags. The model input and
 * output helpers are shared with Paraformer, so the static_asserts stop the build if the two
 * configurations' waveform scale or feature width differ.
 */
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceManager.hpp"

#include <algorithm>
#include <map>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerModelIO.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

namespace {

using Config = SenseVoiceConfig;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// The shared model inputs and outputs assume the Paraformer front end.
static_assert(Config::waveformScale == ParaformerConfig::waveformScale);
static_assert(Config::featureDim == ParaformerConfig::featureDim);

// Every "<|" … "|>" span without a "|" inside, removed (the pattern <\|[^|]*\|> matched left to right).
std::string withoutTags(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // Example: in "a<|en|>b" the scan reaches "<|" at index 1, finds the next '|' at index 4,
        // sees "|>" there and jumps to index 6, giving "ab".
        if (text.compare(at, 2, "<|") == 0) {
            const std::size_t bar = text.find('|', at + 2);
            // The first '|' after the opening must begin "|>". In "<|a|b|>" it begins "|b", so the
            // '<' is kept and the rest is copied as text, just as the pattern would not match
            // there.
            if (bar != std::string_view::npos && text.compare(bar, 2, "|>") == 0) {
                at = bar + 2;
                continue;
            }
        }
        kept += text[at++];
    }
    return kept;
}

}  // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const SenseVoiceModels::ProgressHandler& progressHandler) {
    return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                               Config::defaultLanguage, Config::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) {
    const std::lock_guard lock(mutex_);
    return transcribeSamples(audio);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    // Decoding and resampling the file also happen while the lock is held.
    const std::lock_guard lock(mutex_);
    return transcribeSamples(AudioConverter().resampleAudioFile(audioURL));
}

std::string SenseVoiceManager::transcribeSamples(std::span<const float> audio) const {
    const auto features = ParaformerModelIO::runPreprocessor(*models_.preprocessor, audio, "SenseVoice");
    const auto [logits, validFrames] = runEncoder(*features);
    return decode(*logits, validFrames);
}

std::pair<std::shared_ptr<MLMultiArray>, std::int64_t> SenseVoiceManager::runEncoder(
    const MLMultiArray& features) const {
    // Dimension 1 of the preprocessor output is the feature-frame count. After the cut, the
    // reduced count is what both speech() and speech_lengths receive.
    std::int64_t frames = features.shape()[1];
    if (frames > Config::maxFrames) {
        logger_.warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                        std::to_string(Config::maxFrames) + " frames");
        frames = Config::maxFrames;
    }
    // Example: 300 frames pick bucket 512, while speech_lengths still reports 300.
    const std::int64_t bucket = Config::pickBucket(frames);
    const auto outputs = models_.encoder->prediction(MLDictionaryFeatureProvider(Arrays{
        {"speech", ParaformerModelIO::speech(features, frames, bucket)},
        {"speech_lengths", ParaformerModelIO::int32Scalar(frames)},
        {"language", ParaformerModelIO::int32Scalar(language_)},
        {"textnorm", ParaformerModelIO::int32Scalar(textNorm_)},
    }));
    auto logits = ParaformerModelIO::output(*outputs, "ctc_logits", "SenseVoice encoder produced no `ctc_logits`");
    const auto& shape = logits->shape();
    // The position count (dimension 1) is not checked here; decode clamps it instead.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] < 1) {
        throw ParaformerModelIO::unreadable("SenseVoice encoder output `ctc_logits`", *logits,
                                            "[1, positions, vocabulary ≥ 1]");
    }
    // Example: 300 frames give 304 valid positions, and any positions beyond that are not decoded.
    return {std::move(logits), frames + Config::numQueryTokens};
}

std::string SenseVoiceManager::decode(const MLMultiArray& logits, std::int64_t validFrames) const {
    const auto vocabularySize = static_cast<std::size_t>(logits.shape()[2]);
    // Clamped to the positions the encoder actually returned, so the read never runs past the
    // array.
    const auto positions = static_cast<std::size_t>(std::min(logits.shape()[1], validFrames));
    // Takes the first positions × vocabulary values, one row of vocabulary scores per position.
    const std::vector<float> scores = readFloat32Values(logits, positions * vocabularySize, "`ctc_logits`");
    const std::string text = ctcGreedyDecode(scores, vocabularySize, models_.vocabulary, Config::blankId);
    return Tokenizer::trimBlanks(withoutTags(text));
}

}  // namespace sonoscribe
