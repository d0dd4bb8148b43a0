/*
 * Keeps one model set, loaded once and shared, plus at most one sliding-window manager and at most
 * one streaming engine for each audio source, all under one mutex. createStream loads the set on
 * first use, builds a manager over it, starts streaming on it and stores it. A later request for
 * the same source returns the stored manager. Engines live in their own table and load their own
 * models. cleanup cancels every stream, resets every engine and drops both tables and the model
 * set.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include <string>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace sonoscribe {

namespace {

std::string sourceText(AudioSource source) { return std::string(name(source)); }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

void SlidingWindowAsrSession::loadModels() {
    std::lock_guard lock(mutex_);
    loadModelsLocked();
}

// Expects mutex_ to be held already. It does nothing once a set is loaded. A download or load
// failure propagates and leaves loadedModels_ as it was.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    const std::filesystem::path folder = AsrModels::download(/*directory=*/std::nullopt, /*force=*/false,
                                                             AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    loadedModels_ =
        AsrModels::load(folder, /*configuration=*/std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                                const SlidingWindowAsrConfig& config) {
    std::lock_guard lock(mutex_);
    // The existing manager is returned even when config differs; the new config is ignored.
    if (const auto existing = streams_.find(source); existing != streams_.end()) {
        logger_.warning("Stream already exists for source: " + sourceText(source) + ". Returning existing stream.");
        return existing->second;
    }
    if (!loadedModels_) {
        loadModelsLocked();
    }
    // The set is still absent after the load attempt, so there is nothing to build a manager over.
    if (!loadedModels_) {
        throw SlidingWindowAsrError::modelsNotLoaded();
    }
    logger_.info("Creating new stream for source: " + sourceText(source));
    auto stream = std::make_shared<SlidingWindowAsrManager>(config);
    stream->loadModels(*loadedModels_);
    // If startStreaming throws, the manager is never stored, so a later call for this source can
    // try again.
    stream->startStreaming(source);
    streams_.emplace(source, stream);
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    // Only the table's reference is dropped; the manager is not cancelled here, and any holder
    // keeps it alive.
    if (streams_.erase(source) > 0) {
        logger_.info("Removed stream for source: " + sourceText(source));
    }
}

SlidingWindowAsrSession::StreamTable SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate without holding the lock.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::lock_guard lock(mutex_);
    if (const auto existing = engines_.find(source); existing != engines_.end()) {
        logger_.warning("Engine already exists for source: " + sourceText(source) + ". Returning existing engine.");
        return existing->second;
    }
    logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + sourceText(source));
    // If loadModels throws, the engine is not stored.
    std::shared_ptr<StreamingAsrManager> engine = variant.createManager(MLModelConfiguration{});
    engine->loadModels();
    engines_.emplace(source, engine);
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) {
        logger_.info("Removed engine for source: " + sourceText(source));
    }
}

void SlidingWindowAsrSession::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    for (const auto& [source, stream] : streams_) {
        stream->cancel();
        logger_.info("Cancelled stream for source: " + sourceText(source));
    }
    for (const auto& [source, engine] : engines_) {
        // Errors from reset are swallowed so that every remaining engine still gets reset in this
        // noexcept method.
        try {
            engine->reset();
        } catch (...) {
        }
        logger_.info("Reset engine for source: " + sourceText(source));
    }
    streams_.clear();
    engines_.clear();
    // After cleanup, the next createStream downloads or loads the model set again.
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonoscribe
