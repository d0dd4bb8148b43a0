/*
 * Runs greedy token-and-duration transducer search over one window of encoder frames. At each
 * frame the prediction network's output for the last token and the encoder frame go through the
 * joint. The language hint may correct the joint's token, and its duration decides how far to
 * jump. Blanks advance at least one frame, repeated symbols at one frame are capped, and on the
 * last chunk a short flush probes the final frames. The caller's TdtDecoderState carries the
 * recurrent arrays, last token, cached decoder output and overrun into the next window, so calls
 * for one stream must be made in order.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"
#include "Sonoscribe/Shared/TokenLanguageFilter.hpp"

namespace sonoscribe {

namespace {


// Turns a probability into a confidence in [0, 1]. NaN or infinity becomes 0, so a bad model value
// never adds to a hypothesis score.
float unitConfidence(float probability) {
    return std::isfinite(probability) ? std::clamp(probability, 0.0f, 1.0f) : 0.0f;
}

bool isPunctuation(std::int64_t token) {
    return std::ranges::find(ASRConstants::punctuationTokens, token) != std::end(ASRConstants::punctuationTokens);
}

// The per-call arrays and providers of the decoder and joint predictions.
struct WorkingSet {
    std::shared_ptr<MLMultiArray> targets;        // int32 [1, 1]
    std::shared_ptr<MLMultiArray> targetLength;   // int32 [1]
    std::shared_ptr<MLMultiArray> encoderStep;    // float32 [1, hidden, 1], aligned
    std::shared_ptr<MLMultiArray> decoderStep;    // float32 [1, 640, 1], aligned
    std::unique_ptr<ReusableJointInputProvider> jointInput;
    float* encoderDestination = nullptr;
    std::int64_t encoderDestinationStride = 1;
    TdtModelInference::JointBackings backings;
};

// Whether a joint evaluation passes its choice through the language filter and the English blocklist; the flush
// of the last chunk takes the model's choice as it is.
enum class LanguageHint { ignored, applied };

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

bool TdtDecoderV3::isEnglishBlocklisted(std::int64_t tokenId) {
    static const std::unordered_set<std::int64_t> ids = {
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids.contains(tokenId);
}

void TdtDecoderV3::tokenLanguageFilter(std::int64_t& label, float& score,
                                       const std::optional<std::vector<std::int64_t>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const Vocabulary* vocabulary,
                                       std::int64_t blankId) {
    // No change is made for a blank, when there is no language, vocabulary or top-k list, or for
    // an id missing from the vocabulary.
    if (label == blankId || !language || vocabulary == nullptr || !topKIds || !topKLogits || topKIds->empty() ||
        vocabulary->empty()) {
        return;
    }
    const auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) {
        return;
    }
    // A piece already in the hinted language's script, or one that is empty once word-boundary
    // markers are removed, is kept. Only otherwise are the top-k candidates searched, and when
    // none fits the label stays as it is.
    const std::string text = withoutWordBoundaries(piece->second);
    if (text.empty() || belongsToScript(text, script(*language))) {
        return;
    }
    if (auto choice = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script(*language))) {
        label = choice->tokenId;
        score = unitConfidence(choice->probability);
    }
}

void TdtDecoderV3::applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                         const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                         std::int64_t blankId) {
    if (label == blankId || !isEnglishBlocklisted(label)) {
        return;
    }
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) {
        return;
    }
    // The winner is the highest-logit candidate that is not blank, not blocklisted, present in the
    // vocabulary and Latin in script. On a tie the earlier index is kept.
    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = topKIds[i];
        if (id == blankId || isEnglishBlocklisted(id)) {
            continue;
        }
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end() || !belongsToScript(withoutWordBoundaries(piece->second), Script::latin)) {
            continue;
        }
        if (!winner || topKLogits[i] > topKLogits[*winner]) {
            winner = i;
        }
    }
    if (!winner) {
        return;
    }
    // The new score is the winner's softmax share over the top-k logits, shifted by the maximum to
    // keep exp in range. Example: logits [2, 1, 0] with winner index 1 give e^-1 / (1 + e^-1 +
    // e^-2) ≈ 0.245.
    const float maxLogit = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n));
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += std::exp(topKLogits[i] - maxLogit);
    }
    label = topKIds[*winner];
    score = sum > 0 ? std::exp(topKLogits[*winner] - maxLogit) / sum : 0.0f;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const Arguments& arguments, const MLModel& decoderModel,
                                              const MLModel& jointModel, TdtDecoderState& state) {
    // Limits and arrays are checked before any state is touched, so a throw here leaves the state
    // as it was.
    if (auto problem = config_.tdtConfig.validationError()) {
        throw ASRError::processingFailed("Invalid decoding limits: " + *problem);
    }
    if (!state.hiddenState || !state.cellState) {
        throw ASRError::processingFailed("Decoder state has no recurrent arrays");
    }
    const TdtConfig& limits = config_.tdtConfig;
    const std::int64_t blankId = limits.blankId;

    auto emptyHypothesis = [&] {
        TdtHypothesis empty;
        empty.decState = state;
        return empty;
    };
    // Fewer than two encoder frames return an empty hypothesis and leave the state unchanged.
    if (arguments.encoderSequenceLength < 2) {
        return emptyHypothesis();
    }
    const EncoderFrameView frames(arguments.encoderOutput, arguments.encoderSequenceLength, config_.encoderHiddenSize);
    // Decoding stops at the real audio frames even when the encoder length is longer.
    const std::int64_t usableFrames = std::min(arguments.actualAudioFrames, arguments.encoderSequenceLength);
    const std::int64_t lastFrame = usableFrames - 1;

    // The starting frame is chosen in this order: an explicit override wins; a state with no time
    // jump starts at the context adjustment; a zero jump with zero adjustment starts at the
    // standard overlap; otherwise it is the jump plus the adjustment, floored at 0. Example: a
    // jump of 3 with adjustment -5 gives max(0, -2) = 0.
    std::int64_t start = 0;
    if (arguments.initialTimeIndexOverride) {
        start = *arguments.initialTimeIndexOverride;
    } else if (!state.timeJump) {
        start = arguments.contextFrameAdjustment;
    } else if (*state.timeJump == 0 && arguments.contextFrameAdjustment == 0) {
        start = ASRConstants::standardOverlapFrames;
    } else {
        start = std::max<std::int64_t>(0, *state.timeJump + arguments.contextFrameAdjustment);
    }
    if (start >= usableFrames) {
        return emptyHypothesis();
    }
    // The state as it was before decoding. Its last token, cached output and time jump go into the
    // returned hypothesis state.
    const TdtDecoderState atStart = state;

    // Arrays and providers are allocated once per call and reused for every decoder and joint
    // evaluation within it.
    WorkingSet work;
    work.targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    work.targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    work.targetLength->setValue(std::size_t{0}, 1);
    work.encoderStep =
        ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize, 1}, MLMultiArrayDataType::float32,
                                           /*zeroClear=*/true);
    work.decoderStep =
        ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1}, MLMultiArrayDataType::float32,
                                           /*zeroClear=*/true);
    work.jointInput = std::make_unique<ReusableJointInputProvider>(work.encoderStep, work.decoderStep);
    work.encoderDestination = static_cast<float*>(work.encoderStep->dataPointer());
    work.encoderDestinationStride = work.encoderStep->strides()[1];
    work.backings.tokenId = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    work.backings.tokenProb = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    work.backings.duration = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);

    // Runs the prediction network on one token; its new state goes straight into the state's arrays.
    auto runDecoder = [&](std::int64_t token) {
        work.targets->setValue(std::size_t{0}, static_cast<double>(token));
        const MLDictionaryFeatureProvider input(MLFeatureDictionary{
            {"targets", MLFeatureValue(work.targets)},
            {"target_length", MLFeatureValue(work.targetLength)},
            {"h_in", MLFeatureValue(state.hiddenState)},
            {"c_in", MLFeatureValue(state.cellState)},
        });
        // The outputs are backed by the state's own arrays, so h_out and c_out overwrite h_in and
        // c_in in place.
        modelInference_.predictionOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
        const auto output = decoderModel.prediction(input, modelInference_.predictionOptions);
        state.update(*output);
        auto decoded = output->featureValue("decoder");
        if (!decoded || !decoded->multiArrayValue()) {
            throw ASRError::processingFailed("Invalid decoder output");
        }
        return decoded->multiArrayValue();
    };
    // The decoder output for the current token, normalised into the prepared decoder step.
    auto prepareDecoderStep = [&](std::int64_t fallbackToken) {
        // Uses the cached decoder output when there is one. Otherwise it runs the decoder on the
        // last token, or on the fallback when no token has been emitted yet.
        std::shared_ptr<MLMultiArray> output =
            state.predictorOutput ? state.predictorOutput : runDecoder(state.lastToken.value_or(fallbackToken));
        TdtModelInference::normalizeDecoderProjection(*output, work.decoderStep);
    };
    // Top-k candidates are requested from the joint only with a language hint, because only the
    // filters read them.
    const bool wantsTopK = arguments.language.has_value();
    struct Evaluation {
        std::int64_t token;
        float confidence;
        std::int64_t duration;
        std::int64_t rawBin;
    };
    auto evaluateJoint = [&](std::int64_t frame, LanguageHint hint) {
        TdtJointDecision decision =
            modelInference_.runJointPrepared(frames, frame, jointModel, work.encoderDestination,
                                             work.encoderDestinationStride, *work.jointInput, work.backings, wantsTopK);
        std::int64_t token = decision.token;
        float confidence = unitConfidence(decision.probability);
        // The language filter runs first, and the English blocklist then checks the possibly
        // changed label.
        if (hint == LanguageHint::applied) {
            tokenLanguageFilter(token, confidence, decision.topKIds, decision.topKLogits, arguments.language,
                                arguments.vocabulary, blankId);
            if (arguments.language == Language::english && decision.topKIds && decision.topKLogits &&
                arguments.vocabulary != nullptr) {
                applyEnglishBlocklist(token, confidence, *decision.topKIds, *decision.topKLogits,
                                      *arguments.vocabulary, blankId);
            }
        }
        // The joint returns a bin index, which the configured bin table turns into a frame count;
        // the raw bin is kept alongside.
        const std::int64_t duration = TdtDurationMapping::mapDurationBin(decision.durationBin, limits.durationBins);
        return Evaluation{token, confidence, duration, decision.durationBin};
    };

    TdtHypothesis hypothesis;
    auto append = [&](std::int64_t token, std::int64_t globalFrame, float confidence, std::int64_t duration) {
        // Tokens before the emission cutoff are left out of the hypothesis. The loop still feeds
        // them to the decoder, so later tokens keep their context.
        if (!arguments.emitTokensAfterGlobalFrame || globalFrame >= *arguments.emitTokensAfterGlobalFrame) {
            hypothesis.ySequence.push_back(token);
            hypothesis.timestamps.push_back(globalFrame);
            hypothesis.tokenConfidences.push_back(confidence);
            hypothesis.tokenDurations.push_back(duration);
            hypothesis.score += confidence;
        }
    };
    auto emitAndAdvanceDecoder = [&](std::int64_t token) {
        state.lastToken = token;
        state.predictorOutput = runDecoder(token);
    };

    // Priming a fresh state with the start-of-sequence token.
    if (!state.lastToken && !state.predictorOutput) {
        // Clears both arrays in place before priming, so a state with neither a token nor a cached
        // output starts from zeros.
        for (auto* array : {state.hiddenState.get(), state.cellState.get()}) {
            for (std::size_t i = 0; i < array->count(); ++i) {
                array->setValue(i, 0.0);
            }
        }
        // The blank id serves as the start token. Its output is cached, so the first frame needs
        // no extra decoder run.
        state.predictorOutput = runDecoder(blankId);
    }

    std::int64_t t = start;
    std::int64_t next = t;
    std::int64_t emitted = 0;
    std::int64_t symbolsAtFrame = 0;
    std::int64_t lastEmissionFrame = -1;
    while (t < usableFrames) {
        arguments.cancellation.checkCancellation();
        prepareDecoderStep(blankId);
        Evaluation step = evaluateJoint(t, LanguageHint::applied);
        std::int64_t d = step.duration;
        // A blank with duration 0 or 1 moves exactly one frame, so the loop always advances. A
        // zero-duration token at the frame of the previous emission is also pushed forward one
        // frame.
        if (step.token == blankId) {
            if (d <= 1) {
                d = 1;
            }
        } else if (d == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) {
            d = 1;
        }
        next = t + d;
        std::int64_t emissionFrame = t;
        // Skips through blanks without rerunning the decoder, since no token has been emitted.
        // emissionFrame tracks the frame that produced the final choice.
        while (step.token == blankId && next < usableFrames) {
            arguments.cancellation.checkCancellation();
            emissionFrame = next;
            step = evaluateJoint(next, LanguageHint::applied);
            d = step.duration;
            if (step.token == blankId && d <= 1) {
                d = 1;
            }
            next += d;
        }
        // Stops on a trailing blank. It also stops when a token's jump reaches the end, which
        // leaves that token out of this chunk.
        if (step.token == blankId || next >= usableFrames) {
            break;
        }
        // emitted is counted before appending, so at most maxTokensPerChunk tokens are taken.
        if (++emitted > limits.maxTokensPerChunk) {
            break;
        }
        append(step.token, arguments.globalFrameOffset + emissionFrame, step.confidence, d);
        emitAndAdvanceDecoder(step.token);

        bool forceAdvance = false;
        // Repeated emissions at one frame are capped by maxSymbolsPerStep. With a limit of 1,
        // every emission forces an advance.
        if (emissionFrame == lastEmissionFrame) {
            if (++symbolsAtFrame >= limits.maxSymbolsPerStep) {
                forceAdvance = true;
            }
        } else if (limits.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            lastEmissionFrame = emissionFrame;
        } else {
            forceAdvance = true;
        }
        if (forceAdvance) {
            // The forced step lands no later than the last usable frame. Example: next 40 with 42
            // usable frames gives min(41, 41) = 41.
            next = std::min(lastFrame, next + 1);
            symbolsAtFrame = 0;
            lastEmissionFrame = -1;
        }
        t = next;
    }

    // Flush on the last chunk: up to maxSymbolsPerStep probes, stopping after
    // consecutiveBlankLimit blanks in a row. The probes cycle through the current position, the
    // last usable frame and the frame before it, each clamped to the view. Example: with 50 usable
    // frames and position 48, the first three probes read frames 48, 49 and 48.
    if (arguments.isLastChunk) {
        std::int64_t blanks = 0;
        std::int64_t position = next;
        const std::int64_t viewCount = frames.count();
        for (std::int64_t i = 0; i < limits.maxSymbolsPerStep && blanks < limits.consecutiveBlankLimit; ++i) {
            arguments.cancellation.checkCancellation();
            prepareDecoderStep(blankId);
            std::int64_t frame = 0;
            switch (i % 3) {
                case 0: frame = std::min(viewCount - 1, position); break;
                case 1: frame = std::min(viewCount - 1, lastFrame); break;
                default: frame = std::min(viewCount - 1, std::max<std::int64_t>(0, usableFrames - 2)); break;
            }
            const Evaluation step = evaluateJoint(frame, LanguageHint::ignored);
            if (step.token != blankId) {
                append(step.token, arguments.globalFrameOffset + std::min(lastFrame, position), step.confidence,
                       step.duration);
                emitAndAdvanceDecoder(step.token);
                blanks = 0;
            } else {
                ++blanks;
            }
            position = std::min(usableFrames, position + std::max<std::int64_t>(1, step.duration));
        }
        // The cache is dropped, so the next call reruns the decoder on the last token.
        state.predictorOutput.reset();
    }

    // After punctuation the cached output is also dropped, forcing a fresh decoder run on that
    // token in the next call.
    if (state.lastToken && isPunctuation(*state.lastToken)) {
        state.predictorOutput.reset();
    }
    if (arguments.isLastChunk) {
        state.timeJump.reset();
    } else {
        // The overrun past this window becomes the next call's time jump. Example: 100 usable
        // frames with next at 103 stores 3.
        state.timeJump = next - usableFrames;
    }

    hypothesis.lastToken = state.lastToken;
    // The returned state pairs the starting last token, cached output and time jump with the
    // current recurrent arrays, while the caller's state holds the updated values.
    TdtDecoderState snapshot = atStart;
    snapshot.hiddenState = state.hiddenState;
    snapshot.cellState = state.cellState;
    hypothesis.decState = snapshot;
    return hypothesis;
}

}  // namespace sonoscribe
