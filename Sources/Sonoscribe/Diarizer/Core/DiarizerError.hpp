/*
 * Declares the single exception type for diarization failures. It is built only through named
 * factories, so each Kind comes paired with its description, and only processingFailed carries
 * text from the caller.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The diarization error; what() is the case's description.
class DiarizerError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    // This is the one case whose message() is the caller's text; the other factories pass an empty
    // message.
    static DiarizerError processingFailed(const std::string& message) {
        return DiarizerError(Kind::processingFailed, message);
    }
    static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Kind::modelCompilationFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Kind::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Kind::memoryAllocationFailed); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds); }

    Kind kind() const noexcept { return kind_; }
    // The text of processingFailed; empty for the other cases.
    const std::string& message() const noexcept { return message_; }

private:
    // The constructor is private, so instances come only from the factory functions above; the
    // message defaults to empty.
    explicit DiarizerError(Kind kind, const std::string& message = {});

    Kind kind_;
    std::string message_;
};

}  // namespace sonoscribe
