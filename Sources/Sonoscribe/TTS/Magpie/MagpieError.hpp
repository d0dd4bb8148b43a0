#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonoscribe {

// The Magpie engine's one error; what() is the case's description, which begins with the engine's name (or,
// for two cases, names the tokenizer data or the .npy file). Payloads are kept for callers that branch on them.
class MagpieError : public std::runtime_error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        invalidConstants,
        unsupportedLanguage,
        tokenizerDataMissing,
        textTooLong,
        invalidNpyFile,
        inferenceFailed,
        invalidSpeakerIndex,
        notInitialized,
    };

    static MagpieError modelFileNotFound(const std::string& name);
    static MagpieError corruptedModel(const std::string& name, const std::string& underlying);
    static MagpieError downloadFailed(const std::string& message);
    static MagpieError invalidConstants(const std::string& message);
    static MagpieError unsupportedLanguage(const std::string& code);
    static MagpieError tokenizerDataMissing(const std::string& language, const std::string& file);
    static MagpieError textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static MagpieError invalidNpyFile(const std::string& path, const std::string& reason);
    static MagpieError inferenceFailed(const std::string& stage, const std::string& underlying);
    static MagpieError invalidSpeakerIndex(std::int64_t index);
    static MagpieError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The first text payload: name, message, code, language, path or stage (empty for the integer cases).
    const std::string& text() const noexcept { return text_; }
    // The second text payload: underlying text, file or reason (empty otherwise).
    const std::string& detail() const noexcept { return detail_; }
    // textTooLong: the token count; invalidSpeakerIndex: the index.
    std::int64_t number() const noexcept { return number_; }
    // textTooLong: the maximum length.
    std::int64_t limit() const noexcept { return limit_; }

    const char* errorDescription() const noexcept { return what(); }

private:
    MagpieError(Kind kind, const std::string& description, std::string text = {}, std::string detail = {})
        : std::runtime_error(description), kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}

    Kind kind_;
    std::string text_;
    std::string detail_;
    std::int64_t number_ = 0;
    std::int64_t limit_ = 0;
};

}  // namespace sonoscribe
