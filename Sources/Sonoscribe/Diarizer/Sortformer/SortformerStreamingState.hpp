#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"

namespace sonoscribe {

// The memory the Sortformer model carries from chunk to chunk: a FIFO of recent pre-encoder embedding rows and
// a compressed speaker cache of older representative rows, each with the speaker probabilities of its rows, and
// a running mean of the embeddings of silent frames. Rows are frame-major: `preEncoderDims` values per
// embedding row, `numSpeakers` per probability row. A plain value; the diarizer owns and serialises it.
struct SortformerStreamingState {
    std::vector<float> spkcache;  // spkcacheLength rows
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // present once the cache has been compressed
    std::vector<float> fifo;  // fifoLength rows
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;  // preEncoderDims values
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // Empty cache and FIFO with their room reserved, and a zero silence mean.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Empties everything, the silence mean included; a cleaned state is replaced before its next use.
    void cleanup();

    bool operator==(const SortformerStreamingState&) const = default;
};

// One chunk's probabilities after the state update, frame-major: the core frames (final) and the right-context
// frames (predicted again by the next chunk).
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = SortformerConfig::numSpeakers;

    std::int64_t confirmedFrameCount() const { return static_cast<std::int64_t>(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return static_cast<std::int64_t>(tentative.size()) / numSpeakers; }
};

}  // namespace sonoscribe
