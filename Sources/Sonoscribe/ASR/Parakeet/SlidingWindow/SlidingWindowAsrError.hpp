/*
 * Defines one exception type for the sliding-window recogniser, with one Kind per failure. Each
 * factory builds what() from a fixed prefix followed by the payload, and keeps the payload
 * separately so callers need not parse the message. Factories that wrap another exception copy
 * only its what() text. The constructor is private, so the factories are the only way to build
 * one.
 */
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Sonoscribe/Shared/AudioSampleSource.hpp"

namespace sonoscribe {

// The sliding-window recogniser's and session's error. what() is the description; payload() the text it
// carries (the source's name, the underlying error's description or the message), empty for the fixed cases.
class SlidingWindowAsrError : public std::runtime_error {
public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source) {
        return {Kind::streamAlreadyExists, "A stream already exists for source: ", std::string(name(source))};
    }
    static SlidingWindowAsrError audioBufferProcessingFailed(const std::exception& underlying) {
        return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: ", underlying.what()};
    }
    static SlidingWindowAsrError audioConversionFailed(const std::exception& underlying) {
        return {Kind::audioConversionFailed, "Audio conversion failed: ", underlying.what()};
    }
    static SlidingWindowAsrError modelProcessingFailed(const std::exception& underlying) {
        return {Kind::modelProcessingFailed, "Model processing failed: ", underlying.what()};
    }
    static SlidingWindowAsrError invalidConfiguration(const std::string& message) {
        return {Kind::invalidConfiguration, "Invalid configuration: ", message};
    }
    static SlidingWindowAsrError modelsNotLoaded() {
        // An empty payload, so what() is the fixed text alone.
        return {Kind::modelsNotLoaded, "ASR models have not been loaded", {}};
    }
    static SlidingWindowAsrError bufferOverflow() {
        return {Kind::bufferOverflow, "Audio buffer overflow occurred", {}};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

private:
    // For example, invalidConfiguration("x") gives what() == "Invalid configuration: x" and
    // payload() == "x".
    SlidingWindowAsrError(Kind kind, std::string_view prefix, std::string payload)
        : std::runtime_error(std::string(prefix) + payload), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace sonoscribe
