/*
 * Runs the TDT joint network one encoder frame at a time and shapes the inputs it needs.
 * runJointPrepared copies a frame into the caller's encoder buffer and predicts with preallocated
 * output backings set on the shared predictionOptions. It then checks each scalar output before
 * placing it in a TdtJointDecision. normalizeDecoderProjection turns a decoder output into the [1,
 * hidden, 1] decoder step, whichever of the last two axes holds the hidden size. The two extract
 * helpers read optional list outputs such as the top-K pair, and every failed check throws
 * ASRError::processingFailed.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include <limits>

#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

namespace sonoscribe {

// Only the two names listed by featureNames are answered, and each with the array held since
// construction; any other name gives nullopt.
std::optional<MLFeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") {
        return MLFeatureValue(encoderStep_);
    }
    if (name == "decoder_step") {
        return MLFeatureValue(decoderStep_);
    }
    return std::nullopt;
}

namespace TdtDurationMapping {

// The negative test is needed because casting a negative bin to size_t would wrap to a huge index.
// With durationBins {0, 1, 2, 3, 4}, bin 2 maps to 2, while bin 5 or -1 throws.
std::int64_t mapDurationBin(std::int64_t bin, std::span<const std::int64_t> durationBins) {
    if (bin < 0 || bin >= static_cast<std::int64_t>(durationBins.size())) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    }
    return durationBins[static_cast<std::size_t>(bin)];
}

}  // namespace TdtDurationMapping

namespace {

// Gets one required scalar output. It throws when the key is absent or is not a multi-array, when
// the array holds other than exactly one element, or when the element type differs from the
// expected one. A float16 array is still accepted where float32 is expected.
std::shared_ptr<MLMultiArray> requiredScalar(const MLFeatureProvider& result, std::string_view key,
                                             MLMultiArrayDataType expected) {
    auto value = result.featureValue(key);
    if (!value || !value->multiArrayValue()) {
        throw ASRError::processingFailed("Joint decision output missing " + std::string(key));
    }
    const auto& array = value->multiArrayValue();
    if (array->count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    // Reading a value of another element type as this one would be meaningless.
    if (array->dataType() != expected &&
        !(expected == MLMultiArrayDataType::float32 && array->dataType() == MLMultiArrayDataType::float16)) {
        throw ASRError::processingFailed("Joint decision output " + std::string(key) + " has element type " +
                                         describe(array->dataType()));
    }
    return array;
}

}  // namespace

// The encoder frame must be in place before the prediction runs, and the backings must be set on
// the options before the call, so the model writes its three scalars into the caller's arrays.
TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                                     const MLModel& model, float* encoderDestination,
                                                     std::int64_t encoderDestinationStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const JointBackings& backings, bool needsTopK) {
    encoderFrames.copyFrame(timeIndex, encoderDestination, encoderDestinationStride);
    // The options persist on this object, so these backings stay set for later calls until
    // replaced.
    predictionOptions.outputBackings = {
        {"token_id", backings.tokenId}, {"token_prob", backings.tokenProb}, {"duration", backings.duration}};
    const auto result = model.prediction(inputProvider, predictionOptions);

    // All three scalars are validated before any is read, so a bad output throws before a partial
    // decision is built.
    const auto tokenId = requiredScalar(*result, "token_id", MLMultiArrayDataType::int32);
    const auto tokenProb = requiredScalar(*result, "token_prob", MLMultiArrayDataType::float32);
    const auto duration = requiredScalar(*result, "duration", MLMultiArrayDataType::int32);

    TdtJointDecision decision;
    decision.token = static_cast<std::int64_t>(tokenId->value(std::size_t{0}));
    decision.probability = static_cast<float>(tokenProb->value(std::size_t{0}));
    decision.durationBin = static_cast<std::int64_t>(duration->value(std::size_t{0}));
    // Top-K is read only on request; otherwise both fields stay nullopt. Both outputs absent is
    // allowed, but exactly one present throws.
    if (needsTopK) {
        auto ids = extractInt32Array(*result, "top_k_ids");
        auto logits = extractFloat32Array(*result, "top_k_logits");
        if (ids.has_value() != logits.has_value()) {
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        // Since presence already matched, a present ids implies present logits. Lengths 5 and 4,
        // for example, throw.
        if (ids && ids->size() != logits->size()) {
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                             " vs " + std::to_string(logits->size()));
        }
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

// Accepts [1, hidden, 1] or [1, 1, hidden] float32 data. For [1, 1, hidden], axis 2 is the hidden
// axis and axis 1 is time. When both axes equal hidden, axis 2 wins, and the time-axis check then
// rejects the shape unless hidden is 1.
std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(const MLMultiArray& output,
                                                                            std::shared_ptr<MLMultiArray> destination) {
    constexpr std::int64_t hidden = ASRConstants::decoderHiddenSize;
    const auto& shape = output.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + describeShape(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (output.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " + describe(output.dataType()));
    }
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    if (shape[2] == hidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == hidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + describeShape(shape));
    }
    if (shape[timeAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + describeShape(shape));
    }
    // A prepared destination must be exactly float32 [1, hidden, 1]. Otherwise the error lists its
    // shape joined by 'x', such as "1x320x1".
    if (destination) {
        const auto& d = destination->shape();
        if (destination->dataType() != MLMultiArrayDataType::float32 || d != std::vector<std::int64_t>{1, hidden, 1}) {
            std::string joined;
            for (std::size_t i = 0; i < d.size(); ++i) {
                if (i) joined += 'x';
                joined += std::to_string(d[i]);
            }
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + joined);
        }
    } else {
        // Without a destination, a new zero-cleared aligned array is made and returned instead.
        destination =
            ANEMemoryUtils::createAlignedArray({1, hidden, 1}, MLMultiArrayDataType::float32, /*zeroClear=*/true);
    }
    // Copying uses each array's own stride along its hidden axis, so padded or transposed layouts
    // still land element by element.
    const std::int64_t destinationStride = destination->strides()[1];
    const std::int64_t sourceStride = output.strides()[hiddenAxis];
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    if (destinationStride > int32Max || destinationStride < 0) {
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    }
    // The last read index, (hidden - 1) * sourceStride, must fall inside the source storage. With
    // sourceStride 1, storageCount must exceed hidden - 1.
    if (sourceStride > int32Max || sourceStride < 0 ||
        static_cast<std::size_t>((hidden - 1) * sourceStride) >= output.storageCount()) {
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    }
    // Reading starts at offset 0 because the batch and time axes both have length 1.
    const float* source = static_cast<const float*>(output.dataPointer());
    float* target = static_cast<float*>(destination->dataPointer());
    for (std::int64_t i = 0; i < hidden; ++i) {
        target[i * destinationStride] = source[i * sourceStride];
    }
    return destination;
}

