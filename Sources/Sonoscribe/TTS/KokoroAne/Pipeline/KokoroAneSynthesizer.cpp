/*
 * Runs one utterance through the seven Kokoro stage models in order. Each stage is fed named
 * arrays built from the caller's ids and style vectors or from earlier stages' outputs. predict
 * wraps each Core ML call, timing only the prediction and rewrapping its errors with the stage
 * name, and outputArray fetches a named output or throws. Outputs are re-packed into arrays of the
 * element type the next stage reads, and PostAlbert's durations are rounded to whole frame counts
 * before Alignment. The result carries the Tail audio, the token and frame counts, and the
 * per-stage timings.
 */
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

namespace sonoscribe {

namespace {

using Arrays = KokoroAneArrays;
using Array = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, Array>;
using Stage = KokoroAneStage;

// The timing is written only on success; if the prediction throws, the caller's timing field keeps
// its earlier value.
std::shared_ptr<MLFeatureProvider> predict(Stage stage, const MLModel& model, const Inputs& inputs, double& timing) {
    const MLDictionaryFeatureProvider provider(inputs);
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<MLFeatureProvider> output;
    try {
        output = model.prediction(provider, MLPredictionOptions{});
    } catch (const std::exception& error) {
        // Only std::exception is caught and rewrapped with the stage name; anything else thrown
        // passes up unchanged.
        throw KokoroAneError::predictionFailed(std::string(stage.rawValue()), error, std::current_exception());
    }
    timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return output;
}

Array outputArray(const MLFeatureProvider* output, const std::string& key, Stage stage) {
    // A null provider, a missing key and a feature that is not an array all give the same error,
    // which reports "nil".
    if (output != nullptr) {
        if (const std::optional<MLFeatureValue> value = output->featureValue(key); value && value->multiArrayValue()) {
            return value->multiArrayValue();
        }
    }
    throw KokoroAneError::unexpectedOutputShape(std::string(stage.rawValue()), "MLMultiArray for '" + key + "'", "nil");
}

// Re-packs an output into a new float16 array of the same shape: byte-copied if already packed
// float16, converted element by element otherwise.
Array rebuild16(const std::shared_ptr<MLFeatureProvider>& output, const std::string& key, Stage stage) {
    const Array array = outputArray(output.get(), key, stage);
    return Arrays::float16Array(array->shape(), *array);
}

Array rebuild32(const std::shared_ptr<MLFeatureProvider>& output, const std::string& key, Stage stage) {
    const Array array = outputArray(output.get(), key, stage);
    return Arrays::float32Array(array->shape(), *array);
}

// The speed reaches PostAlbert in half precision, where only a finite value above 0 is a speed.
void checkSpeed(float speed) {
    // Rounds to binary16 and back, so the check sees what PostAlbert will: a speed of 1e-8 becomes
    // 0 and 70000 becomes infinity, and both are rejected.
    const float received = halfToFloat(floatToHalf(speed));
    if (!std::isfinite(received) || !(received > 0)) {
        throw KokoroAneError::inputProcessingFailed("speed " + floatDecimalText(speed) +
                                                    " is not a finite value above 0 in half precision");
    }
}

// Whole frame counts of the predicted durations: nearest, ties away from zero, at least 1.
std::vector<std::int32_t> frameCounts(const MLMultiArray& duration, std::int64_t& total) {
    const std::vector<float> values = Arrays::readFloats(duration);
    std::vector<std::int32_t> frames;
    frames.reserve(values.size());
    total = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // std::round goes half away from zero: 2.5 gives 3, -2.5 gives -3, 0.4 gives 0.
        const double rounded = std::round(static_cast<double>(values[i]));
        // Rounding in double keeps the int32 range test exact before the cast; NaN and infinity
        // also throw here.
        if (!std::isfinite(rounded) || rounded < std::numeric_limits<std::int32_t>::min() ||
            rounded > std::numeric_limits<std::int32_t>::max()) {
            throw KokoroAneError::inputProcessingFailed("postAlbert duration " + floatDecimalText(values[i]) +
                                                        " at position " + std::to_string(i) +
                                                        " is not a frame count");
        }
        // Clamps to at least 1 so no token gets zero frames: durations [0.4, 2.5, -3] become [1,
        // 3, 1], a total of 5.
        frames.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(rounded)));
        // The total is summed in 64 bits, so int32 counts cannot overflow it before the cap check.
        total += frames.back();
    }
    // The cap applies to the sum after rounding and clamping.
    if (total > KokoroAneConstants::maxAcousticFrames) {
        throw KokoroAneError::acousticFramesExceedCap(total, KokoroAneConstants::maxAcousticFrames);
    }
    return frames;
}

}  // namespace

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const KokoroAneModelStore& store) {
    constexpr std::size_t styleLength = KokoroAneVoicePack::styleLength;
    // Checked before any array is built, so a wrong length fails with invalid_argument rather than
    // a count mismatch inside make.
    if (styleS.size() != styleLength || styleTimbre.size() != styleLength) {
        throw std::invalid_argument("KokoroAneSynthesizer: style vectors must hold 128 values each");
    }
    // Runs before any array or model, so a bad speed costs no prediction.
    checkSpeed(speed);

    const auto tokenCount = static_cast<std::int64_t>(inputIds.size());
    const Arrays::Shape row{1, tokenCount};
    const Arrays::Shape style{1, static_cast<std::int64_t>(styleLength)};
    const Array ids = Arrays::int32Array(row, inputIds);
    // An all-ones mask marks every id as a real token.
    const Array mask = Arrays::int32Array(row, std::vector<std::int32_t>(inputIds.size(), 1));
    const Array styleS16 = Arrays::float16Array(style, styleS);
    // The timbre is built in both precisions because Noise takes float32 and Vocoder float16.
    const Array timbre32 = Arrays::float32Array(style, styleTimbre);
    const Array timbre16 = Arrays::float16Array(style, styleTimbre);
    const Array speed16 = Arrays::float16Array({1}, std::span<const float>(&speed, 1));

    KokoroAneSynthesisResult result;
    result.encoderTokens = tokenCount;
    KokoroAneStageTimings& timings = result.timings;

    // Each model is fetched just before its stage, so a stage the store lacks throws only when
    // reached, after the earlier stages have run.
    const auto albert = predict(Stage::albert, *store.model(Stage::albert),
                                {{"input_ids", ids}, {"attention_mask", mask}}, timings.albert);
    const Array bertDur = rebuild16(albert, "bert_dur", Stage::albert);

    const auto postAlbert = predict(Stage::postAlbert, *store.model(Stage::postAlbert),
                                    {{"bert_dur", bertDur},
                                     {"input_ids", ids},
                                     {"style_s", styleS16},
                                     {"speed", speed16},
                                     {"attention_mask", mask}},
                                    timings.postAlbert);
    // duration is used as returned, not re-packed, because frameCounts reads it through readFloats
    // whatever its element type.
    const Array duration = outputArray(postAlbert.get(), "duration", Stage::postAlbert);
    const Array d = rebuild16(postAlbert, "d", Stage::postAlbert);
    const Array tEn = rebuild16(postAlbert, "t_en", Stage::postAlbert);
    // Fills in result.acousticFrames while checking the cap.
    const std::vector<std::int32_t> frames = frameCounts(*duration, result.acousticFrames);
    // One count per duration element, sent as int32 [1, T].
    const Array predDur = Arrays::int32Array({1, static_cast<std::int64_t>(frames.size())}, frames);

    const auto alignment = predict(Stage::alignment, *store.model(Stage::alignment),
                                   {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings.alignment);
    const Array en = rebuild16(alignment, "en", Stage::alignment);
    const Array asr = rebuild16(alignment, "asr", Stage::alignment);

    const auto prosody = predict(Stage::prosody, *store.model(Stage::prosody), {{"en", en}, {"style_s", styleS16}},
                                 timings.prosody);
    // F0 and N are kept as returned and converted later: F0 twice, once per precision, for Noise
    // and Vocoder.
    const Array f0 = outputArray(prosody.get(), "F0", Stage::prosody);
    const Array n = outputArray(prosody.get(), "N", Stage::prosody);
    const Array f0Curve32 = Arrays::float32Array(f0->shape(), *f0);

    const auto noise = predict(Stage::noise, *store.model(Stage::noise),
                               {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings.noise);
    // Built after the Noise prediction, since Noise needs only its float32 inputs.
    const Array f0Curve16 = Arrays::float16Array(f0->shape(), *f0);
    const Array n16 = Arrays::float16Array(n->shape(), *n);
    const Array source0 = rebuild16(noise, "x_source_0", Stage::noise);
    const Array source1 = rebuild16(noise, "x_source_1", Stage::noise);

    const auto vocoder = predict(Stage::vocoder, *store.model(Stage::vocoder),
                                 {{"asr", asr},
                                  {"F0_curve", f0Curve16},
                                  {"N_pred", n16},
                                  {"x_source_0", source0},
                                  {"x_source_1", source1},
                                  {"style_timbre", timbre16}},
                                 timings.vocoder);
    // Tail takes x_pre in float32, unlike the float16 inputs of Vocoder.
    const Array xPre = rebuild32(vocoder, "x_pre", Stage::vocoder);

    const auto tail = predict(Stage::tail, *store.model(Stage::tail), {{"x_pre", xPre}}, timings.tail);
    // The audio is read as C-order floats whatever its element type, with no trimming.
    result.samples = Arrays::readFloats(*outputArray(tail.get(), "audio", Stage::tail));
    return result;
}

}  // namespace sonoscribe
