/*
 * Greedy RNN-T decoding for the end-of-utterance models. decodeWithEOU walks encoder frames, and
 * for each frame it runs up to maxSymbolsPerStep rounds of a decoder prediction followed by a
 * joint prediction. A non-blank token is recorded and advances the LSTM state, blank moves on to
 * the next frame, and the end-of-utterance token ends the chunk. The h/c state and last token live
 * in members between calls; each call works on a copy and commits it only on return, so a throw
 * leaves them unchanged. Small helpers check model outputs and build the int32 inputs.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include <algorithm>
#include <map>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

namespace sonoscribe {
namespace {

namespace features = EouModelFeatures;
using Shape = std::vector<std::int64_t>;

// Both an absent feature and one that is not a multi-array become RnntDecoderError::missingOutput.
std::shared_ptr<MLMultiArray> requireOutput(const MLFeatureProvider& result, std::string_view name) {
    const auto value = result.featureValue(name);
    auto array = value ? value->multiArrayValue() : nullptr;
    if (!array) {
        throw RnntDecoderError::missingOutput(std::string(name));
    }
    return array;
}

// Always throws. The message holds the feature name, the actual type and shape, and the
// expectation.
[[noreturn]] void refuse(std::string_view name, const MLMultiArray& array, const std::string& expected) {
    throw ASRError::processingFailed("Model output " + std::string(name) + " is " + describe(array.dataType()) + " " +
                                     describeShape(array.shape()) + ", expected " + expected);
}

// Shaped [layers, 1, hiddenSize] float32, which is the [1, 1, 640] that h_in/c_in take.
std::shared_ptr<MLMultiArray> zeroState() {
    return MLMultiArray::make({RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, MLMultiArrayDataType::float32);
}

// The new LSTM state must stand in for the old one as the next input.
std::shared_ptr<MLMultiArray> requireState(const MLFeatureProvider& result, std::string_view name) {
    // Both the type and the exact shape are checked, because a mismatched state would only fail on
    // the next decoder call.
    auto array = requireOutput(result, name);
    const Shape expected{RnntDecoder::layers, 1, RnntDecoder::hiddenSize};
    if (array->dataType() != MLMultiArrayDataType::float32 || array->shape() != expected) {
        refuse(name, *array, "float32 " + describeShape(expected));
    }
    return array;
}

std::shared_ptr<MLMultiArray> int32Array(const Shape& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    // Only element 0 is written; the callers use only the one-element shapes [1, 1] and [1].
    array->storage<std::int32_t>()[0] = value;
    return array;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<MLModel> decoderModel, std::shared_ptr<MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
    // Makes the state valid before the first decode.
    resetState();
}

void RnntDecoder::resetState() {
    // Fresh arrays rather than zeroing in place: the current ones may be model outputs shared with a caller.
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

// With T = 10, validOutLen 4 and skipFrames 1, end is 4 and start is 1, so frames 1 to 3 are
// decoded. A validOutLen of 12 clamps to 10, while -3 clamps to 0 and gives an empty result.
DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                        std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
    if (encoderOutput.rank() != 3 || encoderOutput.dataType() != MLMultiArrayDataType::float32) {
        refuse(features::encodedOutput, encoderOutput, "float32 [1, D, T]");
    }
    const std::int64_t hiddenDim = encoderOutput.shape()[1];
    const std::int64_t frames = encoderOutput.shape()[2];
    const std::int64_t end = validOutLen ? std::clamp<std::int64_t>(*validOutLen, 0, frames) : frames;
    const std::int64_t start = std::max<std::int64_t>(skipFrames, 0);

    DecodeResult result;
    // An empty range returns before the state copy, so nothing changes.
    if (end <= start) {
        return result;
    }
    // Worked on a copy and committed at the end, so a failure leaves the hypothesis as it was.
    State state{hState_, cState_, lastToken_};
    const auto commit = [&] {
        hState_ = std::move(state.h);
        cState_ = std::move(state.c);
        lastToken_ = state.lastToken;
    };
    for (std::int64_t t = start; t < end; ++t) {
        // The frame's encoder step is built once and reused by every symbol round of that frame.
        const auto step = extractEncoderStep(encoderOutput, t, hiddenDim);
        // After two non-blank tokens the loop moves to the next frame even without a blank.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            // On blank, this prediction's new h/c are discarded, so the next frame reruns the
            // decoder with the same token and state.
            const auto predicted = decoderModel_->prediction(prepareDecoderInput(state.lastToken, state.h, state.c));
            const auto decoderOutput = requireOutput(*predicted, features::decoderOutput);
            const MLDictionaryFeatureProvider jointInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {std::string(features::encoderStep), step},
                {std::string(features::decoderStep), sliceDecoderStep(decoderOutput)}});
            const auto joined = jointModel_->prediction(jointInput);
            const auto tokenArray = requireOutput(*joined, features::tokenId);
            if (tokenArray->dataType() != MLMultiArrayDataType::int32 || tokenArray->count() == 0) {
                refuse(features::tokenId, *tokenArray, "a non-empty int32 array");
            }
            // Element 0 is located through offsetOf rather than assumed to sit at storage index 0.
            const std::int32_t token = tokenArray->storage<const std::int32_t>()[tokenArray->offsetOf(0)];
            // Tokens already emitted in this chunk, and their state, are committed. The
            // end-of-utterance token itself is neither recorded nor made the last token.
            if (token == eouId) {
                result.eouDetected = true;
                commit();
                return result;
            }
            if (token == blankId) {
                break;
            }
            // The states are validated only when a token is kept, since only then do they replace
            // the old ones.
            auto h = requireState(*predicted, features::hOut);
            auto c = requireState(*predicted, features::cOut);
            result.tokenIds.push_back(token);
            // t is an index into this encoder output, not shifted by timeOffset.
            result.tokenFrames.push_back(t);
            state = {std::move(h), std::move(c), token};
        }
    }
    commit();
    return result;
}

// Reads column timeIndex across the hidden axis of batch 0 through the strides. For a contiguous
// [1, D, T] array, strides[1] is T and strides[2] is 1, so element i is read at t + i * T.
std::shared_ptr<MLMultiArray> RnntDecoder::extractEncoderStep(const MLMultiArray& encoderOutput,
                                                              std::int64_t timeIndex, std::int64_t hiddenDim) {
    auto step = MLMultiArray::make({1, hiddenDim, 1}, MLMultiArrayDataType::float32);
    float* out = step->storage<float>().data();
    const float* in = encoderOutput.storage<const float>().data();
    const std::int64_t hiddenStride = encoderOutput.strides()[1];
    const std::int64_t base = timeIndex * encoderOutput.strides()[2];
    for (std::int64_t i = 0; i < hiddenDim; ++i) {
        out[i] = in[base + i * hiddenStride];
    }
    return step;
}

MLDictionaryFeatureProvider RnntDecoder::prepareDecoderInput(std::int32_t lastToken,
                                                             const std::shared_ptr<MLMultiArray>& h,
                                                             const std::shared_ptr<MLMultiArray>& c) {
    // targets carries the last token and target_length is always 1. h and c are passed through as
    // shared arrays.
    return MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {std::string(features::targets), int32Array({1, 1}, lastToken)},
        {std::string(features::targetLength), int32Array({1}, 1)},
        {std::string(features::hIn), h},
        {std::string(features::cIn), c}});
}

// With U of 1, the output is already [1, H, 1] and is returned as is. For larger U, the last
// position is taken, for example position 2 when U is 3, by reusing extractEncoderStep, since the
// layout is again [1, H, U].
std::shared_ptr<MLMultiArray> RnntDecoder::sliceDecoderStep(const std::shared_ptr<MLMultiArray>& decoderOutput) {
    const MLMultiArray& output = *decoderOutput;
    if (output.rank() != 3 || output.dataType() != MLMultiArrayDataType::float32 || output.count() == 0) {
        refuse(features::decoderOutput, output, "float32 [1, H, U]");
    }
    const std::int64_t steps = output.shape()[2];
    if (steps < 2) {
        return decoderOutput;
    }
    return extractEncoderStep(output, steps - 1, output.shape()[1]);
}

}  // namespace sonoscribe
