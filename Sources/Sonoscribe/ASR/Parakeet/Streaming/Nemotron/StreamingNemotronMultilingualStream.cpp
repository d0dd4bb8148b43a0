/*
 * Runs the stream lifecycle of the multilingual Nemotron recogniser. Audio is converted and
 * appended to a shared buffer, and Decoding::drainFullChunks decodes the complete chunks. finish()
 * then pads and decodes the tail and turns the accumulated token ids into text. Every public
 * method takes mutex_, and the *Locked helpers expect it to be held already. stream_ holds the
 * sample buffer, a read offset into it, the token ids, a chunk count and the first detected
 * language. lastFinish_ keeps the figures of the latest finish() for lastDecodeStats().
 */
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualDecoding.hpp"

namespace sonoscribe {

bool StreamingNemotronMultilingualAsrManager::readyToStream() const {
    // The preprocessor and encoder are always needed; decoding can go through any one of the three
    // fused decoder-joint models or through the separate decoder and joint together.
    const bool decodePath = models_.decoderJoint || models_.decoderJointNoEncProj || models_.decoderJointArgmax ||
                            (models_.decoder && models_.joint);
    return models_.preprocessor && models_.encoder && decodePath;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Caller holds mutex_; clears the buffer, its read offset, the tokens, the chunk count and the
// recorded language.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    stream_.audioBuffer.clear();
    stream_.accumulatedTokenIds.clear();
    stream_.processedChunks = 0;
    stream_.audioBufferOffset = 0;
    stream_.firstDetectedLanguage.reset();
    // A failing state reset is logged rather than thrown, so the buffers above stay cleared either
    // way.
    try {
        resetStatesLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    // Runs after the state reset, and also when that reset failed.
    Decoding::seedForcedPrefix(*this);
}

void StreamingNemotronMultilingualAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    resetLocked();
    // cleanup() is noexcept, and its reset step already logs state-reset failures instead of
    // throwing.
    models_.preprocessor.reset();
    models_.encoder.reset();
    models_.decoder.reset();
    models_.joint.reset();
    models_.decoderJoint.reset();
    models_.decoderJointArgmax.reset();
    models_.decoderJointNoEncProj.reset();
    models_.jointNoEncProjBatched.reset();
    models_.tokenizer.reset();
    caches_.cacheChannel.reset();
    caches_.cacheTime.reset();
    caches_.cacheLen.reset();
    caches_.melCache.reset();
    decoderState_.hState.reset();
    decoderState_.cState.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const PCMBuffer& buffer) {
    // Converted before taking the lock, so the lock is not held during resampling; if conversion
    // throws, nothing is appended.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    stream_.audioBuffer.insert(stream_.audioBuffer.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const PCMBuffer& audioBuffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    return process(std::span<const float>(samples));
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a concurrent cleanup() cannot release models between this check
    // and decoding.
    if (!readyToStream()) throw ASRError::notInitialized();
    stream_.audioBuffer.insert(stream_.audioBuffer.end(), samples.begin(), samples.end());
    Decoding::drainFullChunks(*this);
    // Always returns an empty string; text is read through getPartialTranscript(), finish() or the
    // partial callback.
    return "";
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!models_.tokenizer || !readyToStream()) throw ASRError::notInitialized();
    // Audio appended without processing is decoded chunk by chunk first, so none is dropped; the tail is padded
    // in a copy, so a failure leaves no padding in the buffer.
    Decoding::drainFullChunks(*this);
    // drainFullChunks advances audioBufferOffset, so unconsumed samples run from that offset to
    // the buffer end.
    const auto remaining = static_cast<std::int64_t>(stream_.audioBuffer.size()) - stream_.audioBufferOffset;
    if (remaining >= 1) {
        std::vector<float> tail(stream_.audioBuffer.begin() + stream_.audioBufferOffset, stream_.audioBuffer.end());
        // Zero-pads the copy up to one chunk; for example, 30 remaining samples get chunkSamples
        // minus 30 zeros.
        tail.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
        processChunk(tail, /*nextChunkSamples=*/std::nullopt);
        // The buffer and offset are cleared only after processChunk returns, so a throw leaves the
        // unpadded samples in place.
        stream_.audioBuffer.clear();
        stream_.audioBufferOffset = 0;
    }
    NemotronMultilingualDecoded decoded = models_.tokenizer->decode(stream_.accumulatedTokenIds);
    // A language recorded during decoding takes precedence over the one found in the final decode.
    if (!stream_.firstDetectedLanguage) stream_.firstDetectedLanguage = decoded.detectedLanguage;
    lastFinish_.tokenCount = static_cast<std::int64_t>(stream_.accumulatedTokenIds.size());
    lastFinish_.detectedLanguage = stream_.firstDetectedLanguage;
    lastFinish_.processedChunks = stream_.processedChunks;
    // Clearing the tokens starts the next utterance empty, but processedChunks is kept and keeps
    // counting.
    stream_.accumulatedTokenIds.clear();
    // Punctuation tidying uses the recorded language.
    if (appendTerminalPunctuation_) return tidyTerminalPunctuation(decoded.text, lastFinish_.detectedLanguage);
    return std::move(decoded.text);
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    return {lastFinish_.tokenCount, lastFinish_.detectedLanguage, lastFinish_.processedChunks};
}

// Yields an empty string while no tokenizer is loaded, for example after cleanup().
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // The decoders record the first language tag as they emit it, so decoding here adds no language.
    return models_.tokenizer ? models_.tokenizer->decode(stream_.accumulatedTokenIds).text : std::string();
}

}  // namespace sonoscribe
