/*
 * Builds each Supertonic3Error case. Every factory composes the description passed to
 * std::runtime_error and stores the case's first argument as text(), plus any extra fields that
 * case exposes. unsupportedLanguage lists every available code in its message, and
 * voiceStyleShapeMismatch renders both shapes with describeShape.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace sonoscribe {

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
    return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + name, name};
}

// The underlying message appears twice: in parentheses in the description and in underlying().
Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
    Supertonic3Error error(Kind::corruptedModel,
                           "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")", name);
    error.underlying_ = underlying;
    return error;
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, "Supertonic3 download failed: " + detail, detail};
}

// Joins the codes with ", " in the constants' order; the separator goes before every code but the
// first, so the list ends "vi, na" with no trailing comma.
Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
    std::string available;
    for (std::string_view language : Supertonic3Constants::availableLanguages) {
        if (!available.empty()) available += ", ";
        available += language;
    }
    return {Kind::unsupportedLanguage, "Supertonic3 unsupported language '" + code + "'. Available: " + available,
            code};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    Supertonic3Error error(Kind::voiceStyleLoadFailed,
                           "Supertonic3 voice style load failed at " + path + ": " + underlying, path);
    error.underlying_ = underlying;
    return error;
}

// Shapes are taken by value and moved into the error only after describeShape has formatted them,
// so the description and expectedShape()/gotShape() show the same numbers.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    Supertonic3Error error(Kind::voiceStyleShapeMismatch,
                           "Supertonic3 voice style " + component + " shape mismatch: expected " +
                               describeShape(expected) + ", got " + describeShape(got),
                           component);
    error.expectedShape_ = std::move(expected);
    error.gotShape_ = std::move(got);
    return error;
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& detail) {
    return {Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + detail, detail};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& detail) {
    return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + detail, detail};
}

// No text() is stored for this case; the counts go only to charCount() and maxLength(), e.g. 140
// and 128 give "Supertonic3 input chunk has 140 chars; max chunk length is 128.".
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    Supertonic3Error error(Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                                  " chars; max chunk length is " + std::to_string(maxLength) + ".");
    error.charCount_ = charCount;
    error.maxLength_ = maxLength;
    return error;
}

// text() holds the stage, so a caller can tell "synthesize" from a model stage such as
// "duration_predictor" without parsing the description.
Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    Supertonic3Error error(Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying, stage);
    error.underlying_ = underlying;
    return error;
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                      const std::string& got) {
    Supertonic3Error error(Kind::invalidTensorShape,
                           "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got,
                           stage);
    error.expected_ = expected;
    error.got_ = got;
    return error;
}

// notInitialized and emptyText pass no text, so text() stays empty for both.
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, "Supertonic3 received empty text after normalization."};
}

}  // namespace sonoscribe
