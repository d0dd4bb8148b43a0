/*
 * Carries one of five failure kinds from the recogniser's loading and decoding steps. what() is a
 * fixed description for the kind joined to the caller's text, kind() lets callers branch on the
 * case, and payload() returns the caller's text alone.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace sonoscribe {

// The Qwen3 recogniser's error. what() is the description; payload() the text a case carries.
class Qwen3AsrError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

    static Qwen3AsrError modelNotFound(const std::string& text) {
        return {Kind::modelNotFound, "Qwen3-ASR model not found: ", text};
    }
    static Qwen3AsrError encoderFailed(const std::string& text) {
        return {Kind::encoderFailed, "Audio encoder failed: ", text};
    }
    static Qwen3AsrError decoderFailed(const std::string& text) {
        return {Kind::decoderFailed, "Decoder failed: ", text};
    }
    static Qwen3AsrError generationFailed(const std::string& text) {
        return {Kind::generationFailed, "Generation failed: ", text};
    }
    // Carries no payload, so what() is the prefix alone and payload() is empty.
    static Qwen3AsrError invalidVocabulary() { return {Kind::invalidVocabulary, "Invalid vocabulary file", {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

private:
    // Only the factories construct errors; what() is the prefix followed by the payload, e.g.
    // modelNotFound("x") gives "Qwen3-ASR model not found: x".
    Qwen3AsrError(Kind kind, const std::string& prefix, std::string payload)
        : std::runtime_error(prefix + payload), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace sonoscribe
