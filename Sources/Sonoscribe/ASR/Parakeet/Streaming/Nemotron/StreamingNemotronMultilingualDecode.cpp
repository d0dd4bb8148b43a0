#include <algorithm>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualBuffers.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualDecoding.hpp"

namespace sonoscribe {
namespace {

using Buffers = StreamingNemotronMultilingualBuffers;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// The batched joint's frames are 640 wide; the window batch has exactly that many columns.
constexpr std::int64_t kProjectionWidth = 640;
constexpr int kMaxSymbolsPerFrame = 10;

const MLPredictionOptions kDefaultOptions{};

std::shared_ptr<MLMultiArray> multiArrayOutput(const MLFeatureProvider& result, std::string_view name) {
    const auto value = result.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

const StreamingNemotronMultilingualAsrManager::Decoding::StepTexts
    StreamingNemotronMultilingualAsrManager::Decoding::drainTexts{
        "Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed", "Drain decoder failed", "Drain joint failed"};

void StreamingNemotronMultilingualAsrManager::Decoding::runSpeculativeBlankDecodeV2(
    Manager& m, const MLMultiArray& encoded, const MLMultiArray& encoderProj, std::int64_t frames,
    const MLModel& decoder, const MLModel& jointBatched, ChunkState& state) {
    const std::int64_t k = std::max<std::int64_t>(m.models_.jointNoEncProjBatchedK, 1);
    const std::int64_t blank = m.config_.blankIdx;
    if (!m.stepBuffers_.encProjBatchReusable || m.stepBuffers_.encProjBatchReusable->shape()[1] != k) {
        m.stepBuffers_.encProjBatchReusable =
            MLMultiArray::make({1, k, kProjectionWidth}, MLMultiArrayDataType::float32);
    }
    if (encoderProj.rank() != 3 || encoderProj.shape()[2] != kProjectionWidth || encoderProj.shape()[1] < frames) {
        throw ASRError::processingFailed("Encoder output encoder_proj has shape " + describeShape(encoderProj.shape()) +
                                         "; the speculative path takes [1, " + std::to_string(frames) + ", " +
                                         std::to_string(kProjectionWidth) + "]");
    }
    const MLPredictionOptions& decoderOptions =
        m.options_.decoderPredictionOptions ? *m.options_.decoderPredictionOptions : kDefaultOptions;
    const MLPredictionOptions& jointOptions = m.options_.jointNoEncProjBatchedPredictionOptions
                                                  ? *m.options_.jointNoEncProjBatchedPredictionOptions
                                                  : kDefaultOptions;

    for (std::int64_t t = 0; t < frames;) {
        const std::int64_t length = std::min(frames - t, k);
        std::shared_ptr<MLMultiArray> token = m.stepBuffers_.tokenInputBuf;
        if (token) {
            token->storage<std::int32_t>()[0] = state.currentToken;
        } else {
            token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
            token->storage<std::int32_t>()[0] = state.currentToken;
        }
        std::shared_ptr<MLMultiArray> tokenLength = m.stepBuffers_.tokenLenBuf;
        if (!tokenLength) {
            tokenLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
            tokenLength->storage<std::int32_t>()[0] = 1;
        }
        // One decoder output serves every row of the window up to its first non-blank row: blank rows leave the
        // decoder state as it was.
        const auto decoded = decoder.prediction(
            MLDictionaryFeatureProvider(Arrays{
                {"token", token}, {"token_length", tokenLength}, {"h_in", state.currentH}, {"c_in", state.currentC}}),
            decoderOptions);
        const auto decoderOut = multiArrayOutput(*decoded, "decoder_out");
        StepResult hit{blank, multiArrayOutput(*decoded, "h_out"), multiArrayOutput(*decoded, "c_out")};
        if (!decoderOut || !hit.h || !hit.c) throw ASRError::processingFailed("Speculative decoder failed");
        // A copy: "decoder_out" may be a preallocated backing that the next call overwrites.
        const auto decoderStep = Buffers::sliceDecoderOutput(*decoderOut);
        Buffers::fillWindowBatch(*m.stepBuffers_.encProjBatchReusable, encoderProj, t, length);
        const auto joined = jointBatched.prediction(
            MLDictionaryFeatureProvider(
                Arrays{{"encoder_proj", m.stepBuffers_.encProjBatchReusable}, {"decoder", decoderStep}}),
            jointOptions);
        const auto logits = multiArrayOutput(*joined, "logits");
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");

        std::int64_t row = 0;
        for (; row < length; ++row) {
            hit.token = Buffers::findMaxIndexInRow(*logits, row, blank);
            if (hit.token != blank) break;
        }
        ++m.stats_.specWindowsTotal;
        if (row == length) {
            ++m.stats_.specWindowsAllBlank;
            t += length;
            continue;
        }
        ++m.stats_.specWindowsHitNonBlank;
        emit(m, state, std::move(hit));

        // The window's decoder output is stale past the hit: finish the hit frame symbol by symbol.
        const std::int64_t hitFrame = t + row;
        const FrameInputs frame = prepareFrame(m, encoded, &encoderProj, hitFrame);
        for (int symbols = 1; symbols < kMaxSymbolsPerFrame; ++symbols) {
            StepResult step = symbolStep(m, frame, state, TokenInputs::preallocated, drainTexts);
            if (step.token == blank) break;
            emit(m, state, std::move(step));
        }
        t = hitFrame + 1;
    }
}

}  // namespace sonoscribe
