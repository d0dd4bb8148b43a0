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

    // The stage runs. Every input is float32 unless int32 is named; N ids, padded to the bucket's T for BERT and
    // the sampler; F frames after the durations. Where a stage has several outputs they are taken in the order of
    // their names; a size that does not fit throws invalidTensorShape.
    //   in  "tokens" int32 [1, N], "input_lengths" int32 [1] (N), "text_mask" [1, N] (zeros)
    //   out one: [1, C, N]
    Features runTextEncoder(std::span<const std::int32_t> tokenIds, std::int64_t realN) const;
    //   in  "tokens" int32 [1, T] (zero past N), "attention_mask" int32 [1, T] (1 for the N ids)
    //   out bert_dur [1, T, Cb], then d_en [1, Cd, T] (cut to its first N columns)
    BertOutputs runBert(std::span<const std::int32_t> tokenIds, std::int64_t realN, std::int64_t paddedT) const;
    //   in  "mel" [1, 1, 80, frames]
    //   out one: the reference style, 256 values
    std::vector<float> runRefEncoder(std::span<const float> mel, std::int64_t frames) const;
    //   in  "noise_init" [1, 1, 256], "noises_aux" [4, 1, 1, 256] (seeded Gaussian noise), "embedding" [1, T, Cb]
    //       (bert_dur), "features" [1, 256] (the reference style)
    //   out one: the sampled style, 256 values
    std::vector<float> runFusedSampler(const Features& bertDur, std::int64_t paddedT, std::span<const float> refS,
                                       std::uint64_t noiseSeed, std::int64_t tokenCount) const;
    //   in  "d_en" [1, Cd, N], "s" [1, 128] (the prosodic half of the style), "text_mask" [1, N] (zeros)
    //   out d [1, N, Cp], then the duration logits [1, N, C]
    DurationOutputs runDurationPredictor(const Features& dEn, std::int64_t realN, std::span<const float> s) const;
    //   in  "en" [1, enChannels, F], "s" [1, 128]
    //   out F0, N and the harmonic source, in that name order, read whole
    SourceOutputs runFusedF0nHarSource(std::span<const float> en, std::int64_t enChannels, std::int64_t totalFrames,
                                       std::span<const float> s) const;
    //   in  "asr" [1, asrChannels, F], "f0_pred" [1, |f0Pred|], "n_pred" [1, |nPred|], "ref" [1, 128] (the acoustic
    //       half of the style)
    //   out one: x_pre of 512 × 2F values
    std::vector<float> runDecoderPre(std::span<const float> asr, std::int64_t asrChannels, std::int64_t totalFrames,
                                     std::span<const float> f0Pred, std::span<const float> nPred,
                                     std::span<const float> ref) const;
    //   in  "x_pre" [1, xPreChannels, xPreFrames], "ref" [1, 128], "har_source" [1, 1, |harSource|]
    //   out one: the waveform, read whole
    std::vector<float> runDecoderUpsample(std::span<const float> xPre, std::int64_t xPreChannels,
                                          std::int64_t xPreFrames, std::span<const float> ref,
                                          std::span<const float> harSource) const;

    const AppLogger logger_{"StyleTTS2Synthesizer"};
    std::mutex mutex_;
    const std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonoscribe
