#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualDecoding.hpp"

namespace sonoscribe {

bool StreamingNemotronMultilingualAsrManager::readyToStream() const {
    const bool decodePath = decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
    return preprocessor_ && encoder_ && decodePath;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

void StreamingNemotronMultilingualAsrManager::resetLocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    processedChunks_ = 0;
    audioBufferOffset_ = 0;
    firstDetectedLanguage_.reset();
    try {
        resetStatesLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    Decoding::seedForcedPrefix(*this);
}

void StreamingNemotronMultilingualAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    resetLocked();
    preprocessor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    decoderJointArgmax_.reset();
    decoderJointNoEncProj_.reset();
    jointNoEncProjBatched_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const PCMBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const PCMBuffer& audioBuffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    return process(std::span<const float>(samples));
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (!readyToStream()) throw ASRError::notInitialized();
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    Decoding::drainFullChunks(*this);
    return "";
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_ || !readyToStream()) throw ASRError::notInitialized();
    // Audio appended without processing is decoded chunk by chunk first, so none is dropped; the tail is padded
    // in a copy, so a failure leaves no padding in the buffer.
    Decoding::drainFullChunks(*this);
    const auto remaining = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
    if (remaining >= 1) {
        std::vector<float> tail(audioBuffer_.begin() + audioBufferOffset_, audioBuffer_.end());
        tail.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
        processChunk(tail, std::nullopt);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
    lastFinishDetectedLanguage_ = firstDetectedLanguage_;
    lastFinishProcessedChunks_ = processedChunks_;
    accumulatedTokenIds_.clear();
    if (appendTerminalPunctuation_) return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
    return std::move(decoded.text);
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // The decoders record the first language tag as they emit it, so decoding here adds no language.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_).text : std::string();
}

}  // namespace sonoscribe
