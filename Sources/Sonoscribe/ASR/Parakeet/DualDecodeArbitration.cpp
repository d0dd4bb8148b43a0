/*
 * Picks one of three chunk layouts for long audio by decoding a few probe chunks under each, then
 * decodes the remaining chunks with the chosen layout. processWithDualDecodeArbitration builds the
 * silence-aligned, warm-up and regular start lists from one fixed chunk length and a frame-aligned
 * stride. It decodes chunk 0 once for all three and hands the probed token lists to
 * arbitrateDualDecode. That method reduces each layout to a token count and mean confidence
 * through ProbeFigures and compares counts, confidences and token agreement against fixed
 * thresholds. It returns a letter and a log line whose floats are written by floatText; chunk 0,
 * the kept probes and the later chunks are then merged left to right with mergeChunks.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/ChunkProcessor.hpp"

namespace sonoscribe {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
// Every chunk read in this path is this many samples long, warm-up included, unless the audio ends
// first.
constexpr std::int64_t arbitrationChunkSamples = 239360;
// Upper bound on the warm-up prefix placed before a chunk's own start; a chunk starting earlier
// gets only the audio before it, through min(start, warmupSamples).
constexpr std::int64_t warmupSamples = 8960;

// Shortest text that reads back to the same float, always with a fraction or exponent ("1.0", "-inf").
std::string floatText(float value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
    std::string text(buffer, end);
    // to_chars gives the shortest round-trip form, which has no point for whole values (1.0f
    // prints "1"); text without '.', 'e', 'n' or 'i' gets ".0", while "nan", "inf" and exponent
    // forms are left as they are.
    if (text.find_first_of(".eni") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Token count and mean confidence of one layout's probed chunks, summed in chunk order as 32-bit floats.
struct ProbeFigures {
    std::int64_t count = 0;
    // Stays at minus infinity when no chunk has a token, so an empty layout's confidence compares
    // below any real one.
    float confidence = -std::numeric_limits<float>::infinity();

    explicit ProbeFigures(const ChunkProcessor::ProbeChunks& chunks) {
        // Summing all chunks before one division weights every token equally, not every chunk:
        // chunks of 3 tokens at 0.9 and 1 token at 0.5 give 3.2 / 4 = 0.8.
        float sum = 0;
        for (const auto& tokens : chunks) {
            count += static_cast<std::int64_t>(tokens.size());
            for (const ChunkToken& token : tokens) {
                sum += token.confidence;
            }
        }
        if (count >= 1) {
            confidence = sum / static_cast<float>(count);
        }
    }
};

}  // namespace

ChunkProcessor::DualDecodeVerdict ChunkProcessor::arbitrateDualDecode(const ProbeChunks& a, const ProbeChunks& b,
                                                                      const ProbeChunks& c) const {
    const ProbeFigures probeA(a);
    const ProbeFigures probeB(b);
    const ProbeFigures probeC(c);
    const float confA = probeA.confidence;
    const float confB = probeB.confidence;
    const float confC = probeC.confidence;
    // With no tokens in A, the ratios and the agreement default to 1.0 instead of dividing by
    // zero; ratioC 1.0 then misses the 1.15 bar and ratioB 1.0 is above 0.9, so A is chosen.
    const bool any = probeA.count >= 1;
    const float ratioB = any ? static_cast<float>(probeB.count) / static_cast<float>(probeA.count) : 1.0f;
    const float ratioC = any ? static_cast<float>(probeC.count) / static_cast<float>(probeA.count) : 1.0f;
    // Overlap in 80 ms encoder frames, clamped so the integer cast cannot overflow; half of it is
    // the timestamp slack for counting an A token as matched in C. For example, 1.0 s gives 12.5,
    // cast to 12, so the tolerance is 6 frames.
    const double overlapFrames = std::isfinite(overlapSeconds_) ? std::clamp(overlapSeconds_ / 0.08, 0.0, 1e15) : 0.0;
    const std::int64_t tolerance = static_cast<std::int64_t>(overlapFrames) / 2;
    std::int64_t matches = 0;
    // Counts A's tokens that have a token with the same id within the tolerance in the same chunk
    // of C; one C token may match several A tokens, and chunks past the shorter list are ignored.
    for (std::size_t chunk = 0; chunk < a.size() && chunk < c.size(); ++chunk) {
        for (const ChunkToken& token : a[chunk]) {
            const bool found = std::any_of(c[chunk].begin(), c[chunk].end(), [&](const ChunkToken& other) {
                return other.token == token.token && std::abs(other.timestamp - token.timestamp) <= tolerance;
            });
            matches += found ? 1 : 0;
        }
    }
    const float agreement = any ? static_cast<float>(matches) / static_cast<float>(probeA.count) : 1.0f;

    // A comparison with a figure that is not a number is false, so such figures fall through to A.
    char chosen = 'A';
    // C wins only with at least 15% more tokens, at least 75% of A's tokens matched, and a mean
    // confidence within 0.03 of A's: A 100 tokens at 0.90 and C 120 at 0.92 with 80 matches gives
    // C.
    if (ratioC >= 1.15f && agreement >= 0.75f && confA - 0.03f <= confC && confC <= confA + 0.03f) {
        chosen = 'C';
    } else if (ratioB < 0.6f || ratioB > 0.9f) {
        chosen = 'A';
    } else if (confB > confA + 0.001f) {
        chosen = 'B';
    }
    return {chosen, "[dual-decode probe] A=(n=" + std::to_string(probeA.count) + ", conf=" + floatText(confA) +
                        ") B=(n=" + std::to_string(probeB.count) + ", conf=" + floatText(confB) + ") C=(n=" +
                        std::to_string(probeC.count) + ", conf=" + floatText(confC) + ") B/A=" + floatText(ratioB) +
                        " C/A=" + floatText(ratioC) + " C-agree=" + floatText(agreement) + " -> " +
                        std::string(1, chosen)};
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                                           std::int64_t decoderLayers, Clock::time_point startTime,
                                                           const ProgressHandler& progress,
                                                           std::optional<Language> language,
                                                           const CancellationToken& cancellation) const {
    const AppLogger logger("ChunkProcessor");
    // The stride is the chunk length less the overlap, at least one frame, rounded down to whole
    // encoder frames so chunk starts fall on frame boundaries.
    const std::int64_t overlap = overlapSamples(arbitrationChunkSamples);
    const std::int64_t stride =
        std::max(arbitrationChunkSamples - overlap, frameSamples) / frameSamples * frameSamples;
    const auto layoutA = silenceAlignedChunkStarts(arbitrationChunkSamples, stride, /*canUseWarmupPrefix=*/false);
    const auto layoutB = silenceAlignedChunkStarts(arbitrationChunkSamples, stride, /*canUseWarmupPrefix=*/true);
    const auto layoutC = regularChunkStarts(stride);
    // All three layouts are indexed by the same chunk number, and A's length sets how many chunks
    // are decoded.
    const std::size_t chunkCount = layoutA.size();
    // Every decode runs on this one recogniser in sequence, so further entries of the worker list
    // are not used here.
    AsrManager& worker = workers.empty() ? manager : *workers.front();

    // With a warm-up prefix, the read begins warmup samples before start and the core shrinks by
    // as much, so the read stays at the chunk length. The global start then becomes the read
    // start, and only tokens after the frame of start are emitted. A chunk is the last one when
    // its core reaches the end of the audio, and its read is cut there.
    auto decode = [&](std::int64_t start, std::int64_t warmup) {
        const std::int64_t core = std::max(arbitrationChunkSamples - warmup, frameSamples);
        const std::int64_t coreEnd = start + core;
        const std::int64_t readStart = start - warmup;
        std::vector<float> samples = readSamples(readStart, std::min(coreEnd, totalSamples_));
        std::optional<std::int64_t> emitAfter;
        if (warmup > 0) {
            emitAfter = start / frameSamples;
        }
        return decodeChunk(worker, decoderLayers, std::move(samples), 0, warmup > 0 ? readStart : start,
                           coreEnd >= totalSamples_, language, emitAfter, cancellation);
    };
    auto report = [&](std::size_t done) {
        if (progress) {
            progress(std::min(static_cast<double>(done) / static_cast<double>(chunkCount), 1.0));
        }
    };

    std::vector<std::vector<ChunkToken>> results;
    // Chunk 0 is decoded once without a prefix and serves every layout, so it is not among the
    // probes.
    results.push_back(decode(0, 0));
    report(1);

    // At most three probes, chunks 1 to 3; a single-chunk input runs none, and the verdict comes
    // from empty figures.
    const std::size_t probed = std::min<std::size_t>(3, chunkCount - 1);
    ProbeChunks a;
    ProbeChunks b;
    ProbeChunks c;
    for (std::size_t i = 1; i <= probed; ++i) {
        cancellation.checkCancellation();
        const std::int64_t startA = layoutA[i].start;
        std::vector<ChunkToken> resultA = decode(startA, 0);
        const std::int64_t startB = layoutB[i].start;
        const std::int64_t warmupB = layoutB[i].useWarmupPrefix ? std::min(startB, warmupSamples) : 0;
        // A probe whose start matches A's, with no prefix, reuses A's tokens instead of decoding
        // the same audio again; B with a warm-up prefix always decodes anew.
        b.push_back(startB == startA && warmupB == 0 ? resultA : decode(startB, warmupB));
        const std::int64_t startC = layoutC[i].start;
        c.push_back(startC == startA ? resultA : decode(startC, 0));
        a.push_back(std::move(resultA));
    }

    const DualDecodeVerdict verdict = arbitrateDualDecode(a, b, c);
    logger.debug(verdict.logLine);
    const char chosen = verdict.layout;

    // The winning layout's probe results become chunks 1 to probed, so those chunks are not
    // decoded twice; their tokens are moved out.
    ProbeChunks& kept = chosen == 'A' ? a : chosen == 'B' ? b : c;
    for (auto& tokens : kept) {
        results.push_back(std::move(tokens));
    }
    if (probed >= 1) {
        report(probed + 1);
    }

    const auto& layout = chosen == 'A' ? layoutA : chosen == 'B' ? layoutB : layoutC;
    for (std::size_t i = probed + 1; i < chunkCount; ++i) {
        cancellation.checkCancellation();
        const auto& decision = layout[i];
        // Only layout B acts on the warm-up flag; A and C decode each chunk from its start.
        const std::int64_t warmup =
            chosen == 'B' && decision.useWarmupPrefix ? std::min(decision.start, warmupSamples) : 0;
        results.push_back(decode(decision.start, warmup));
        report(i + 1);
    }

    // Left fold: each chunk is merged into the result of all chunks before it, in chunk order.
    std::vector<ChunkToken> merged = results.front();
    for (std::size_t i = 1; i < results.size(); ++i) {
        merged = mergeChunks(merged, results[i]);
    }
    return assembleChunkResult(manager, std::move(merged), totalSamples_, startTime, logger);
}

}  // namespace sonoscribe
