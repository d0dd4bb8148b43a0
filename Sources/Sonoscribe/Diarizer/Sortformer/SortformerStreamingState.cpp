/*
 * Builds and empties a Sortformer streaming state. Construction zeroes the silence mean and
 * reserves the row capacity the cache and FIFO can reach, and cleanup drops all contents back to
 * zero lengths.
 */
#include "Sonoscribe/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include <algorithm>

namespace sonoscribe {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
    const auto rows = [](std::int64_t count) {
        // Treats a negative length as zero rows, so a bad count reserves nothing instead of
        // converting a negative product to a huge size_t.
        return static_cast<std::size_t>(std::max<std::int64_t>(0, count) * SortformerConfig::preEncoderDims);
    };
    // The cache gets room for its capacity plus one update period, and the FIFO for its length
    // plus one chunk.
    spkcache.reserve(rows(config.spkcacheLen + config.spkcacheUpdatePeriod));
    fifo.reserve(rows(config.fifoLen + config.chunkLen));
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

}  // namespace sonoscribe
