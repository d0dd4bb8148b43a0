#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/Language.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

// Greedy token-and-duration transducer search over one piece of encoder output. The caller's decoder state
// carries the recurrent state, last token, cached decoder output and time jump between calls.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    struct Arguments {
        std::shared_ptr<MLMultiArray> encoderOutput;  // float32 [1, hidden, time] or [1, time, hidden]
        std::int64_t encoderSequenceLength = 0;
        std::int64_t actualAudioFrames = 0;
        std::int64_t contextFrameAdjustment = 0;
        bool isLastChunk = true;
        std::int64_t globalFrameOffset = 0;
        std::optional<Language> language;
        const Vocabulary* vocabulary = nullptr;
        std::optional<std::int64_t> emitTokensAfterGlobalFrame;
        std::optional<std::int64_t> initialTimeIndexOverride;
        CancellationToken cancellation;
    };

    // Decodes, updating `state` in place. Throws ASRError::processingFailed for limits that cannot decode and
    // for malformed model outputs, the models' own errors, and CancellationError.
    //
    // The decoder takes "targets" [1, 1] and "target_length" [1] int32 (the token, 1) with "h_in"/"c_in"
    // [layers, 1, 640] float32, and gives "decoder" [1, 640, 1] or [1, 1, 640] float32 with "h_out"/"c_out",
    // written straight into the state's arrays. The joint takes "encoder_step" [1, encoderHiddenSize, 1] and
    // "decoder_step" [1, 640, 1] float32 (TdtModelInference::runJointPrepared).
    TdtHypothesis decodeWithTimings(const Arguments& arguments, const MLModel& decoderModel, const MLModel& jointModel,
                                    TdtDecoderState& state);

    // The language hint's corrections of one joint decision; label and score are updated in place.
    static void tokenLanguageFilter(std::int64_t& label, float& score,
                                    const std::optional<std::vector<std::int64_t>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const Vocabulary* vocabulary,
                                    std::int64_t blankId);
    static void applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                      std::int64_t blankId);
    static bool isEnglishBlocklisted(std::int64_t tokenId);

    const ASRConfig& config() const { return config_; }

private:
    AppLogger logger_{"TDT"};
    ASRConfig config_;
    TdtModelInference modelInference_;
};

}  // namespace sonoscribe
