/*
 * Runs one StyleTTS2 utterance through its chain of model stages and the CPU glue between them.
 * synthesize() holds the mutex for the whole run and calls the stages in a fixed order. That order
 * is the text encoder, BERT over a padded token length, the reference encoder, the seeded
 * diffusion sampler, style blending and duration prediction. Then come CPU alignment, the F0,
 * noise and harmonic source, and the two decoder halves. Each run* method takes its model from the
 * shared store, builds named multi-arrays, predicts and checks output sizes. Errors carry the
 * stage name.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonoscribe {

namespace {

using Constants = StyleTTS2Constants;
using Arrays = StyleTTS2MultiArray;
using Glue = StyleTTS2GlueOps;
using Array = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, Array>;

constexpr std::int64_t kMelBands = Constants::melNMels;
// The decoder front's output width, and the sampler's extra noise blocks (its diffusion steps after the first):
// both fixed by the exported models.
constexpr std::int64_t kDecoderChannels = 512;
constexpr std::int64_t kNoiseBlocks = 4;
// Upper bound for frame and channel counts, so each fits a 32-bit int.
constexpr std::int64_t kMaxDimension = std::numeric_limits<std::int32_t>::max();

std::string shapeText(std::initializer_list<std::int64_t> dims) { return describeShape(std::vector(dims)); }

// Any exception from prediction, and a missing result, becomes inferenceFailed tagged with the
// stage name.
std::shared_ptr<MLFeatureProvider> predict(const MLModel& model, const Inputs& inputs, const std::string& stage) {
    std::shared_ptr<MLFeatureProvider> output;
    try {
        output = compatPrediction(model, MLDictionaryFeatureProvider(inputs), MLPredictionOptions{});
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
    if (!output) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return output;
}

// The output under the first of the model's described output names.
Array singleOutput(const MLModel& model, const MLFeatureProvider& output, const std::string& stage) {
    const auto& described = model.modelDescription().outputDescriptionsByName;
    if (!described.empty()) {
        const std::optional<MLFeatureValue> value = output.featureValue(described.begin()->first);
        if (value && value->multiArrayValue()) return value->multiArrayValue();
    }
    throw StyleTTS2Error::inferenceFailed(stage, "no output value");
}

// Exactly `expected` outputs, by ascending name.
std::vector<Array> sortedOutputs(const MLFeatureProvider& output, std::size_t expected, const std::string& stage) {
    // featureNames() is a std::set, so callers index outputs by the ascending order of the model's
    // output names. Renaming outputs in a model changes which array lands at which index.
    const std::set<std::string> names = output.featureNames();
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    std::vector<Array> arrays;
    for (const std::string& name : names) {
        const std::optional<MLFeatureValue> value = output.featureValue(name);
        if (!value || !value->multiArrayValue()) {
            throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        }
        arrays.push_back(value->multiArrayValue());
    }
    return arrays;
}

// The channel count of an output laid out along an axis of `axis` entries: its size must be a non-zero multiple
// of the axis, and the count must fit 32 bits.
std::int64_t channelsOf(const MLMultiArray& array, std::int64_t axis, const std::string& stage,
                        const std::string& expected) {
    const auto size = static_cast<std::int64_t>(array.count());
    // For example, 5120 values on an axis of 10 give 512 channels, while 5125 values or an empty
    // array are refused as an invalid shape.
    if (size == 0 || size % axis != 0 || size / axis > kMaxDimension) {
        throw StyleTTS2Error::invalidTensorShape(stage, expected, describeShape(array.shape()));
    }
    return size / axis;
}

std::vector<float> styleVector(const MLMultiArray& array, const std::string& stage) {
    // Only the value count is checked, so any shape holding styleDim values is accepted.
    if (static_cast<std::int64_t>(array.count()) != Constants::styleDim) {
        throw StyleTTS2Error::invalidTensorShape(stage, shapeText({1, Constants::styleDim}),
                                                 describeShape(array.shape()));
    }
    return Arrays::extractFloats(array);
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) {
    // One synthesis runs at a time per synthesizer; a second caller waits here.
    const std::lock_guard lock(mutex_);
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "[1, N] with N \u2265 1", "[1, 0]");
    const std::int64_t frames = referenceMelFrames;
    // The mel must hold exactly kMelBands values per frame, with a frame count from 1 up to the
    // 32-bit limit.
    if (frames < 1 || frames > kMaxDimension || referenceMel.size() != static_cast<std::size_t>(kMelBands * frames)) {
        throw StyleTTS2Error::invalidTensorShape("ref_encoder.mel", "80 \u00D7 F values with F \u2265 1",
                                                 std::to_string(referenceMel.size()) + " values with F = " +
                                                     std::to_string(frames));
    }
    // Up to defaultBertTokens tokens use that fixed length, and longer inputs use the store's
    // bucket for n. The BERT input is zero-padded to paddedT.
    const std::int64_t paddedT =
        n <= Constants::defaultBertTokens ? Constants::defaultBertTokens : StyleTTS2ModelStore::resolveBucket(n);

    const Features tEn = runTextEncoder(tokenIds, n);
    const BertOutputs bert = runBert(tokenIds, n, paddedT);
    const std::vector<float> refS = runRefEncoder(referenceMel, frames);
    // The sampler needs BERT's embedding and the reference style first. The same inputs and seed
    // give the same sampled style.
    const std::vector<float> sPred = runFusedSampler(bert.bertDur, paddedT, refS, noiseSeed, n);
    const Glue::BlendedStyle style = Glue::blendStyle(sPred, refS, alpha, beta);

    const DurationOutputs predicted = runDurationPredictor(bert.dEn, n, style.s128);
    const std::vector<std::int64_t> durations = Glue::roundDurations(*predicted.logits);
    // The token axis comes from the model output, so it is compared with n before durations index
    // any per-token buffer.
    if (static_cast<std::int64_t>(durations.size()) != n) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                                 describeShape(predicted.logits->shape()));
    }
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix(durations);
    const std::int64_t totalFrames = alignment.totalFrames;
    // The limit is half the 32-bit bound, because the decoder front produces 2 × totalFrames
    // frames.
    if (totalFrames > kMaxDimension / 2) {
        throw StyleTTS2Error::invalidTensorShape("duration_predictor", "at most " + std::to_string(kMaxDimension / 2) +
                                                                           " frames",
                                                 std::to_string(totalFrames) + " frames");
    }
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(totalFrames) +
                 " frames");

    const std::int64_t cp = predicted.d.channels;
    // The predictor gives n × cp values. Transposing to cp × n lets matmulAligned expand them to
    // cp × totalFrames, repeating each token's column for its frames.
    const std::vector<float> dT = Glue::transposeLast2D(predicted.d.values, n, cp);
    std::vector<float> en = Glue::matmulAligned(dT, cp, n, alignment.matrix, totalFrames);
    std::vector<float> asr = Glue::matmulAligned(tEn.values, tEn.channels, n, alignment.matrix, totalFrames);
    // When the constant is set, both expanded inputs move one frame later before the source and
    // decoder stages.
    if (Constants::applyHifiganAsrShift) {
        en = Glue::hifiganShift(en, cp, totalFrames);
        asr = Glue::hifiganShift(asr, tEn.channels, totalFrames);
    }

    const SourceOutputs source = runFusedF0nHarSource(en, cp, totalFrames, style.s128);
    const std::vector<float> xPre =
        runDecoderPre(asr, tEn.channels, totalFrames, source.f0, source.n, style.ref128);
    std::vector<float> waveform =
        runDecoderUpsample(xPre, kDecoderChannels, 2 * totalFrames, style.ref128, source.har);
    const auto trim = static_cast<std::size_t>(Constants::tailTrimSamples);
    // tailTrimSamples values are cut from the end; a waveform no longer than that becomes empty.
    waveform.resize(waveform.size() > trim ? waveform.size() - trim : 0);
    return waveform;
}

StyleTTS2Synthesizer::Features StyleTTS2Synthesizer::runTextEncoder(std::span<const std::int32_t> tokenIds,
                                                                    std::int64_t realN) const {
    static const std::string stage = "text_encoder";
    const std::shared_ptr<MLModel> model = store_->textEncoder();
    const std::int32_t length = static_cast<std::int32_t>(realN);
    // input_lengths holds n as one int32. The text mask has a zero for each real token.
    const Inputs inputs{
        {"tokens", Arrays::makeInt32(tokenIds, {1, realN})},
        {"input_lengths", Arrays::makeInt32(std::span(&length, 1), {1})},
        {"text_mask", Arrays::makeFloat32(std::vector<float>(tokenIds.size(), 0.0f), {1, realN})},
    };
    const auto output = predict(*model, inputs, stage);
    const Array tEn = singleOutput(*model, *output, stage);
    // The output is read as [1, C, N]: its value count divided by n gives C.
    const std::int64_t channels = channelsOf(*tEn, realN, stage, "[1, C, " + std::to_string(realN) + "]");
    return {Arrays::extractFloats(*tEn), channels};
}

StyleTTS2Synthesizer::BertOutputs StyleTTS2Synthesizer::runBert(std::span<const std::int32_t> tokenIds,
                                                                std::int64_t realN, std::int64_t paddedT) const {
    static const std::string stage = "bert";
    // The model is chosen by the real token count, while its inputs use the padded length.
    const std::shared_ptr<MLModel> model = store_->bertModel(realN);
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(paddedT), 0);
    std::copy(tokenIds.begin(), tokenIds.end(), tokens.begin());
    std::vector<std::int32_t> mask(static_cast<std::size_t>(paddedT), 0);
    // The mask is 1 over the n real tokens and 0 over the padding.
    std::fill(mask.begin(), mask.begin() + realN, 1);
    const Inputs inputs{
        {"tokens", Arrays::makeInt32(tokens, {1, paddedT})},
        {"attention_mask", Arrays::makeInt32(mask, {1, paddedT})},
    };
    const auto output = predict(*model, inputs, stage);
    const std::vector<Array> outputs = sortedOutputs(*output, 2, stage);

    // In name order, the first output is read as the duration embedding [1, paddedT, C] and the
    // second as d_en [1, C, paddedT].
    const MLMultiArray& bertDur = *outputs[0];
    const std::int64_t bertChannels = channelsOf(bertDur, paddedT, stage, "[1, " + std::to_string(paddedT) + ", C]");

    const MLMultiArray& dEnArray = *outputs[1];
    const std::vector<std::int64_t>& shape = dEnArray.shape();
    // d_en must be rank 3 with paddedT last, so each channel row can be cut at a fixed stride.
    if (shape.size() != 3 || shape[2] != paddedT || dEnArray.count() == 0) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                 describeShape(shape));
    }
    const std::int64_t dEnChannels = channelsOf(dEnArray, paddedT, "bert.d_en", "[1, C, " + std::to_string(paddedT) +
                                                                                    "]");
    const std::vector<float> padded = Arrays::extractFloats(dEnArray);
    std::vector<float> dEn(static_cast<std::size_t>(dEnChannels * realN));
    // Each channel row keeps its first realN of paddedT entries. With paddedT 8 and realN 3, row c
    // copies padded[8c..8c+2] to dEn[3c..3c+2].
    for (std::int64_t c = 0; c < dEnChannels; ++c) {
        std::copy_n(padded.begin() + c * paddedT, realN, dEn.begin() + c * realN);
    }
    return {{Arrays::extractFloats(bertDur), bertChannels}, {std::move(dEn), dEnChannels}};
}

std::vector<float> StyleTTS2Synthesizer::runRefEncoder(std::span<const float> mel, std::int64_t frames) const {
    static const std::string stage = "ref_encoder";
    const std::shared_ptr<MLModel> model = store_->refEncoder();
    // As [1, 1, kMelBands, frames] in C order, the flat mel lists all frames of band 0 first.
    const Inputs inputs{{"mel", Arrays::makeFloat32(mel, {1, 1, kMelBands, frames})}};
    const auto output = predict(*model, inputs, stage);
    return styleVector(*singleOutput(*model, *output, stage), stage);
}

std::vector<float> StyleTTS2Synthesizer::runFusedSampler(const Features& bertDur, std::int64_t paddedT,
                                                         std::span<const float> refS, std::uint64_t noiseSeed,
                                                         std::int64_t tokenCount) const {
    static const std::string stage = "fused_diffusion_sampler";
    const std::shared_ptr<MLModel> model = store_->samplerModel(tokenCount);
    // A fresh source is made per call. noise_init takes the first styleDim values and the four
    // auxiliary blocks take the next ones in order, so 5 × styleDim Gaussians are drawn in all.
    // Reordering these draws changes the result for a given seed.
    StyleTTS2NoiseSource noise(noiseSeed);
    constexpr auto styleDim = static_cast<std::size_t>(Constants::styleDim);
    const std::vector<float> noiseInit = noise.nextGaussianArray(styleDim);
    std::vector<float> noisesAux;
    noisesAux.reserve(kNoiseBlocks * styleDim);
    for (std::int64_t block = 0; block < kNoiseBlocks; ++block) {
        const std::vector<float> values = noise.nextGaussianArray(styleDim);
        noisesAux.insert(noisesAux.end(), values.begin(), values.end());
    }
    const Inputs inputs{
        {"noise_init", Arrays::makeFloat32(noiseInit, {1, 1, Constants::styleDim})},
        {"noises_aux", Arrays::makeFloat32(noisesAux, {kNoiseBlocks, 1, 1, Constants::styleDim})},
        {"embedding", Arrays::makeFloat32(bertDur.values, {1, paddedT, bertDur.channels})},
        {"features", Arrays::makeFloat32(refS, {1, static_cast<std::int64_t>(refS.size())})},
    };
    const auto output = predict(*model, inputs, stage);
    return styleVector(*singleOutput(*model, *output, stage), stage);
}

StyleTTS2Synthesizer::DurationOutputs StyleTTS2Synthesizer::runDurationPredictor(const Features& dEn,
                                                                                  std::int64_t realN,
                                                                                  std::span<const float> s) const {
    static const std::string stage = "duration_predictor";
    const std::shared_ptr<MLModel> model = store_->durationPredictor();
    const Inputs inputs{
        {"d_en", Arrays::makeFloat32(dEn.values, {1, dEn.channels, realN})},
        {"s", Arrays::makeFloat32(s, {1, Constants::refSplit})},
        {"text_mask", Arrays::makeFloat32(std::vector<float>(static_cast<std::size_t>(realN), 0.0f), {1, realN})},
    };
    const auto output = predict(*model, inputs, stage);
    const std::vector<Array> outputs = sortedOutputs(*output, 2, stage);
    // outputs[0] is taken as d features [1, n, C]. outputs[1] stays an array because
    // roundDurations reads its shape and strides.
    const std::int64_t channels = channelsOf(*outputs[0], realN, stage, "[1, " + std::to_string(realN) + ", C]");
    return {{Arrays::extractFloats(*outputs[0]), channels}, outputs[1]};
}

StyleTTS2Synthesizer::SourceOutputs StyleTTS2Synthesizer::runFusedF0nHarSource(std::span<const float> en,
                                                                               std::int64_t enChannels,
                                                                               std::int64_t totalFrames,
                                                                               std::span<const float> s) const {
    static const std::string stage = "fused_f0n_har_source";
    const std::shared_ptr<MLModel> model = store_->fusedF0nHarSource();
    const Inputs inputs{
        {"en", Arrays::makeFloat32(en, {1, enChannels, totalFrames})},
        {"s", Arrays::makeFloat32(s, {1, Constants::refSplit})},
    };
    const auto output = predict(*model, inputs, stage);
    const std::vector<Array> outputs = sortedOutputs(*output, 3, stage);
    // In name order, the three outputs become f0, n and har; their lengths set the f0_pred, n_pred
    // and har_source shapes later.
    return {Arrays::extractFloats(*outputs[0]), Arrays::extractFloats(*outputs[1]), Arrays::extractFloats(*outputs[2])};
}

std::vector<float> StyleTTS2Synthesizer::runDecoderPre(std::span<const float> asr, std::int64_t asrChannels,
                                                       std::int64_t totalFrames, std::span<const float> f0Pred,
                                                       std::span<const float> nPred,
                                                       std::span<const float> ref) const {
    static const std::string stage = "decoder_pre";
    const std::shared_ptr<MLModel> model = store_->decoderPre();
    const Inputs inputs{
        {"asr", Arrays::makeFloat32(asr, {1, asrChannels, totalFrames})},
        {"f0_pred", Arrays::makeFloat32(f0Pred, {1, static_cast<std::int64_t>(f0Pred.size())})},
        {"n_pred", Arrays::makeFloat32(nPred, {1, static_cast<std::int64_t>(nPred.size())})},
        {"ref", Arrays::makeFloat32(ref, {1, Constants::refSplit})},
    };
    const auto output = predict(*model, inputs, stage);
    const Array xPre = singleOutput(*model, *output, stage);
    // The front must produce kDecoderChannels × 2·totalFrames values, the shape runDecoderUpsample
    // then gives to x_pre.
    if (static_cast<std::int64_t>(xPre->count()) != kDecoderChannels * 2 * totalFrames) {
        throw StyleTTS2Error::invalidTensorShape(stage, shapeText({1, kDecoderChannels, 2 * totalFrames}),
                                                 describeShape(xPre->shape()));
    }
    return Arrays::extractFloats(*xPre);
}

std::vector<float> StyleTTS2Synthesizer::runDecoderUpsample(std::span<const float> xPre, std::int64_t xPreChannels,
                                                            std::int64_t xPreFrames, std::span<const float> ref,
                                                            std::span<const float> harSource) const {
    static const std::string stage = "decoder_upsample";
    const std::shared_ptr<MLModel> model = store_->decoderUpsample();
    const Inputs inputs{
        {"x_pre", Arrays::makeFloat32(xPre, {1, xPreChannels, xPreFrames})},
        {"ref", Arrays::makeFloat32(ref, {1, Constants::refSplit})},
        {"har_source", Arrays::makeFloat32(harSource, {1, 1, static_cast<std::int64_t>(harSource.size())})},
    };
    const auto output = predict(*model, inputs, stage);
    // The waveform is every value of the single output, in C order.
    return Arrays::extractFloats(*singleOutput(*model, *output, stage));
}

}  // namespace sonoscribe
