#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"

namespace sonoscribe {

// Turns a chunk's grid of audio codes into samples with the Nanocodec decoder, which takes a fixed number of
// frames per call (tIn, read from its "tokens" input; 256 when it declares none). Windows of 256 frames or more
// do not overlap; smaller ones advance by tIn - 16 frames and repeat the 16 frames before them as context, whose
// audio is dropped. Edge frames are repeated to fill the first and last windows.
class MagpieNanocodec {
public:
    // grid[c][f]: the code of codebook c in frame f.
    using Grid = std::vector<std::vector<std::int32_t>>;

    static constexpr std::int64_t contextFrames = 16;

    MagpieNanocodec(std::shared_ptr<MLModel> model, std::int64_t numCodebooks, std::int64_t samplesPerFrame);

    // Exactly frames × samplesPerFrame samples (none, without a model call, for no frames). Throws
    // MagpieError::inferenceFailed("nanocodec", ...) for a grid without numCodebooks rows of at least row 0's
    // length, a missing "audio" output or one shorter than its window must supply; the model's errors unchanged.
    //
    // Tensors, one run per window of tIn frames that starts overlap() frames before each stride:
    //   in  "tokens" int32 [1, numCodebooks, tIn] (frame indices clamped into the grid at both ends)
    //   out "audio" [.., tIn × samplesPerFrame] (any shape; read as float32 in C order), of which the samples after
    //       the overlap are kept
    std::vector<float> decode(const Grid& frames) const;

    std::int64_t tIn() const noexcept { return tIn_; }
    std::int64_t stride() const noexcept { return stride_; }
    std::int64_t overlap() const noexcept { return tIn_ - stride_; }

private:
    static std::int64_t detectTIn(const MLModel& model, std::int64_t fallback);

    std::shared_ptr<MLModel> model_;
    std::int64_t numCodebooks_;
    std::int64_t tIn_;
    std::int64_t stride_;
    std::int64_t samplesPerFrame_;
};

}  // namespace sonoscribe
