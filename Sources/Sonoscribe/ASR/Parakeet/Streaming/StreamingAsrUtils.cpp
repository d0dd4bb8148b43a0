/*
 * Helpers shared by the streaming recognisers for their common buffer handling. They cover
 * appending converted audio, clearing the buffer and token state, and flushing the buffer in
 * fixed-size chunks. A final chunk is zero-padded, and each chunk is passed as a copy.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <stdexcept>

namespace sonoscribe {

void StreamingAsrUtils::appendAudio(const PCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer,
                                         std::vector<std::int64_t>& accumulatedTokenIds,
                                         std::int64_t& processedChunks) {
    // Swapping with an empty vector releases the capacity as well as the contents.
    std::vector<float>().swap(audioBuffer);
    std::vector<std::int64_t>().swap(accumulatedTokenIds);
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                              const ChunkOperation& processChunk) {
    if (chunkSamples <= 0) {
        throw std::invalid_argument("StreamingAsrUtils: the chunk length must be positive, not " +
                                    std::to_string(chunkSamples));
    }
    // The check above makes this cast safe from negative values.
    const auto chunk = static_cast<std::size_t>(chunkSamples);
    bool decoded = false;
    // The operation gets a copy: it may hold on to it or touch the caller's buffer.
    while (audioBuffer.size() >= chunk) {
        const std::vector<float> samples(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunk));
        processChunk(samples);
        // The chunk is erased only after the call, so a throwing operation leaves it buffered.
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunk));
        decoded = true;
    }
    if (!audioBuffer.empty()) {
        // For example, with chunk 4 and 10 samples: two full calls, then 2 samples padded with 2
        // zeros, giving three calls. An empty buffer returns false.
        audioBuffer.resize(chunk, 0.0f);
        const std::vector<float> samples = audioBuffer;
        processChunk(samples);
        audioBuffer.clear();
        decoded = true;
    }
    return decoded;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonoscribe
