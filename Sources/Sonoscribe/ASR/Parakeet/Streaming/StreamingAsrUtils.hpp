#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"

namespace sonoscribe {

// The buffering and decoding steps every chunked streaming recogniser needs, over state the caller owns: a
// buffer of 16 kHz mono samples, the token ids decoded so far and a chunk counter.
struct StreamingAsrUtils {
    using ChunkOperation = std::function<void(std::span<const float> chunk)>;

    StreamingAsrUtils() = delete;

    // Converts the buffer with the converter and appends the samples; on a conversion error nothing is appended.
    static void appendAudio(const PCMBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);
    // Empties both arrays (releasing their storage) and sets the counter to 0.
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                                 std::int64_t& processedChunks);
    // Decodes what a stream has left at its end: every whole chunk in order, each removed once decoded, then a
    // non-empty rest zero-padded to one chunk, after which the buffer is empty. Returns whether any chunk was
    // decoded. A failing chunk's error goes to the caller with that chunk (padded, for the rest) still at the
    // front of the buffer.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                      const ChunkOperation& processChunk);
    static std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);
};

}  // namespace sonoscribe
