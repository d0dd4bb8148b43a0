#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

namespace sonoscribe {

// The StyleTTS2 stage chain: symbol ids and a reference log-mel to 24 kHz mono speech. Runs the eight stage
// models of the store in order (text encoder, bert, reference encoder, fused diffusion sampler, duration
// predictor, F0/noise/harmonic source, decoder front, decoder upsampler) with the CPU work between them: token
// padding to the bert length (57, or the 64/128/256 bucket), the sampler's seeded noise, the style blend, duration
// rounding and alignment, expansion to frames shifted one frame later, and the final 50-sample trim.
//
// Model outputs are read through their shapes and strides and their sizes checked: a size that does not fit its
// layout is StyleTTS2Error::invalidTensorShape with the stage's label, a failed prediction or a missing output
// StyleTTS2Error::inferenceFailed. One mutex is held through each synthesis; nothing is kept between calls.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel`: 80 rows of `referenceMelFrames` values, row after row. An empty id list or a mel of another
    // size fails with invalidTensorShape before any model runs, as more than 256 ids fail with noBucketAvailable.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed);

private:
    // Values with the channel count read from their size.
    struct Features {
        std::vector<float> values;
        std::int64_t channels = 0;
    };
    struct BertOutputs {
        Features bertDur;  // P × Cb, token after token
        Features dEn;      // Cd × N
    };
    struct DurationOutputs {
        Features d;  // N × Cp, token after token
        std::shared_ptr<MLMultiArray> logits;
    };
    struct SourceOutputs {
        std::vector<float> f0;
        std::vector<float> n;
        std::vector<float> har;
    };

    Features runTextEncoder(std::span<const std::int32_t> tokenIds, std::int64_t realN) const;
    BertOutputs runBert(std::span<const std::int32_t> tokenIds, std::int64_t realN, std::int64_t paddedT) const;
    std::vector<float> runRefEncoder(std::span<const float> mel, std::int64_t frames) const;
    std::vector<float> runFusedSampler(const Features& bertDur, std::int64_t paddedT, std::span<const float> refS,
                                       std::uint64_t noiseSeed, std::int64_t tokenCount) const;
    DurationOutputs runDurationPredictor(const Features& dEn, std::int64_t realN, std::span<const float> s) const;
    SourceOutputs runFusedF0nHarSource(std::span<const float> en, std::int64_t enChannels, std::int64_t totalFrames,
                                       std::span<const float> s) const;
    std::vector<float> runDecoderPre(std::span<const float> asr, std::int64_t asrChannels, std::int64_t totalFrames,
                                     std::span<const float> f0Pred, std::span<const float> nPred,
                                     std::span<const float> ref) const;
    std::vector<float> runDecoderUpsample(std::span<const float> xPre, std::int64_t xPreChannels,
                                          std::int64_t xPreFrames, std::span<const float> ref,
                                          std::span<const float> harSource) const;

    const AppLogger logger_{"StyleTTS2Synthesizer"};
    std::mutex mutex_;
    const std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonoscribe
