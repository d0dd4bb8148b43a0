/*
 * Describes the three end-of-utterance chunk sizes. A constant table gives each case's sample
 * counts, valid output length, pre-cache size, subdirectory label and repository. The other values
 * are derived from these by arithmetic.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"

#include <cmath>

namespace sonoscribe {
namespace {

struct ChunkRow {
    std::int64_t chunkSamples;
    std::int64_t shiftSamples;
    std::int64_t validOutputLen;
    std::int64_t preCacheSize;
    std::string_view modelSubdirectory;
    Repo::Value repo;
};

constexpr std::array<ChunkRow, 3> rows{{
    {2560, 1280, 2, 16, "160ms", Repo::parakeetEou160},
    {10080, 5120, 4, 9, "320ms", Repo::parakeetEou320},
    {20480, 20480, 16, 16, "1280ms", Repo::parakeetEou1280},
}};

// The table is indexed by the enum value, so the row order must stay ms160, ms320, ms1280.
const ChunkRow& row(StreamingChunkSize size) { return rows[static_cast<std::size_t>(size)]; }

}  // namespace

const std::array<StreamingChunkSize, 3>& StreamingChunkSize::allCases() {
    static constexpr std::array<StreamingChunkSize, 3> cases{ms160, ms320, ms1280};
    return cases;
}

std::int64_t StreamingChunkSize::chunkSamples() const { return row(*this).chunkSamples; }
std::int64_t StreamingChunkSize::shiftSamples() const { return row(*this).shiftSamples; }
// With integer division, 2560 samples give (2560 + 112) / 160 + 1 = 17, and 10080 give 64.
std::int64_t StreamingChunkSize::melFrames() const { return (chunkSamples() + 512 - 400) / 160 + 1; }
std::int64_t StreamingChunkSize::validOutputLen() const { return row(*this).validOutputLen; }
// Dividing 16 kHz samples by 16 gives milliseconds: 10080 / 16 = 630.
std::int64_t StreamingChunkSize::durationMs() const { return chunkSamples() / 16; }
std::int64_t StreamingChunkSize::preCacheSize() const { return row(*this).preCacheSize; }
std::string_view StreamingChunkSize::modelSubdirectory() const { return row(*this).modelSubdirectory; }
Repo StreamingChunkSize::repo() const { return row(*this).repo; }

std::int64_t StreamingChunkSize::frameDurationMs() const {
    // Worked out: 1280 * 1000 / (2 * 16000) = 40. Both 5120 * 1000 / (4 * 16000) and 20480 * 1000
    // / (16 * 16000) give 80.
    const float ms = static_cast<float>(shiftSamples()) * 1000.0f / static_cast<float>(validOutputLen() * 16000);
    return static_cast<std::int64_t>(std::round(ms));
}

}  // namespace sonoscribe
