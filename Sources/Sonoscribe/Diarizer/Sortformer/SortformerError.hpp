/*
 * An exception for the Sortformer diarizer that pairs one of nine kinds with a message. Its
 * constructor is private, so every instance comes from one of the static factories, each of which
 * fixes the kind. Callers tell failures apart with kind() rather than by reading the text.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The Sortformer diarizer's error; what() is the case's description.
class SortformerError : public std::runtime_error {
public:
    // These are the cases callers can switch on through kind(), and the factory of the same name
    // is the only way to produce each one.
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(const std::string& message) { return {Kind::modelLoadFailed, message}; }
    static SortformerError preprocessorFailed(const std::string& message) {
        return {Kind::preprocessorFailed, message};
    }
    static SortformerError inferenceFailed(const std::string& message) { return {Kind::inferenceFailed, message}; }
    static SortformerError invalidState(const std::string& message) { return {Kind::invalidState, message}; }
    static SortformerError configurationError(const std::string& message) {
        return {Kind::configurationError, message};
    }
    static SortformerError insufficientChunkLength(const std::string& message) {
        return {Kind::insufficientChunkLength, message};
    }
    static SortformerError insufficientPredsLength(const std::string& message) {
        return {Kind::insufficientPredsLength, message};
    }
    static SortformerError notInitialized() { return {Kind::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The text the case carries; empty for notInitialized and invalidAudioData.
    const std::string& message() const noexcept { return message_; }

private:
    // Private, so a kind is set only by its own factory: seven factories forward the caller's text
    // and two pass an empty message.
    SortformerError(Kind kind, const std::string& message);

    Kind kind_;
    std::string message_;
};

}  // namespace sonoscribe
