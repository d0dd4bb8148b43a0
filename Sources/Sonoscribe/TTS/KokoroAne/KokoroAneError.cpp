/*
 * Builds each kind of KokoroAneError. Every factory composes the what() text from a fixed
 * "KokoroAne" prefix and its arguments, keeps the raw argument as the text payload where one
 * applies, and fills only the extra fields its kind reports. Fields a kind does not set keep their
 * defaults: an empty path and strings, zero counts and a null exception pointer.
 */
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"

namespace sonoscribe {

KokoroAneError KokoroAneError::modelNotLoaded(const std::string& name) {
    // The name goes into both the message and text(), so callers can tell which model was missing
    // without parsing what().
    return {Kind::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first.", name};
}

KokoroAneError KokoroAneError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "KokoroAne download failed: " + message, message};
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& location) {
    // No text payload; the path is reachable only through location().
    KokoroAneError error(Kind::vocabMissing, "KokoroAne vocab.json not found at " + location.string() + ".");
    error.location_ = location;
    return error;
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& location, const std::string& message) {
    KokoroAneError error(Kind::vocabParseFailed,
                         "KokoroAne vocab.json at " + location.string() + " is malformed: " + message, message);
    error.location_ = location;
    return error;
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& location) {
    KokoroAneError error(Kind::voicePackMissing, "KokoroAne voice pack not found at " + location.string() + ".");
    error.location_ = location;
    return error;
}

KokoroAneError KokoroAneError::invalidVoicePack(const std::string& message) {
    return {Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + message, message};
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(std::int64_t length) {
    // The 510 in the message is a literal and does not follow
    // KokoroAneConstants::maxPhonemeLength.
    KokoroAneError error(Kind::phonemeSequenceTooLong,
                         "KokoroAne phoneme sequence has " + std::to_string(length) + " characters (max 510).");
    error.count_ = length;
    return error;
}

KokoroAneError KokoroAneError::inputProcessingFailed(const std::string& message) {
    return {Kind::inputProcessingFailed, "KokoroAne input processing failed: " + message, message};
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(std::int64_t total, std::int64_t cap) {
    // The cap comes from the caller, so both numbers appear in the message and in count() and
    // cap().
    KokoroAneError error(Kind::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(total) +
                                                            " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                            ". Chunk the input.");
    error.count_ = total;
    error.cap_ = cap;
    return error;
}

KokoroAneError KokoroAneError::predictionFailed(const std::string& stage, const std::exception& underlying,
                                                std::exception_ptr underlyingPointer) {
    // underlying.what() is copied into the message now, so the text stays readable when the
    // pointer is null; a given pointer lets a handler rethrow the original exception with
    // std::rethrow_exception.
    KokoroAneError error(Kind::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + underlying.what(),
                         stage);
    error.underlying_ = underlyingPointer;
    return error;
}

KokoroAneError KokoroAneError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& received) {
    // Both shapes are caller-written strings; the stage goes to text() and the shapes to
    // expected() and received().
    KokoroAneError error(Kind::unexpectedOutputShape, "KokoroAne stage '" + stage +
                                                          "' returned unexpected shape (expected " + expected +
                                                          ", got " + received + ").",
                         stage);
    error.expected_ = expected;
    error.received_ = received;
    return error;
}

KokoroAneError KokoroAneError::audioConversionFailed(const std::string& message) {
    return {Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + message, message};
}

}  // namespace sonoscribe
