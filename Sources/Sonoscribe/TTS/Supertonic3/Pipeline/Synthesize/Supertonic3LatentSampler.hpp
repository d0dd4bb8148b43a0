#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sonoscribe {

// The Gaussian starting latent and its mask. Latents are [batch][channel][frame], channels = chunkCompress ×
// latentDim, one frame per baseChunkSize × chunkCompress output samples.
struct Supertonic3LatentSampler {
    // Uniform numbers in [0, 1).
    using UniformSource = std::function<float()>;

    struct Dims {
        std::int64_t bsz = 0;
        std::int64_t channels = 0;
        std::int64_t length = 0;
    };
    struct Sample {
        std::vector<float> noisyLatent;  // bsz × channels × length, zero beyond each item's own frames
        std::vector<float> latentMask;   // bsz × length
        Dims dims;
    };

    Supertonic3LatentSampler() = delete;

    // The platform source: 8 random bytes per value, their low 24 bits scaled by 2^-24. Unseeded; thread-safe.
    static float systemUniform();

    // Frames that cover the samples of the longest duration (0 for none). Throws Supertonic3Error::inferenceFailed
    // (stage "duration_predictor") for a duration that is negative or not finite, whose sample count does not fit
    // 64 bits, or a geometry that overflows.
    static std::int64_t latentLength(const std::vector<float>& durations, std::int64_t sampleRate,
                                     std::int64_t baseChunkSize, std::int64_t chunkCompress);

    // Draws the noise value by value in layout order, each from two uniforms by Box–Muller. Throws as
    // latentLength(), also when the latent would not fit in memory's address range.
    static Sample sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate,
                                    std::int64_t baseChunkSize, std::int64_t chunkCompress, std::int64_t latentDim,
                                    const UniformSource& rng = systemUniform);

    // lengths.size() × maxLen floats, item i holding 1.0 at its first min(lengths[i], maxLen) positions.
    static std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);
};

}  // namespace sonoscribe
