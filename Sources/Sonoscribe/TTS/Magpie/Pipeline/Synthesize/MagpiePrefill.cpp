/*
 * Checks that a speaker embedding holds speakerContextLength rows of dModel floats, then puts
 * those rows into the key-value cache. prefillFast does this with one "decoder_prefill" run whose
 * outputs seed the cache. prefill instead runs "decoder_step" once per row and absorbs each
 * result. makeUnconditional builds the encoder inputs used when no text conditions the decoder.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.hpp"

#include <cstring>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

namespace {

// The product is formed in 64-bit unsigned arithmetic after negatives are rejected. For example, 3
// rows of 4 need exactly 12 values; a context length of 0 passes only with an empty embedding.
void checkEmbedding(std::span<const float> embedding, std::int64_t contextLength, std::int64_t dModel) {
    if (contextLength < 0 || dModel < 1 ||
        static_cast<std::uint64_t>(contextLength) * static_cast<std::uint64_t>(dModel) != embedding.size()) {
        throw MagpieError::invalidConstants("speaker embedding holds " + std::to_string(embedding.size()) +
                                            " values, expected " + std::to_string(contextLength) + " × " +
                                            std::to_string(dModel));
    }
}

// The shape must hold values.size() elements. The copy is skipped when there are no values, so an
// empty span's pointer is never passed to memcpy.
std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

}  // namespace

MagpiePrefill::MagpiePrefill(std::shared_ptr<MLModel> decoderStep) : decoderStep(std::move(decoderStep)) {}

void MagpiePrefill::prefillFast(const MLModel& decoderPrefill, std::span<const float> speakerEmbedding,
                                std::int64_t speakerContextLength, std::int64_t dModel,
                                const std::shared_ptr<MLMultiArray>& encoderOutput,
                                const std::shared_ptr<MLMultiArray>& encoderMask, MagpieKvCache& cache) const {
    // Runs before any model call, so a bad embedding never reaches the cache.
    checkEmbedding(speakerEmbedding, speakerContextLength, dModel);
    const MLDictionaryFeatureProvider inputs({
        {"audio_embed", floatArray({1, speakerContextLength, dModel}, speakerEmbedding)},
        {"encoder_output", encoderOutput},
        {"encoder_mask", encoderMask},
    });
    const std::shared_ptr<MLFeatureProvider> outputs = decoderPrefill.prediction(inputs);
    // Counters are set to the row count, the number of context slots the prefill filled.
    cache.seedFromPrefillOutputs(*outputs, speakerContextLength);
}

void MagpiePrefill::prefill(std::span<const float> speakerEmbedding, std::int64_t speakerContextLength,
                            std::int64_t dModel, const std::shared_ptr<MLMultiArray>& encoderOutput,
                            const std::shared_ptr<MLMultiArray>& encoderMask, MagpieKvCache& cache) const {
    checkEmbedding(speakerEmbedding, speakerContextLength, dModel);
    // Checked after the embedding, so a size error is reported first.
    if (!decoderStep) throw MagpieError::notInitialized();
    const auto width = static_cast<std::size_t>(dModel);
    for (std::int64_t p = 0; p < speakerContextLength; ++p) {
        // The map is rebuilt for every row, and addInputs adds the front set, which the previous
        // iteration's absorbOutputs replaced. Each step therefore sees the caches left by the step
        // before it. No output backings are used here.
        MagpieKvCache::Inputs inputs{
            {"audio_embed", floatArray({1, 1, dModel}, speakerEmbedding.subspan(static_cast<std::size_t>(p) * width,
                                                                                 width))},
            {"encoder_output", encoderOutput},
            {"encoder_mask", encoderMask},
        };
        cache.addInputs(inputs);
        const std::shared_ptr<MLFeatureProvider> outputs = decoderStep->prediction(MLDictionaryFeatureProvider(inputs));
        cache.absorbOutputs(*outputs);
    }
    // position() can throw if layer 0's counter is not one finite float16 value.
    logger.info("Prefill complete: position = " + std::to_string(cache.position()));
}

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> MagpiePrefill::makeUnconditional(
    const std::vector<std::int64_t>& encoderOutputShape, std::int64_t maxTextLen) {
    auto encoderOutput = MLMultiArray::make(encoderOutputShape, MLMultiArrayDataType::float32);
    auto encoderMask = MLMultiArray::make({1, maxTextLen}, MLMultiArrayDataType::float32);
    // Only mask element 0 is set here.
    encoderMask->setValue(std::size_t{0}, 1.0);
    return {std::move(encoderOutput), std::move(encoderMask)};
}

}  // namespace sonoscribe