// Returns nullopt when the key is absent and throws on any element type but int32, naming the type
// by its numeric value. Otherwise it copies count() elements in index order, widened to int64; an
// empty array gives a present, empty vector.
std::optional<std::vector<std::int64_t>> TdtModelInference::extractInt32Array(const MLFeatureProvider& result,
                                                                              std::string_view key) {
    auto value = result.featureValue(key);
    if (!value || !value->multiArrayValue()) {
        return std::nullopt;
    }
    const auto& array = *value->multiArrayValue();
    if (array.dataType() != MLMultiArrayDataType::int32) {
        throw ASRError::processingFailed("Expected Int32 for " + std::string(key) + ", got " +
                                         std::to_string(static_cast<std::int32_t>(array.dataType())));
    }
    std::vector<std::int64_t> values(array.count());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<std::int64_t>(array.value(i));
    }
    return values;
}

// Same contract as extractInt32Array, but only float32 is accepted here; float16 throws, unlike in
// requiredScalar.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const MLFeatureProvider& result,
                                                                         std::string_view key) {
    auto value = result.featureValue(key);
    if (!value || !value->multiArrayValue()) {
        return std::nullopt;
    }
    const auto& array = *value->multiArrayValue();
    if (array.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Expected Float32 for " + std::string(key) + ", got " +
                                         std::to_string(static_cast<std::int32_t>(array.dataType())));
    }
    std::vector<float> values(array.count());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(array.value(i));
    }
    return values;
}

}  // namespace sonoscribe
