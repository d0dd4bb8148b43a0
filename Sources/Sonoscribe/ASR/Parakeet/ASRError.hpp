/*
 * Gives the recognisers one exception type that carries a Kind tag alongside the
 * std::runtime_error message. The constructor is private, so callers build it only through the
 * static factories. Each factory picks the kind, composes the user-facing what() text and records
 * the payload. The payload is the raw message or the underlying exception's what() for the cases
 * that wrap one, and empty otherwise. Catch sites can branch on kind() and still reach the
 * unprefixed detail through payload().
 */
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonoscribe {

// The recognisers' error. what() is the user-facing description.
class ASRError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    // what() gets a prefix but the payload stays bare: "timeout" gives what() "ASR processing
    // failed: timeout" and payload "timeout".
    static ASRError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "ASR processing failed: " + message, message};
    }
    static ASRError unsupportedPlatform(const std::string& message) {
        return {Kind::unsupportedPlatform, message, message};
    }
    // Only the underlying exception's text is kept, not the exception object, so its dynamic type
    // is not carried on.
    static ASRError streamingConversionFailed(const std::exception& underlying) {
        return {Kind::streamingConversionFailed, std::string("Streaming audio conversion failed: ") + underlying.what(),
                underlying.what()};
    }
    static ASRError fileAccessFailed(const std::filesystem::path& location, const std::exception& underlying) {
        return {Kind::fileAccessFailed,
                "Failed to access audio file at " + location.string() + ": " + underlying.what(), underlying.what()};
    }
    static ASRError notInitialized() {
        return {Kind::notInitialized, "AsrManager not initialized. Call initialize() first.", {}};
    }
    static ASRError invalidAudioData() {
        return {Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.", {}};
    }
    static ASRError modelLoadFailed() { return {Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.", {}}; }
    static ASRError modelCompilationFailed() {
        return {Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.", {}};
    }

    Kind kind() const noexcept { return kind_; }
    // The payload text of cases that carry one (message, or the underlying error's description).
    const std::string& payload() const noexcept { return payload_; }

private:
    // Private, so every instance comes from a factory whose kind, description and payload agree.
    ASRError(Kind kind, const std::string& description, std::string payload)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace sonoscribe
