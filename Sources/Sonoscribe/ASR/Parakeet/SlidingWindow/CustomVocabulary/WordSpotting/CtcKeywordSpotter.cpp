/*
 * Turns audio into per-frame CTC log-probabilities through two staged models, a mel-spectrogram
 * model and then an encoder, and spots custom-vocabulary terms in them with CtcDPAlgorithm.
 * computeLogProbs runs one pass for audio up to maxModelSamples and chunked passes otherwise,
 * blending the frames where passes overlap. Each pass pads the audio to a fixed length and reads
 * the CTC head through its layout. It then log-softmaxes each frame with temperature and blank
 * bias, and trims the frames that cover padding. spotTerms aligns each term against a threshold
 * set by its token count and converts frames to seconds. The spotter shares only the read-only
 * models_ and blankId_.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using LogProbs = CtcKeywordSpotter::LogProbs;
using CtcLogProbResult = CtcKeywordSpotter::CtcLogProbResult;

// Halves a sum in log space: log((p + q) / 2) = log(p + q) - ln 2.
constexpr float ln2 = 0.6931472f;
// A piece of zero probability; blend keeps it as is rather than computing -inf minus -inf, which
// is NaN.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Null when the provider has no feature of that name; callers use null to try a fallback name or
// to throw.
std::shared_ptr<MLMultiArray> multiArray(const MLFeatureProvider& features, std::string_view name) {
    const std::optional<MLFeatureValue> value = features.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Rank from the fixed shape first, else the count of per-dimension size ranges, else the length of
// the first enumerated shape; 0 when nothing is declared, which prepareAudioArray treats as
// unbatched.
std::size_t declaredRank(const MLMultiArrayConstraint& constraint) {
    if (!constraint.shape.empty()) return constraint.shape.size();
    const MLMultiArrayShapeConstraint& flexible = constraint.shapeConstraint;
    if (!flexible.sizeRangeForDimension.empty()) return flexible.sizeRangeForDimension.size();
    return flexible.enumeratedShapes.empty() ? 0 : flexible.enumeratedShapes.front().size();
}

// The model's fixed-length "audio" input in the shape and element type it declares ([1, N] or [N], float16 or
// float32), holding the samples and zeros after them.
std::shared_ptr<MLMultiArray> prepareAudioArray(const MLModel& melModel, std::span<const float> samples) {
    // Defaults when the model declares no "audio" array constraint: rank 1, float32.
    bool batched = false;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    const auto& inputs = melModel.modelDescription().inputDescriptionsByName;
    if (const auto audio = inputs.find("audio"); audio != inputs.end() && audio->second.multiArrayConstraint) {
        batched = declaredRank(*audio->second.multiArrayConstraint) == 2;
        if (audio->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16) {
            dataType = MLMultiArrayDataType::float16;
        }
    }
    // Always the full model length, so the samples must number at most maxModelSamples;
    // computeWithStagedModels ensures this with first(used).
    const std::int64_t length = CtcKeywordSpotter::maxModelSamples;
    auto array = MLMultiArray::make(batched ? std::vector<std::int64_t>{1, length} : std::vector<std::int64_t>{length},
                                    dataType);
    if (dataType == MLMultiArrayDataType::float16) {
        convertFloatToHalf(samples.data(), array->storage<std::uint16_t>().data(), samples.size());
    } else {
        std::copy(samples.begin(), samples.end(), array->storage<float>().begin());
    }
    return array;
}

// The narrowing cast holds because callers pass sample counts up to maxModelSamples or a mel
// length that melLengthOf bounded to the int32 range.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->storage<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

[[noreturn]] void invalidMelLength() { throw ASRError::processingFailed("Invalid mel_length for CTC encoder input"); }

// The number of valid mel frames: "mel_length" when the model gives it, else the features' last dimension; a
// four-dimensional feature array counts its frames in dimension 2 whatever was found.
std::int64_t melLengthOf(const MLFeatureProvider& melOutput, const MLMultiArray& features) {
    std::optional<double> length;
    if (const auto given = multiArray(melOutput, "mel_length")) {
        // An empty mel_length array is rejected rather than read out of bounds.
        if (given->count() == 0) invalidMelLength();
        length = given->value(std::size_t{0});
    } else if (features.rank() > 0) {
        length = static_cast<double>(features.shape().back());
    }
    // Overrides even a given mel_length.
    if (features.rank() == 4) length = static_cast<double>(features.shape()[2]);
    // The negated range test also rejects NaN, because every comparison with NaN is false.
    if (!length || !(*length >= 1.0 && *length <= std::numeric_limits<std::int32_t>::max())) invalidMelLength();
    return static_cast<std::int64_t>(*length);
}

// The features pass through unchanged; input_1 is a constant float16 scale of 1.0.
MLDictionaryFeatureProvider makeEncoderInput(const std::shared_ptr<MLMultiArray>& melFeatures,
                                             std::int64_t melLength) {
    auto scale = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
    scale->storage<std::uint16_t>()[0] = floatToHalf(1.0f);
    return MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"melspectrogram_features", melFeatures}, {"mel_length", int32Scalar(melLength)}, {"input_1", scale}});
}

// The frame must not be empty, since max_element is dereferenced. Subtracting the largest value
// keeps every exp at most 1, so the sum cannot overflow; logits [2, 0] give largest 2, sum 1 +
// e^-2 ≈ 1.135, offset ≈ 2.127, result ≈ [-0.127, -2.127].
void logSoftmaxInPlace(std::vector<float>& frame, float temperature) {
    if (temperature != 1.0f) {
        for (float& value : frame) value /= temperature;
    }
    const float largest = *std::max_element(frame.begin(), frame.end());
    float sum = 0.0f;
    for (float value : frame) sum += std::exp(value - largest);
    const float offset = largest + std::log(sum);
    for (float& value : frame) value -= offset;
}

// Applied after normalisation, so a frame no longer sums to one; a positive bias makes blank less
// likely against keyword pieces. A blank id outside the frame is ignored.
void applyBlankBias(std::vector<float>& frame, std::int64_t blankId, float blankBias) {
    if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < frame.size()) {
        frame[static_cast<std::size_t>(blankId)] -= blankBias;
    }
}

// The frames of a CTC output, [1, T, V] or [1, V, 1, T], read through its shape, strides and element type.
LogProbs readCtcFrames(const MLMultiArray& output) {
    const std::vector<std::int64_t>& shape = output.shape();
    if (shape.size() != 3 && shape.size() != 4) {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + describeShape(shape));
    }
    // A zero-sized dimension yields no frames rather than an error, which also keeps
    // logSoftmaxInPlace from seeing empty frames.
    if (std::any_of(shape.begin(), shape.end(), [](std::int64_t dimension) { return dimension < 1; })) return {};
    const bool framesLast = shape.size() == 4;
    const auto frames = static_cast<std::size_t>(framesLast ? shape[3] : shape[1]);
    const auto pieces = static_cast<std::size_t>(framesLast ? shape[1] : shape[2]);
    // Batch 0 in C order: element (0, t, v) at t * V + v; element (0, v, 0, t) at v * (shape[2] * T) + t.
    const std::size_t pieceStride = framesLast ? static_cast<std::size_t>(shape[2]) * frames : 1;
    const std::size_t frameStride = framesLast ? 1 : pieces;
    // Element count read: T * V for [1, T, V], or V * shape[2] * T for [1, V, 1, T]. For [1, 4, 1,
    // 10], pieceStride is 10, so piece 2 at frame 3 is element 23.
    const std::vector<float> values = readFloat32Values(output, pieces * pieceStride * (framesLast ? 1 : frames),
                                                        "CTC head output");
    LogProbs result(frames, std::vector<float>(pieces));
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t v = 0; v < pieces; ++v) result[t][v] = values[t * frameStride + v * pieceStride];
    }
    return result;
}

// Frames past the valid samples cover only the zero padding.
void trimLogProbs(LogProbs& logProbs, std::int64_t audioSampleCount) {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    // Nothing to trim when the audio fills the whole padded window.
    if (frames == 0 || audioSampleCount >= CtcKeywordSpotter::maxModelSamples) return;
    // Frames are assumed evenly spread over the padded input: with 100 frames, 2400 samples per
    // frame, so 5000 samples keep ceil(2.08) = 3 frames; the clamp keeps at least one frame even
    // for zero samples.
    const double samplesPerFrame =
        static_cast<double>(CtcKeywordSpotter::maxModelSamples) / static_cast<double>(frames);
    const auto validFrames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame));
    logProbs.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(validFrames, 1, frames)));
}

// The log of the mean of the two probabilities, over the shorter frame.
std::vector<float> blend(const std::vector<float>& a, const std::vector<float>& b) {
    // An empty input frame gives an empty result, which the chunked merge treats as "keep the old
    // frame".
    std::vector<float> result(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < result.size(); ++i) {
        const float highest = std::max(a[i], b[i]);
        result[i] = highest == negativeInfinity
                        ? negativeInfinity
                        : highest + std::log(std::exp(a[i] - highest) + std::exp(b[i] - highest)) - ln2;
    }
    return result;
}

}  // namespace

// Works on a copy; the input stays untouched.
LogProbs CtcKeywordSpotter::applyLogSoftmax(const LogProbs& rawLogits, std::int64_t blankId, float temperature,
                                            float blankBias) {
    LogProbs result = rawLogits;
    for (std::vector<float>& frame : result) {
        // Skipped because logSoftmaxInPlace dereferences the frame's maximum.
        if (frame.empty()) continue;
        logSoftmaxInPlace(frame, temperature);
        applyBlankBias(frame, blankId, blankBias);
    }
    return result;
}

CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples) const {
    // Samples past maxModelSamples are dropped here; the chunked path never passes more.
    const std::size_t used = std::min(audioSamples.size(), static_cast<std::size_t>(maxModelSamples));
    const auto sampleCount = static_cast<std::int64_t>(used);
    const MLDictionaryFeatureProvider melInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"audio", prepareAudioArray(*models_.melSpectrogram, audioSamples.first(used))},
        {"audio_length", int32Scalar(sampleCount)}});
    const auto melOutput = models_.melSpectrogram->prediction(melInput, MLPredictionOptions{});
    const std::shared_ptr<MLMultiArray> melFeatures = multiArray(*melOutput, "melspectrogram_features");
    if (!melFeatures) {
        throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    }
    const std::int64_t melLength = melLengthOf(*melOutput, *melFeatures);

    const auto encoderOutput =
        models_.encoder->prediction(makeEncoderInput(melFeatures, melLength), MLPredictionOptions{});
    // The raw head is preferred; either output goes through the same log-softmax below.
    std::shared_ptr<MLMultiArray> logits = multiArray(*encoderOutput, "ctc_head_raw_output");
    if (!logits) logits = multiArray(*encoderOutput, "ctc_head_output");
    if (!logits) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }
    LogProbs logProbs = readCtcFrames(*logits);
    for (std::vector<float>& frame : logProbs) {
        logSoftmaxInPlace(frame, temperature);
        applyBlankBias(frame, blankId_, blankBias);
    }
    // Trimming comes before the duration, so the duration is the time per frame: 16000 samples
    // trimmed to 20 frames give 16000 / 20 / 16000 = 0.05 s.
    trimLogProbs(logProbs, sampleCount);

    CtcLogProbResult result;
    result.totalFrames = static_cast<std::int64_t>(logProbs.size());
    result.frameDuration = result.totalFrames == 0 ? 0.0
                                                   : static_cast<double>(sampleCount) /
                                                         static_cast<double>(result.totalFrames) /
                                                         static_cast<double>(sampleRate);
    result.audioSamplesUsed = sampleCount;
    result.logProbs = std::move(logProbs);
    return result;
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples) const {
    const std::size_t count = audioSamples.size();
    // Windows of 240000 samples (15 s) start every 208000 (13 s): 500000 samples give passes [0,
    // 240000), [208000, 448000), [416000, 500000).
    const auto window = static_cast<std::size_t>(maxModelSamples);
    const auto stride = static_cast<std::size_t>(maxModelSamples - chunkOverlapSamples);
    std::vector<CtcLogProbResult> passes;
    for (std::size_t start = 0; start < count; start += stride) {
        const std::size_t end = std::min(start + window, count);
        passes.push_back(computeWithStagedModels(audioSamples.subspan(start, end - start)));
        // Stops once a pass reaches the end, so no trailing pass covers only overlap.
        if (end == count) break;
    }
    // The first pass, the only one sure to be full length unless all audio fits one window, sets
    // the frame duration for the whole result; a zero duration returns no frames.
    if (passes.empty() || !(passes.front().frameDuration > 0.0)) return {};

    const double frameDuration = passes.front().frameDuration;
    // The cast truncates, so with 0.08 s frames this gives about 25 frames, possibly one fewer
    // through rounding.
    const auto overlapFrames = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) /
                                                        static_cast<double>(sampleRate) / frameDuration);
    LogProbs merged;
    for (CtcLogProbResult& pass : passes) {
        LogProbs& frames = pass.logProbs;
        // Passes without frames are skipped; the first non-empty pass seeds the result.
        if (frames.empty()) continue;
        if (merged.empty()) {
            merged = std::move(frames);
            continue;
        }
        // Bounded by both lengths, so a short final pass blends only the frames it has.
        const std::size_t shared = std::min({merged.size(), overlapFrames, frames.size()});
        for (std::size_t j = 0; j < shared; ++j) {
            // The last `shared` merged frames line up with the first `shared` frames of the new
            // pass.
            std::vector<float>& kept = merged[merged.size() - shared + j];
            std::vector<float> blended = blend(kept, frames[j]);
            if (!blended.empty()) kept = std::move(blended);
        }
        // Only frames past the blended overlap are appended.
        merged.insert(merged.end(), std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(shared)),
                      std::make_move_iterator(frames.end()));
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<std::int64_t>(merged.size());
    result.logProbs = std::move(merged);
    result.frameDuration = frameDuration;
    // Counts the whole input, unlike a single pass, which reports at most maxModelSamples.
    result.audioSamplesUsed = static_cast<std::int64_t>(count);
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(std::span<const float> audioSamples) const {
    if (audioSamples.empty()) return {};
    // Exactly maxModelSamples still takes the single pass.
    return static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples ? computeLogProbsChunked(audioSamples)
                                                                            : computeWithStagedModels(audioSamples);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    CtcLogProbResult computed = computeLogProbs(audioSamples);
    // No frames means a default result: no detections, zero duration.
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = spotTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
    result.frameDuration = computed.frameDuration;
    result.totalFrames = computed.totalFrames;
    result.logProbs = std::move(computed.logProbs);
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const LogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    return {spotTerms(logProbs, frameDuration, customVocabulary, minScore), logProbs, frameDuration,
            static_cast<std::int64_t>(logProbs.size())};
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::spotTerms(
    const LogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    const auto totalFrames = static_cast<std::int64_t>(logProbs.size());
    std::vector<KeywordDetection> detections;
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Terms shorter in graphemes than minTermLength are skipped.
        if (static_cast<std::int64_t>(UnicodeText::graphemeCount(term.text())) < customVocabulary.minTermLength) {
            continue;
        }
        // An empty CTC list is not replaced by the caller's ids: the term has no CTC form.
        const auto& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!ids || ids->empty()) continue;
        // Relaxation applies only with a caller's minScore; the default threshold ignores token
        // count. Going by the header's figures (three-token baseline, one per token), five ids
        // with minScore -10 give a threshold of -12.
        const auto extraTokens = std::max<std::int64_t>(
            0, static_cast<std::int64_t>(ids->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
        const float relaxation = static_cast<float>(extraTokens) * ContextBiasingConstants::thresholdRelaxationPerToken;
        const float threshold = minScore ? *minScore - relaxation : ContextBiasingConstants::defaultMinSpotterScore;
        // Overlapping or touching occurrences of one term are merged, so each term reports
        // disjoint spans.
        for (const CtcDPAlgorithm::Occurrence& occurrence :
             CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *ids, threshold, /*mergeOverlap=*/true, blankId_)) {
            // Times are frame indices scaled by frameDuration: frames 40 to 52 at 0.08 s give 3.2
            // s to 4.16 s.
            detections.push_back({term, occurrence.score, totalFrames, occurrence.startFrame, occurrence.endFrame,
                                  static_cast<double>(occurrence.startFrame) * frameDuration,
                                  static_cast<double>(occurrence.endFrame) * frameDuration});
        }
    }
    return detections;
}

