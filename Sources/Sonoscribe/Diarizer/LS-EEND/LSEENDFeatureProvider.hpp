#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonoscribe/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDState.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/StreamingChunkQueue.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/AudioMelSpectrogram.hpp"

namespace sonoscribe {

// Turns a stream of audio into LS-EEND model steps, one chunk at a time.
//
// Audio is resampled to the model's rate and queued; whole audio chunks (with the window's context on both
// sides) become log-mel frames of one continuous transform over the stream, whatever the sizes of the pieces
// queued, in base-10 logarithms normalised per band by their running mean since the stream began. Mel frames
// are cut into chunks with the model's left and right context, and each chunk fills the one LSEENDInput with
// its frames, validity mask and warm-up count: the first convDelay output frames of a stream are warm-up.
//
// A chunk is atomic: emitNextChunk() fills the input but leaves the chunk queued, and commitChunk() consumes it
// once the model step on it succeeded, so a failed step is retried with the same chunk.
//
// Thread contract: one lock guards everything, held by every public operation; the caller must not emit the
// next chunk before the prediction on the last one has finished.
class LSEENDFeatureProvider {
public:
    // The stream's whole position: the model state (an independent copy), queues, running mean, mask position.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    // A fresh stream, or the one a snapshot holds. Throws LSEENDError::initializationFailed for unusable
    // metadata, and the errors of building the input.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }

    // Queues samples at `sampleRate` (none: already at the model's rate); with `eagerPreprocessing` whole audio
    // chunks become mel frames at once. Throws the converter's errors, queuing nothing.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Reads, mixes and resamples a whole file, queues it and makes mel frames; returns the samples queued.
    // Throws the converter's and the file's errors, queuing nothing.
    std::int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Appends the silence that carries the last real audio through the mel context and the model's delay,
    // padded to whole audio chunks; with `flush` the chunks become mel frames.
    void drainRightContextWithSilence(bool flush);
    // The input filled with the next chunk, or null when no complete chunk is queued. The chunk stays queued
    // until commitChunk(). Always the same input object.
    std::shared_ptr<LSEENDInput> emitNextChunk();
    // Consumes the chunk the last emitNextChunk() filled; nothing when none is pending.
    void commitChunk();
    // Chunks of mel frames ready for the model.
    std::int64_t readyChunks() const;

    // Throws ANEMemoryError when the state cannot be copied.
    Snapshot takeSnapshot() const;
    // Returns to the snapshot's position; with `keepingState` the model state stays as it is now.
    void rollback(Snapshot snapshot, bool keepingState);
    // Back to the start of a stream with a zeroed model state.
    void reset();

private:
    void processAudioQueueLocked();
    void appendToAudioQueueLocked(std::span<const float> samples);

    const LSEENDMetadata metadata_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    std::shared_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    std::optional<std::int64_t> pendingMaskEnd_;  // set while an emitted chunk awaits commitChunk()
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;  // convDelay zeros, then chunkSize ones
    const std::int64_t flushSampleCount_;
};

}  // namespace sonoscribe
