#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace sonoscribe {

class Supertonic3ModelStore;

// Speech samples at the configuration's sample rate and their duration in seconds, taken from the predicted
// durations rather than the sample count.
struct Supertonic3Speech {
    std::vector<float> samples;
    float duration = 0;
};

// Turns one text chunk into speech: character ids, the duration predictor, the text encoder, a Gaussian latent
// of matching length refined `totalSteps` times by the vector estimator, the vocoder, and the waveform trimmed
// to the predicted duration.
//
// Models and the configuration are fetched from the shared store just before each use and run outside any
// lock, so overlapping calls share the models. The uniform source is called from the inferring thread; a source
// shared by concurrent calls must be thread-safe (the default one is).
class Supertonic3Synthesizer {
public:
    using UniformSource = Supertonic3LatentSampler::UniformSource;

    // No `random` means Supertonic3LatentSampler::systemUniform.
    Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                           Supertonic3UnicodeProcessor processor, UniformSource random = {});

    const std::shared_ptr<Supertonic3ModelStore>& store() const noexcept { return store_; }
    const Supertonic3UnicodeProcessor& processor() const noexcept { return processor_; }

    // Throws Supertonic3Error: unsupportedLanguage, emptyText or textTooLong from the encoding, notInitialized
    // for a model that is not loaded, inferenceFailed (also with stage "synthesize" for a negative `totalSteps` or
    // a speed that is not finite, and "duration_predictor" for durations no latent can hold) and
    // invalidTensorShape.
    //
    // Tensors, all float32 but the ids, for L text ids, a latent of C = chunk_compress_factor × latent_dim channels
    // and P frames (the estimator's length, padded past the durations' frames), voice tensors with their first
    // dimension made 1:
    //   duration_predictor in  "text_ids" int32 [1, L], "text_mask" [1, 1, L], "style_dp" [1, ...]
    //                      out "duration" (seconds, one per text)
    //   text_encoder       in  "text_ids", "text_mask", "style_ttl" [1, ...]
    //                      out "text_emb" (passed on as it is)
    //   vector_estimator   in  "noisy_latent" [1, C, P], "text_emb", "style_ttl", "latent_mask" [1, 1, P] (1 over
    //                          the real frames), "text_mask", "current_step" [1], "total_step" [1]
    //                      out "denoised_latent" (C × P values, taken as [1, C, P]); once per step
    //   vocoder            in  "latent" [1, C, frames] (cut back to the real frames)
    //                      out "wav" (the samples, read whole, then trimmed to the duration)
    Supertonic3Speech infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                            std::int64_t totalSteps, float speed) const;

    // Refuses, before any model runs, what no synthesis can use: inferenceFailed with stage "synthesize".
    static void validate(std::int64_t totalSteps, float speed);

    // One prediction; every failure becomes inferenceFailed with the stage.
    static std::shared_ptr<MLFeatureProvider> predict(const std::string& stage, const MLModel& model,
                                                      const MLFeatureDictionary& inputs);
    // The array as float32 of `shape` (itself when it already is); invalidTensorShape (stage "vector_estimator")
    // when the element counts differ.
    static std::shared_ptr<MLMultiArray> reshape(const std::shared_ptr<MLMultiArray>& array,
                                                 const std::vector<std::int64_t>& shape);
    // The multi-array builders with their failures restated as invalidTensorShape, stage "tensor".
    static std::shared_ptr<MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                   const std::vector<std::int64_t>& shape);
    static std::shared_ptr<MLMultiArray> makeFloat32(std::span<const float> values,
                                                     const std::vector<std::int64_t>& shape);

private:
    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    UniformSource random_;
};

}  // namespace sonoscribe
