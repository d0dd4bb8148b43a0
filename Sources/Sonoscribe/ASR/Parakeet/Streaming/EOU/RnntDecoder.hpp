#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/EouModelFeatures.hpp"

namespace sonoscribe {

// A model output the decoder needs was absent.
class RnntDecoderError : public std::runtime_error {
public:
    enum class Kind { missingOutput };

    static RnntDecoderError missingOutput(const std::string& name) { return RnntDecoderError(name); }

    Kind kind() const noexcept { return Kind::missingOutput; }
    // "decoder", "token_id", "h_out" or "c_out".
    const std::string& outputName() const noexcept { return outputName_; }

private:
    explicit RnntDecoderError(const std::string& name)
        : std::runtime_error("RNNT decoder missing expected output: " + name), outputName_(name) {}

    std::string outputName_;
};

// The tokens of one chunk: never blank, never the end-of-utterance token; tokenFrames[k] is the index, within
// the encoder output given, of the frame that emitted tokenIds[k].
struct DecodeResult {
    std::vector<std::int64_t> tokenIds;
    std::vector<std::int64_t> tokenFrames;
    bool eouDetected = false;
};

// Greedy RNN-T decoding for the end-of-utterance model: the prediction network's LSTM state and the last
// emitted token carry from chunk to chunk; the joint network returns the chosen token itself, and its
// end-of-utterance token stops the chunk at once.
//
// Not thread-safe: its one owner calls it one operation at a time. A call that throws leaves the state as it was.
class RnntDecoder {
public:
    static constexpr std::int32_t blankId = EouModelFeatures::blankTokenId;
    static constexpr std::int32_t eouId = EouModelFeatures::eouTokenId;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = EouModelFeatures::decoderHiddenSize;
    static constexpr std::int64_t layers = EouModelFeatures::decoderLayers;

    RnntDecoder(std::shared_ptr<MLModel> decoderModel, std::shared_ptr<MLModel> jointModel);

    // Zero LSTM state and blank as the last token.
    void resetState();

    // Decodes frames skipFrames (negative counts as 0) up to min(T, validOutLen) - 1 of a float32 [1, D, T]
    // encoder output, read through its strides. The result does not depend on timeOffset. Throws the models'
    // errors, RnntDecoderError for an absent output and ASRError::processingFailed, naming the feature, for an
    // input or output of the wrong type or shape.
    //
    // Per symbol (names in EouModelFeatures): the decoder takes "targets" [1, 1] and "target_length" [1] int32
    // (the last token, 1) with "h_in"/"c_in" [1, 1, 640] float32 and gives "decoder" float32 [1, 640, U] (its
    // last position is used) with "h_out"/"c_out"; the joint takes "encoder_step" [1, D, 1] and "decoder_step"
    // [1, 640, 1] float32 and gives "token_id" int32, of which element 0 is the choice.
    DecodeResult decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t timeOffset, std::int64_t skipFrames,
                               std::optional<std::int64_t> validOutLen = std::nullopt);

    std::int32_t lastToken() const noexcept { return lastToken_; }
    const std::shared_ptr<MLMultiArray>& hState() const noexcept { return hState_; }
    const std::shared_ptr<MLMultiArray>& cState() const noexcept { return cState_; }

private:
    struct State {
        std::shared_ptr<MLMultiArray> h;
        std::shared_ptr<MLMultiArray> c;
        std::int32_t lastToken = blankId;
    };

    static std::shared_ptr<MLMultiArray> extractEncoderStep(const MLMultiArray& encoderOutput,
                                                            std::int64_t timeIndex, std::int64_t hiddenDim);
    static MLDictionaryFeatureProvider prepareDecoderInput(std::int32_t lastToken,
                                                           const std::shared_ptr<MLMultiArray>& h,
                                                           const std::shared_ptr<MLMultiArray>& c);
    static std::shared_ptr<MLMultiArray> sliceDecoderStep(const std::shared_ptr<MLMultiArray>& decoderOutput);

    std::shared_ptr<MLModel> decoderModel_;
    std::shared_ptr<MLModel> jointModel_;
    std::shared_ptr<MLMultiArray> hState_;
    std::shared_ptr<MLMultiArray> cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace sonoscribe
