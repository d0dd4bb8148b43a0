/*
 * Factory functions for each MagpieError kind, each building its description text and filling the
 * text and detail payloads. The two integer cases set number_ and limit_ after construction
 * because the constructor takes only strings.
 */
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

// The missing name is both the end of the description and the text payload.
MagpieError MagpieError::modelFileNotFound(const std::string& name) {
    return {Kind::modelFileNotFound, "Magpie model file not found: " + name, name};
}

// The underlying message goes in parentheses and is also kept separately as detail().
MagpieError MagpieError::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Kind::corruptedModel, "Magpie model appears corrupted: " + name + " (" + underlying + ")", name,
            underlying};
}

MagpieError MagpieError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "Magpie download failed: " + message, message};
}

MagpieError MagpieError::invalidConstants(const std::string& message) {
    return {Kind::invalidConstants, "Magpie constants invalid: " + message, message};
}

MagpieError MagpieError::unsupportedLanguage(const std::string& code) {
    return {Kind::unsupportedLanguage, "Magpie does not support language code: " + code, code};
}

MagpieError MagpieError::tokenizerDataMissing(const std::string& language, const std::string& file) {
    return {Kind::tokenizerDataMissing, "Tokenizer data missing for " + language + ": " + file, language, file};
}

// The numeric payloads are assigned after construction, leaving text and detail empty. For
// example, textTooLong(300, 256) reads "Text produced 300 tokens; Magpie accepts at most 256."
// with number() 300 and limit() 256.
MagpieError MagpieError::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    MagpieError error(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                             " tokens; Magpie accepts at most " + std::to_string(maxLength) + ".");
    error.number_ = tokenCount;
    error.limit_ = maxLength;
    return error;
}

MagpieError MagpieError::invalidNpyFile(const std::string& path, const std::string& reason) {
    return {Kind::invalidNpyFile, "Invalid .npy file at " + path + ": " + reason, path, reason};
}

MagpieError MagpieError::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::inferenceFailed, "Magpie " + stage + " inference failed: " + underlying, stage, underlying};
}

// Only number() is set, and limit() stays 0.
MagpieError MagpieError::invalidSpeakerIndex(std::int64_t index) {
    MagpieError error(Kind::invalidSpeakerIndex,
                      "Invalid Magpie speaker index " + std::to_string(index) + " (valid range: 0..<5).");
    error.number_ = index;
    return error;
}

// This case carries no payload at all.
MagpieError MagpieError::notInitialized() {
    return {Kind::notInitialized, "Magpie TTS manager has not been initialized. Call initialize() first."};
}

}  // namespace sonoscribe
