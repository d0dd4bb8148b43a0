#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonoscribe/Shared/AudioMelSpectrogram.hpp"

namespace sonoscribe {

// The Sortformer log-mel front end: 16 kHz, nFFT 512, hop 160, a 400-sample symmetric Hann window, 128 bands,
// pre-emphasis 0.97 and an additive log floor of 2^-24.
std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram();

// Cuts a whole 16 kHz recording into the model's chunks: the log-mel features of the recording in one pass
// (centre padded, frame-major, `melFeatures` values per frame), then core chunks with left and right context.
// A chunk is cut only when its whole right context exists, so the last mel frames only ever serve as right
// context; the loader yields exactly numChunks() chunks.
class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> chunkFeatures;  // chunkLength frames
        std::int64_t chunkLength = 0;      // mel frames
        std::int64_t leftOffset = 0;       // left-context mel frames (0 for the first chunk)
        std::int64_t rightOffset = 0;      // right-context mel frames
    };

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    std::optional<Chunk> next();

    std::int64_t numChunks() const { return numChunks_; }
    std::int64_t featLength() const { return featLength_; }
    const std::vector<float>& featSeq() const { return featSeq_; }

private:
    std::int64_t numChunks_ = 0;
    std::int64_t lc_;
    std::int64_t rc_;
    std::int64_t chunkLen_;
    std::int64_t melFeatures_;
    std::vector<float> featSeq_;
    std::int64_t featLength_ = 0;
    std::int64_t featSeqLength_ = 0;
    std::int64_t startFeat_ = 0;
    std::int64_t endFeat_ = 0;
};

}  // namespace sonoscribe
