#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonoscribe {

// The weights of the one-layer local transformer. Matrices are row-major [output rows × input columns].
struct MagpieLocalTransformerWeights {
    std::vector<float> inProjWeight;    // localDim × dModel
    std::vector<float> inProjBias;      // localDim
    std::vector<float> posEmbedding;    // maxPositions × localDim
    std::vector<float> norm1Weight;     // localDim
    std::vector<float> norm2Weight;     // localDim
    std::vector<float> saQkvWeight;     // 3 localDim × localDim: queries, keys, values
    std::vector<float> saOWeight;       // localDim × localDim
    std::vector<float> ffnConv1Weight;  // ffnDim × localDim
    std::vector<float> ffnConv2Weight;  // localDim × ffnDim
    std::vector<std::vector<float>> outProjWeights;  // per codebook, numCodesPerCodebook × localDim
    std::vector<std::vector<float>> outProjBiases;   // per codebook, numCodesPerCodebook
    std::int64_t localDim = 0;
    std::int64_t dModel = 0;
    std::int64_t ffnDim = 0;
    std::int64_t maxPositions = 0;
    std::int64_t numCodebooks = 0;
    std::int64_t numCodesPerCodebook = 0;
};

// The small transformer that turns the decoder's hidden vector and the codes sampled so far into the next
// codebook's logits, on the CPU: one pre-norm layer with a single full-width causal attention head and a GELU
// feed-forward block. Stateless and read-only; the weights are shared, never copied.
//
// Arguments of the wrong size throw std::invalid_argument (they cannot come from weights the loader accepted
// and a sampler that follows them).
class MagpieLocalTransformer {
public:
    // Throws std::invalid_argument when an array's size disagrees with the weights' sizes.
    explicit MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights);

    const MagpieLocalTransformerWeights& weights() const noexcept { return *weights_; }

    // dModel values in, localDim values out: inProjBias + inProjWeight × hidden.
    std::vector<float> projectInput(std::span<const float> hidden) const;
    // The output of every one of the first `length` positions of `sequence` (position p at p × localDim);
    // length at most maxPositions.
    std::vector<float> forward(std::span<const float> sequence, std::int64_t length) const;
    // numCodesPerCodebook logits of codebook `codebook` from one output position.
    std::vector<float> codebookLogits(std::span<const float> lastHidden, std::int64_t codebook) const;

private:
    std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
};

}  // namespace sonoscribe
