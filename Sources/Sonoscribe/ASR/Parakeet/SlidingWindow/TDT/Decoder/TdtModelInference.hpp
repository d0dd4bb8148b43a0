#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

namespace sonoscribe {

// What one joint step decided.
struct TdtJointDecision {
    std::int64_t token = 0;
    float probability = 0;
    std::int64_t durationBin = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// What one decode call returns. The four lists always have equal length.
struct TdtHypothesis {
    float score = 0;
    std::vector<std::int64_t> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<std::int64_t> timestamps;      // global encoder frames
    std::vector<std::int64_t> tokenDurations;  // encoder frames
    std::vector<float> tokenConfidences;
    std::optional<std::int64_t> lastToken;
};

// The joint's input, built once per decode call and rewritten in place between predictions.
class ReusableJointInputProvider final : public MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<MLMultiArray> encoderStep, std::shared_ptr<MLMultiArray> decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override { return {"decoder_step", "encoder_step"}; }
    std::optional<MLFeatureValue> featureValue(std::string_view name) const override;

private:
    std::shared_ptr<MLMultiArray> encoderStep_;
    std::shared_ptr<MLMultiArray> decoderStep_;
};

namespace TdtDurationMapping {
// Frames advanced for a duration class; throws ASRError::processingFailed for a class out of range.
std::int64_t mapDurationBin(std::int64_t bin, std::span<const std::int64_t> durationBins);
}  // namespace TdtDurationMapping

// One decode call's joint and decoder step runner.
struct TdtModelInference {
    MLPredictionOptions predictionOptions;

    struct JointBackings {
        std::shared_ptr<MLMultiArray> tokenId;      // int32 [1, 1, 1]
        std::shared_ptr<MLMultiArray> tokenProb;    // float32 [1, 1, 1]
        std::shared_ptr<MLMultiArray> duration;     // int32 [1, 1, 1]
    };

    // Copies frame t into the encoder step, runs the joint and reads its checked outputs. Inputs: "encoder_step"
    // [1, hidden, 1] and "decoder_step" [1, 640, 1] float32. Outputs, one value each: "token_id" int32,
    // "token_prob" float32 (or float16) and "duration" int32 (the duration class), written into `backings`;
    // with `needsTopK` also "top_k_ids" int32 and "top_k_logits" float32, both absent or of equal length.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const MLModel& model, float* encoderDestination,
                                      std::int64_t encoderDestinationStride,
                                      const ReusableJointInputProvider& inputProvider, const JointBackings& backings,
                                      bool needsTopK);

    // The decoder's output as the joint's [1, 640, 1] decoder step, written into `destination` (float32 [1, 640,
    // 1]) or a new aligned array.
    static std::shared_ptr<MLMultiArray> normalizeDecoderProjection(const MLMultiArray& output,
                                                                    std::shared_ptr<MLMultiArray> destination);

    // A list output of a prediction, absent when missing; throws when present with another element type.
    static std::optional<std::vector<std::int64_t>> extractInt32Array(const MLFeatureProvider& result,
                                                                      std::string_view key);
    static std::optional<std::vector<float>> extractFloat32Array(const MLFeatureProvider& result, std::string_view key);
};

}  // namespace sonoscribe
