/*
 * Runs one text through the models in order: unicode encoding, duration predictor, text encoder,
 * the vector estimator once per denoising step, then the vocoder, and finally trims the audio to
 * the predicted duration. The model store supplies every model and the config, and picks the
 * estimator from the latent's frame count. When that estimator's padded length is longer, the
 * noise is widened with zeros and a zero mask, and the result is cropped back before vocoding.
 * predict(), makeInt32() and makeFloat32() turn platform exceptions into Supertonic3Error values
 * tagged with a stage name.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "Platform/Foundation/MemoryBudget.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace {

using Shape = std::vector<std::int64_t>;

constexpr float kMinimumDuration = 0.05f;  // seconds; also the smallest speed divisor

// [1] followed by the style's dimensions without their first.
Shape batchOfOne(const std::vector<std::int64_t>& dims) {
    // Replaces the stored batch dimension with 1; for example {3, 50, 256} becomes {1, 50, 256},
    // and no dimensions become {1}.
    Shape shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& outputs, const std::string& name,
                                          const std::string& stage) {
    const std::optional<MLFeatureValue> value = outputs.featureValue(name);
    // Fails alike for an absent output, a non-array output or an array value that is null.
    if (!value || value->type() != MLFeatureType::multiArray || !value->multiArrayValue()) {
        throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    }
    return value->multiArrayValue();
}

// The longest latent the estimator's "noisy_latent" declares it takes; none when it declares no bound.
std::optional<std::int64_t> acceptedFrames(const MLModel& model) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("noisy_latent");
    if (found == inputs.end() || !found->second.multiArrayConstraint) return std::nullopt;
    const MLMultiArrayConstraint& constraint = *found->second.multiArrayConstraint;
    // A range constraint yields the last dimension's upper bound, where a negative bound means
    // unbounded. An enumerated one yields the largest last dimension among its shapes. Otherwise
    // the fixed shape's last dimension is used.
    switch (constraint.shapeConstraint.type) {
        case MLMultiArrayShapeConstraint::Type::range: {
            const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
            if (ranges.empty() || ranges.back().upperBound < 0) return std::nullopt;
            return ranges.back().upperBound;
        }
        case MLMultiArrayShapeConstraint::Type::enumerated: {
            std::optional<std::int64_t> longest;
            for (const Shape& shape : constraint.shapeConstraint.enumeratedShapes) {
                if (!shape.empty()) longest = std::max(longest.value_or(0), shape.back());
            }
            return longest;
        }
        case MLMultiArrayShapeConstraint::Type::unspecified:
            break;
    }
    if (constraint.shape.empty()) return std::nullopt;
    return constraint.shape.back();
}

// The first `frames` of each of `rows` rows of `width` values.
std::vector<float> leadingFrames(const std::vector<float>& values, std::int64_t rows, std::int64_t width,
                                 std::int64_t frames) {
    std::vector<float> kept;
    // With 2 rows, width 8 and 5 frames, this keeps values 0–4 and 8–12.
    kept.reserve(static_cast<std::size_t>(rows * frames));
    for (std::int64_t row = 0; row < rows; ++row) {
        const auto begin = values.begin() + static_cast<std::ptrdiff_t>(row * width);
        kept.insert(kept.end(), begin, begin + static_cast<std::ptrdiff_t>(frames));
    }
    return kept;
}

// Each of `rows` rows of `frames` values followed by zeros up to `width`.
std::vector<float> widened(const std::vector<float>& values, std::int64_t rows, std::int64_t frames,
                           std::int64_t width) {
    std::vector<float> wide(static_cast<std::size_t>(rows * width), 0.0f);
    // Copies only as many whole rows as the values hold, and none when frames is 0, so short input
    // leaves zero rows instead of reading past the end.
    const std::int64_t available = frames == 0 ? 0 : static_cast<std::int64_t>(values.size()) / frames;
    for (std::int64_t row = 0; row < std::min(rows, available); ++row) {
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(row * frames), frames,
                    wide.begin() + static_cast<std::ptrdiff_t>(row * width));
    }
    return wide;
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor, UniformSource random)
    : logger_(std::move(logger)),
      store_(std::move(store)),
      processor_(std::move(processor)),
      random_(random ? std::move(random) : UniformSource(Supertonic3LatentSampler::systemUniform)) {}

// Zero steps are allowed and send the raw noise to the vocoder. Speeds of zero or below pass here
// and are handled by the duration floor in infer().
void Supertonic3Synthesizer::validate(std::int64_t totalSteps, float speed) {
    if (totalSteps < 0) {
        throw Supertonic3Error::inferenceFailed("synthesize",
                                                "totalSteps must not be negative, got " + std::to_string(totalSteps));
    }
    if (!std::isfinite(speed)) {
        throw Supertonic3Error::inferenceFailed("synthesize", "speed must be finite, got " + floatDecimalText(speed));
    }
}

std::shared_ptr<MLFeatureProvider> Supertonic3Synthesizer::predict(const std::string& stage, const MLModel& model,
                                                                   const MLFeatureDictionary& inputs) {
    // Held in an optional so that a failure building the provider and a failure predicting get
    // different messages.
    std::optional<MLDictionaryFeatureProvider> provider;
    try {
        provider.emplace(inputs);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, std::string("feature provider: ") + error.what());
    }
    try {
        return model.prediction(*provider);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::reshape(const std::shared_ptr<MLMultiArray>& array,
                                                              const Shape& shape) {
    std::int64_t count = 1;
    bool fits = true;
    for (std::int64_t dimension : shape) {
        fits = fits && dimension >= 0 && !__builtin_mul_overflow(count, dimension, &count);
    }
    if (!fits || static_cast<std::uint64_t>(count) != array->count()) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", describeShape(shape),
                                                   "count=" + std::to_string(array->count()));
    }
    // Returns the same array when it already has the shape and float32 type. Otherwise it copies,
    // converting the type and following the source strides.
    if (array->shape() == shape && array->dataType() == MLMultiArrayDataType::float32) return array;
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::makeInt32(std::span<const std::int32_t> values,
                                                                const Shape& shape) {
    // Any exception, including a shape mismatch already reported by Supertonic3MultiArray, is
    // rethrown as invalidTensorShape under stage "tensor".
    try {
        return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", describeShape(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::makeFloat32(std::span<const float> values, const Shape& shape) {
    try {
        return Supertonic3MultiArray::makeFloat32(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", describeShape(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

Supertonic3Speech Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                const Supertonic3VoiceStyle& style, std::int64_t totalSteps,
                                                float speed) const {
    // Checks the arguments before any model is loaded or run.
    validate(totalSteps, speed);

    // Text ids and mask.
    const Supertonic3UnicodeProcessor::Encoded encoded = processor_.encode({text}, {language});
    if (encoded.ids.empty() || encoded.mask.empty() || encoded.mask.front().empty()) {
        throw Supertonic3Error::emptyText();
    }
    const std::vector<std::int64_t>& idRow = encoded.ids.front();
    const std::vector<float>& maskRow = encoded.mask.front().front();
    std::vector<std::int32_t> ids(idRow.size());
    // Ids outside the int32 range are clamped; the -1 given for scalars past the table passes
    // unchanged.
    std::transform(idRow.begin(), idRow.end(), ids.begin(), [](std::int64_t id) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
    });
    const auto textLength = static_cast<std::int64_t>(ids.size());
    const MLFeatureValue textIds(makeInt32(ids, {1, textLength}));
    const MLFeatureValue textMask(makeFloat32(maskRow, {1, 1, static_cast<std::int64_t>(maskRow.size())}));
    const MLFeatureValue styleTtl(makeFloat32(style.ttlValues, batchOfOne(style.ttlDims)));
    const MLFeatureValue styleDp(makeFloat32(style.dpValues, batchOfOne(style.dpDims)));

    // Durations, scaled by the speed and floored at 0.05 s.
    const std::shared_ptr<MLModel> durationPredictor = store_->durationPredictor();
    const auto durationOutputs = predict("duration_predictor", *durationPredictor,
                                         {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    std::vector<float> durations =
        Supertonic3MultiArray::extractFloats(*outputArray(*durationOutputs, "duration", "duration_predictor"));
    // Speeds at or below 0.05, including zero and negatives, divide by 0.05. A 2.0 s prediction
    // becomes 1.6 s at speed 1.25 and 40 s at speed 0.
    const float divisor = speed <= kMinimumDuration ? kMinimumDuration : speed;
    for (float& duration : durations) {
        const float scaled = duration / divisor;
        // Catches NaN predictions and quotients that overflow to infinity, which sampleCount would
        // otherwise reject with a less clear message.
        if (!std::isfinite(scaled)) {
            throw Supertonic3Error::inferenceFailed(
                "duration_predictor", "predicted duration " + floatDecimalText(duration) + " s at speed " +
                                          floatDecimalText(speed) + " is not finite");
        }
        duration = std::max(scaled, kMinimumDuration);
    }

    const std::shared_ptr<MLModel> textEncoder = store_->textEncoder();
    const auto encoderOutputs = predict("text_encoder", *textEncoder,
                                        {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const MLFeatureValue textEmb(outputArray(*encoderOutputs, "text_emb", "text_encoder"));

    // The latent's length decides the estimator before any noise is drawn, so a length no estimator takes
    // fails without allocating it.
    const Supertonic3Config config = store_->config();
    // The latent length comes from the longest scaled duration, here the only one.
    const std::int64_t latentLength = Supertonic3LatentSampler::latentLength(
        durations, config.ae.sampleRate, config.ae.baseChunkSize, config.ttl.chunkCompressFactor);
    const Supertonic3ModelStore::Estimator estimator = store_->vectorEstimator(latentLength);
    const std::int64_t padded = estimator.paddedLength;
    if (const std::optional<std::int64_t> accepted = acceptedFrames(*estimator.model);
        padded < latentLength || (accepted && padded > *accepted)) {
        throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                "latent length " + std::to_string(padded) + " is beyond the " +
                                                    (accepted ? std::to_string(*accepted) : std::string("?")) +
                                                    " frames the vector estimator takes");
    }
    // The noise for every duration, and the estimator's input, widened copy and output: "tts.json" sizes their
    // channels and the predicted durations their frames, so both are held to the budget before any is drawn.
    MemoryBudget latentFootprint;
    // Counts the durations' noise rows plus three more latent copies, each of chunkCompressFactor
    // × latentDim × padded floats at 4 bytes. One duration means four copies.
    latentFootprint.add("ttl.chunk_compress_factor × ttl.latent_dim × frames",
                        {static_cast<std::int64_t>(durations.size()) + 3, config.ttl.chunkCompressFactor,
                         config.ttl.latentDim, padded},
                        4);
    if (const std::optional<std::string> excess = latentFootprint.excess()) {
        throw Supertonic3Error::inferenceFailed("duration_predictor", "the latent " + *excess);
    }
    const Supertonic3LatentSampler::Sample sample =
        Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                    config.ttl.chunkCompressFactor, config.ttl.latentDim, random_);
    const std::int64_t channels = sample.dims.channels;
    const Shape latentShape{1, channels, padded};
    std::shared_ptr<MLMultiArray> latent;
    MLFeatureValue latentMask;
    // One text gives a batch of one, so the latent's rows are its channels. At the exact length
    // the sample is used as drawn; otherwise every row is padded with zeros and the mask is
    // extended with zeros so the extra frames stay masked out.
    if (padded == latentLength) {
        latent = makeFloat32(sample.noisyLatent, latentShape);
        latentMask = MLFeatureValue(makeFloat32(sample.latentMask, {1, 1, padded}));
    } else {
        latent = makeFloat32(widened(sample.noisyLatent, channels, latentLength, padded), latentShape);
        std::vector<float> mask = sample.latentMask;
        mask.resize(static_cast<std::size_t>(padded), 0.0f);
        latentMask = MLFeatureValue(makeFloat32(mask, {1, 1, padded}));
    }

    // Denoising: only the latent and the step change between passes.
    const MLFeatureValue totalStep(makeFloat32(std::vector<float>{static_cast<float>(totalSteps)}, {1}));
    // The fixed inputs are built once; each pass replaces only "noisy_latent" and "current_step".
    MLFeatureDictionary inputs{{"text_emb", textEmb},
                               {"style_ttl", styleTtl},
                               {"latent_mask", latentMask},
                               {"text_mask", textMask},
                               {"total_step", totalStep}};
    for (std::int64_t step = 0; step < totalSteps; ++step) {
        inputs.insert_or_assign("noisy_latent", MLFeatureValue(latent));
        inputs.insert_or_assign("current_step",
                                MLFeatureValue(makeFloat32(std::vector<float>{static_cast<float>(step)}, {1})));
        const auto outputs = predict("vector_estimator", *estimator.model, inputs);
        // Brought back to the latent shape as float32 so the next pass gets the same input layout
        // whatever the estimator returned.
        latent = reshape(outputArray(*outputs, "denoised_latent", "vector_estimator"), latentShape);
    }
    // Drops the padded frames so the vocoder sees only the latent length the durations asked for.
    if (padded != latentLength) {
        const std::vector<float> values = Supertonic3MultiArray::extractFloats(*latent);
        latent = makeFloat32(leadingFrames(values, channels, padded, latentLength), {1, channels, latentLength});
    }

    const std::shared_ptr<MLModel> vocoder = store_->vocoder();
    const auto vocoderOutputs = predict("vocoder", *vocoder, {{"latent", MLFeatureValue(latent)}});
    std::vector<float> samples = Supertonic3MultiArray::extractFloats(*outputArray(*vocoderOutputs, "wav", "vocoder"));

    // The first, and here the only, scaled duration is both the trim target and the reported
    // duration.
    const float duration = durations.empty() ? 0.0f : durations.front();
    const float wanted = duration * static_cast<float>(config.ae.sampleRate);
    // Trims only when the duration covers at least one sample and the vocoder gave more. At 44100
    // Hz, 1.6 s keeps 70560 samples, and shorter output is kept whole.
    if (wanted >= 1.0f && static_cast<double>(wanted) < static_cast<double>(samples.size())) {
        samples.resize(static_cast<std::size_t>(wanted));
    }
    return {std::move(samples), duration};
}

}  // namespace sonoscribe
