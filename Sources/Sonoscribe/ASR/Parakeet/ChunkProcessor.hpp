#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/Language.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

class AsrManager;

// One decoded token of a chunk.
struct ChunkToken {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;  // global encoder frame (80 ms)
    float confidence = 0;
    std::int64_t duration = 0;  // encoder frames
    bool operator==(const ChunkToken&) const = default;
};

// Long audio cut into overlapping chunks that fit the model window, decoded in parallel by worker clones of
// the calling recogniser, and merged token by token across the overlaps.
class ChunkProcessor {
public:
    using Clock = std::chrono::steady_clock;
    using ProgressHandler = std::function<void(double)>;

    struct ChunkStartDecision {
        std::int64_t start = 0;  // sample where the chunk's own audio begins
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };
    struct Layout {
        std::int64_t chunkSamples = 0;
        std::int64_t strideSamples = 0;
        std::int64_t melContextSamples = 0;
        std::int64_t warmupPrefixSamples = 0;
        bool operator==(const Layout&) const = default;
    };
    // Samples [readStart, end) of chunk i and what the decoder is told about them.
    struct ChunkExtent {
        std::int64_t readStart = 0;
        std::int64_t end = 0;
        std::int64_t contextSamples = 0;
        std::int64_t globalStartSample = 0;
        bool isLastChunk = false;
        std::optional<std::int64_t> emitTokensAfterGlobalFrame;
    };
    struct IndexedToken {
        std::size_t index = 0;  // position in its chunk's full list
        ChunkToken token;
        double start = 0;  // seconds
        double end = 0;
    };

    // The caller keeps the source alive for the processor's life (a disk-backed source's file included).
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                   double overlapSeconds, std::int64_t melContextSamples, std::int64_t noMelWarmupPrefixFrames);

    std::int64_t totalSamples() const { return totalSamples_; }
    double overlapSeconds() const { return overlapSeconds_; }

    // Throws ASRError::processingFailed when the settings would make chunks that do not fit the model window
    // (a non-finite or negative overlap, a warm-up prefix longer than a chunk allows).
    Layout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t overlapSamples(std::int64_t chunkSamples) const;
    // The strides must be positive (ASRError::processingFailed otherwise).
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    float boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const;
    bool shouldUseWarmupPrefix(std::int64_t position) const;
    ChunkExtent chunkExtent(std::size_t index, const ChunkStartDecision& decision, const Layout& layout) const;

    // Decodes every chunk and merges them. Before an error leaves, every chunk still decoding is cancelled and
    // waited for. `progress` is called on the calling thread.
    ASRResult process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progress,
                      std::optional<Language> language, const CancellationToken& cancellation = {}) const;

    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left,
                                        const std::vector<ChunkToken>& right) const;

    // Probes up to three chunks under three layouts (silence-aligned, silence-aligned with warm-up prefix,
    // regular), keeps the layout the figures favour and decodes the rest with it, one chunk at a time on the
    // first worker (or `manager` when there is none).
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                               std::int64_t decoderLayers, Clock::time_point startTime,
                                               const ProgressHandler& progress, std::optional<Language> language,
                                               const CancellationToken& cancellation = {}) const;

    // One layout's token lists of the probed chunks, in chunk order.
    using ProbeChunks = std::vector<std::vector<ChunkToken>>;
    struct DualDecodeVerdict {
        char layout = 'A';    // 'A' silence-aligned, 'B' with warm-up prefix, 'C' regular
        std::string logLine;  // the figures behind the choice
    };
    // Which layout the probes favour: more tokens from the regular grid when they agree with and are as sure
    // as the silence-aligned ones, else the warm-up layout when it loses only a few tokens and is surer.
    DualDecodeVerdict arbitrateDualDecode(const ProbeChunks& a, const ProbeChunks& b, const ProbeChunks& c) const;

private:
    static std::vector<ChunkToken> mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                                     const std::vector<IndexedToken>& overlapLeft,
                                                     const std::vector<IndexedToken>& overlapRight,
                                                     const std::vector<ChunkToken>& left,
                                                     const std::vector<ChunkToken>& right);
    std::vector<float> readSamples(std::int64_t start, std::int64_t end) const;

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_{"ChunkProcessor"};
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
};

// One chunk through a recogniser on a fresh decoder state, as ChunkTokens with global frames.
std::vector<ChunkToken> decodeChunk(AsrManager& worker, std::int64_t decoderLayers, std::vector<float> samples,
                                    std::int64_t contextSamples, std::int64_t globalStartSample, bool isLastChunk,
                                    std::optional<Language> language,
                                    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                    const CancellationToken& cancellation);

// The result of merged chunk tokens: text, timings and confidence from the recogniser's vocabulary.
ASRResult assembleChunkResult(const AsrManager& manager, std::vector<ChunkToken> merged, std::int64_t totalSamples,
                              ChunkProcessor::Clock::time_point startTime, const AppLogger& logger);

}  // namespace sonoscribe
