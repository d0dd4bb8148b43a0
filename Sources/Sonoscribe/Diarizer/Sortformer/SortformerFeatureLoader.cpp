/*
 * Computes the whole recording's log-mel features once in the constructor, then hands them out as
 * overlapping chunks through repeated next() calls. Each call advances startFeat_ by one core
 * chunk. numChunks_ is derived from the same lengths, so it matches how many chunks next() yields.
 */
#include "Sonoscribe/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>


namespace sonoscribe {

// The context and chunk sizes arrive in subsampled frames and are scaled here by the subsampling
// factor into mel frames.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc_(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc_(config.chunkRightContext * SortformerConfig::subsamplingFactor),
      chunkLen_(config.chunkLen * SortformerConfig::subsamplingFactor),
      melFeatures_(SortformerConfig::melFeatures) {
    auto front = makeSortformerMelSpectrogram();
    auto features = front->computeFlatTransposed(audio, 0.0f);
    featSeq_ = std::move(features.mel);
    featLength_ = features.melLength;
    featSeqLength_ = static_cast<std::int64_t>(featSeq_.size()) / melFeatures_;
    // Example in mel frames: chunkLen_ 48, rc_ 56 and featLength_ 200 give (200 − 56) / 48 = 3,
    // which matches next() cutting at 0, 48 and 96 before 144 + 48 + 56 > 200 stops it. Audio
    // shorter than the right context gives 0, and chunkLen_ below 1 avoids a division by zero.
    numChunks_ = chunkLen_ < 1 ? 0 : std::max<std::int64_t>(0, (featLength_ - rc_) / chunkLen_);
}

std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram() {
    // The front end the model was trained on: pre-emphasis, a symmetric window and ln(x + 2^-24), so that
    // silence gives a finite floor rather than -infinity.
    return std::make_unique<AudioMelSpectrogram>(
        static_cast<int>(SortformerConfig::sampleRate), static_cast<int>(SortformerConfig::melFeatures),
        /*nFFT=*/512, static_cast<int>(SortformerConfig::melStride), static_cast<int>(SortformerConfig::melWindow),
        /*preemph=*/0.97f, /*padTo=*/1, /*logFloor=*/1.0f / 16777216.0f, AudioMelSpectrogram::LogFloorMode::additive,
        /*windowPeriodic=*/false);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat_ = std::min(featLength_, startFeat_ + chunkLen_);
    if (chunkLen_ < 1 || startFeat_ >= endFeat_ || endFeat_ + rc_ > featLength_) return std::nullopt;
    const std::int64_t leftOffset = std::min(startFeat_, lc_);
    const std::int64_t first = startFeat_ - leftOffset;
    const std::int64_t last = endFeat_ + rc_;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq_.begin() + first * melFeatures_, featSeq_.begin() + last * melFeatures_);
    // This is the number of frames the buffer still holds from `first`, capped at the span copied
    // and never negative.
    chunk.chunkLength = std::max<std::int64_t>(0, std::min(last - first, featSeqLength_ - startFeat_ + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc_;
    startFeat_ = endFeat_;
    return chunk;
}

}  // namespace sonoscribe