CtcKeywordSpotter::ConstrainedSpot CtcKeywordSpotter::ctcWordSpotConstrained(
    const LogProbs& logProbs, std::span<const std::int64_t> keywordTokens, std::int64_t searchStartFrame,
    std::int64_t searchEndFrame) const {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    const std::int64_t lo = std::max<std::int64_t>(0, searchStartFrame);
    const std::int64_t hi = std::min(frames, searchEndFrame);
    const auto tokens = static_cast<std::int64_t>(keywordTokens.size());
    // The window needs at least one frame per token, wildcards included.
    if (tokens == 0 || hi <= lo || hi - lo < tokens) return {negativeInfinity, lo, lo};

    // The DP sees only the window, so its frame indices are relative and lo is added back below.
    const std::span<const std::vector<float>> window(logProbs.begin() + lo, logProbs.begin() + hi);
    const CtcDPAlgorithm::Tables tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
    const auto column = static_cast<std::size_t>(tokens);
    std::size_t bestRow = 0;
    float best = CtcDPAlgorithm::unreachable;
    // Rows below the token count cannot have matched every token; strict > keeps the earliest row
    // on ties.
    for (std::size_t row = column; row < tables.rows; ++row) {
        if (tables.score(row, column) > best) {
            best = tables.score(row, column);
            bestRow = row;
        }
    }
    const std::int64_t counted = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    // Normalised per non-wildcard token like ctcWordSpotMultiple's scores; an all-wildcard keyword
    // keeps the raw score.
    const float score = counted >= 1 ? best / static_cast<float>(counted) : best;
    // Row 0 (nothing better than unreachable) has start and end 0.
    return {score, lo + tables.start(bestRow, column), lo + tables.last(bestRow, column)};
}

}  // namespace sonoscribe
