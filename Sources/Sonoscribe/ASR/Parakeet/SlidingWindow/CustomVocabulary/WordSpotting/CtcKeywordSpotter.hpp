#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace sonoscribe {

// Finds custom-vocabulary terms in 16 kHz mono audio with a Parakeet CTC model pair: the audio becomes frame
// log-probabilities (one model pass per 15 s, longer audio in chunks overlapping by 2 s whose shared frames are
// blended), in which every term is aligned by the keyword dynamic program.
//
// An immutable value; any number of threads may spot with one spotter at once (they share only the models).
// Model failures are thrown unchanged; malformed model outputs throw ASRError::processingFailed.
class CtcKeywordSpotter {
public:
    using LogProbs = std::vector<std::vector<float>>;

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0.0f;  // per non-wildcard token
        std::int64_t totalFrames = 0;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;  // one past the last keyword frame
        double startTime = 0.0;     // seconds from the start of the audio
        double endTime = 0.0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;  // by term in vocabulary order, then by start frame
        LogProbs logProbs;
        double frameDuration = 0.0;
        std::int64_t totalFrames = 0;
    };

    struct ConstrainedSpot {
        float score = 0.0f;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
    };

    struct CtcLogProbResult {
        LogProbs logProbs;
        double frameDuration = 0.0;
        std::int64_t totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t maxModelSamples = 240000;
    static constexpr std::int64_t chunkOverlapSamples = 32000;
    static constexpr float temperature = ContextBiasingConstants::ctcTemperature;
    static constexpr float blankBias = ContextBiasingConstants::blankBias;

    // The sliding-window recogniser passes the size of the model's vocabulary as the blank id.
    CtcKeywordSpotter(CtcModels models, std::int64_t blankId) : models_(std::move(models)), blankId_(blankId) {}

    const CtcModels& models() const noexcept { return models_; }
    std::int64_t blankId() const noexcept { return blankId_; }

    // Per frame: logits divided by the temperature (unless 1), log-softmax, then the bias subtracted from the
    // blank when the blank lies inside the frame. Empty frames stay empty.
    static LogProbs applyLogSoftmax(const LogProbs& rawLogits, std::int64_t blankId, float temperature,
                                    float blankBias);

    // One model pass over the first maxModelSamples samples; frames past the audio are trimmed. The mel model
    // takes "audio" [maxModelSamples] (or [1, maxModelSamples] when it declares rank 2; float16 when it declares
    // that, else float32; zeros after the samples) and "audio_length" [1] int32, and gives
    // "melspectrogram_features" with an optional "mel_length". The encoder takes those features as they are,
    // "mel_length" [1] int32 and "input_1" [1, 1, 1, 1] float16 (1.0), and gives the logits as
    // "ctc_head_raw_output" (else "ctc_head_output"), [1, T, V] or [1, V, 1, T].
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
    // Any length: passes every 13 s, the 2 s overlaps blended as the log of the mean probability.
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
    // Whichever of the two the length calls for; no frames for no audio.
    CtcLogProbResult computeLogProbs(std::span<const float> audioSamples) const;

    // Log-probabilities of the audio (none for no audio) and every term spotted in them. Without minScore each
    // term needs a score of -15; with it, minScore lowered by one for each token beyond three.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The same spotting over log-probabilities already at hand. Never fails.
    SpotKeywordsResult spotKeywordsFromLogProbs(const LogProbs& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The best occurrence of the tokens within frames [searchStartFrame, searchEndFrame) (clamped to the
    // frames), counted in the full logProbs; a score of negative infinity at the clamped start when the window
    // is empty or shorter than the tokens. Never fails.
    ConstrainedSpot ctcWordSpotConstrained(const LogProbs& logProbs, std::span<const std::int64_t> keywordTokens,
                                           std::int64_t searchStartFrame, std::int64_t searchEndFrame) const;

private:
    std::vector<KeywordDetection> spotTerms(const LogProbs& logProbs, double frameDuration,
                                            const CustomVocabularyContext& customVocabulary,
                                            std::optional<float> minScore) const;

    CtcModels models_;
    std::int64_t blankId_;
};

}  // namespace sonoscribe
