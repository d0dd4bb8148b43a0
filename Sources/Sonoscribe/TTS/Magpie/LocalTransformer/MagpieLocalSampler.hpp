#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"
#include "Sonoscribe/TTS/Magpie/Shared/MagpieMT19937.hpp"

namespace sonoscribe {

// The random generator of one chunk: an MT19937 seeded from the options' seed (its low 32 bits) or, without
// one, from the system's random source.
class MagpieSamplerRng {
public:
    explicit MagpieSamplerRng(std::optional<std::uint64_t> seed);

    MagpieMT19937& mt() noexcept { return mt_; }

    // NumPy's legacy choice over single-precision probabilities: running sums in 32 bits (negative and NaN
    // entries count as 0), one 53-bit uniform draw scaled by the total, the first sum strictly above it (capped
    // at the last index). -1 for no probabilities; the last index, without a draw, when the total is not
    // positive.
    std::int64_t numpyChoice(std::span<const float> probs);

private:
    MagpieMT19937 mt_;
};

// Samples one audio frame, one code per codebook: the local transformer runs over the decoder's hidden vector
// and the codes sampled so far, the logits are mixed with the unconditional branch's under guidance, reserved
// codes are removed, and a code is drawn after top-k and temperature. Read-only, so it may be shared.
class MagpieLocalSampler {
public:
    // `audioEmbeddings`: one table per codebook, numCodesPerCodebook × dModel values (row = code), at least as
    // many tables as the transformer has codebooks. Throws std::invalid_argument otherwise.
    MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                       std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings);

    // The frame's codes, index c for codebook c. Guidance applies when `uncondDecoderHidden` is given and
    // options.cfgScale is not 1; `forbidEos` bans the end-of-speech code as well as the reserved ones.
    std::vector<std::int32_t> sample(std::span<const float> decoderHidden,
                                     std::optional<std::span<const float>> uncondDecoderHidden, bool forbidEos,
                                     const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) const;

    // Keeps the k largest logits (ties: lowest indices; k outside 1...count - 1 keeps all), divides by the
    // temperature (at least 1e-8), and draws from the softmax; when that cannot be normalised, returns the
    // index of the largest logit as given (first on ties; 0 for none) without drawing.
    static std::int64_t sampleTopK(std::span<const float> logits, std::int64_t topK, float temperature,
                                   MagpieSamplerRng& rng);

private:
    MagpieLocalTransformer lt_;
    std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings_;
};

}  // namespace sonoscribe
