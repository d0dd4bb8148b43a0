/*
 * Declares the engine's single error type: a Kind tag, a private constructor reached only through
 * the named factories, and per-case fields. Fields a case does not use stay empty or zero. Callers
 * switch on kind() and read text() for the case's first argument, while what() carries the full
 * description held by std::runtime_error.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonoscribe {

// The Supertonic3 engine's error; what() is the description text, which always begins "Supertonic3 ".
class Supertonic3Error : public std::runtime_error {
public:
    // Each enumerator has one factory of the same name below; a new case needs both, plus a field
    // here when it carries more than text.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    // `name`: a file inside the model folder.
    static Supertonic3Error modelFileNotFound(const std::string& name);
    static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
    static Supertonic3Error downloadFailed(const std::string& detail);
    static Supertonic3Error unsupportedLanguage(const std::string& code);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& detail);
    static Supertonic3Error configLoadFailed(const std::string& detail);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                               const std::string& got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    // kind() is the way to tell cases apart; the description's wording is for display and varies
    // with the arguments.
    Kind kind() const noexcept { return kind_; }
    // The case's first text: the file name, detail, language code, path, component or stage.
    const std::string& text() const noexcept { return text_; }
    // corruptedModel, voiceStyleLoadFailed, inferenceFailed.
    const std::string& underlying() const noexcept { return underlying_; }
    // invalidTensorShape.
    const std::string& expected() const noexcept { return expected_; }
    const std::string& got() const noexcept { return got_; }
    // voiceStyleShapeMismatch.
    const std::vector<std::int64_t>& expectedShape() const noexcept { return expectedShape_; }
    const std::vector<std::int64_t>& gotShape() const noexcept { return gotShape_; }
    // textTooLong.
    std::int64_t charCount() const noexcept { return charCount_; }
    std::int64_t maxLength() const noexcept { return maxLength_; }

private:
    // Private, so every error comes from a factory and its description matches its kind; text
    // defaults to empty for the cases without an argument.
    Supertonic3Error(Kind kind, const std::string& description, std::string text = {})
        : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}

    // Fields a case's factory does not set keep their defaults: empty strings and vectors, and
    // zero counts.
    Kind kind_;
    std::string text_;
    std::string underlying_;
    std::string expected_;
    std::string got_;
    std::vector<std::int64_t> expectedShape_;
    std::vector<std::int64_t> gotShape_;
    std::int64_t charCount_ = 0;
    std::int64_t maxLength_ = 0;
};

}  // namespace sonoscribe
