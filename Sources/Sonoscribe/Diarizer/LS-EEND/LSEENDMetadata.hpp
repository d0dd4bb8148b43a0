#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Foundation/MemoryBudget.hpp"

namespace sonoscribe {

// The sixteen numbers an LS-EEND model carries about itself (its creator-defined "config" entry), which size
// the whole LS-EEND stack: audio rate, mel front end, chunk geometry, speaker slots and recurrent state.
struct LSEENDMetadata {
    std::int64_t chunkSize = 0;        // output frames per model step
    float frameDurationSeconds = 0;    // seconds per output frame
    std::int64_t maxSpeakers = 0;      // speaker columns of "probs"
    std::int64_t sampleRate = 0;       // Hz
    std::int64_t maxNspks = 0;         // speaker slots of the decoder's key-value state
    std::int64_t hopLength = 0;        // STFT hop, samples
    std::int64_t winLength = 0;        // STFT window, samples
    std::int64_t nMels = 0;            // mel bands per frame
    std::int64_t contextSize = 0;      // mel frames of context on each side of a chunk
    std::int64_t subsampling = 0;      // mel frames per output frame
    std::int64_t convDelay = 0;        // output frames of look-ahead; the first ones of a stream are warm-up
    std::int64_t nUnits = 0;           // model width
    std::int64_t nHeads = 0;           // attention heads
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;   // length of the encoder's convolution cache

    // Mel frames per model step: the chunk with both contexts.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least winLength; 0 for a window of 0 or less.
    std::int64_t nFFT() const;
    // nUnits / nHeads; 0 without heads.
    std::int64_t headDim() const { return nHeads > 0 ? nUnits / nHeads : 0; }

    // The JSON object of the "config" entry; each key in snake case (frame_duration_seconds) or exactly as the
    // field is named. Throws nlohmann's errors for malformed text, a missing key or a value of the wrong type.
    static LSEENDMetadata decode(std::string_view json);
    // The sixteen fields under their field names, in declaration order.
    std::string encode() const;

    // What one stream may hold in arrays sized from the metadata, far above any real model (a few megabytes):
    // a file cannot make the library ask for more.
    static constexpr std::int64_t memoryBudgetBytes = MemoryBudget::limitBytes;
    // Bytes of those arrays: the recurrent state and the stream's mel and audio queues (each twice, for a
    // snapshot), the model's input and output arrays, the masks and the mel front end's filter bank and FFT
    // buffers. Throws LSEENDError::initializationFailed when the count overflows.
    std::int64_t memoryBytes() const;

    // Throws LSEENDError::initializationFailed, naming the field, for sizes no array or audio format can take:
    // counts below 1 (negative contexts or delay), a non-positive frame duration, more heads than units, a hop
    // beyond the FFT size, mel contexts too short for the subsampling, products that overflow, or arrays beyond
    // memoryBudgetBytes (naming the fields that size the largest of them).
    const LSEENDMetadata& validated() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace sonoscribe
