#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonoscribe {

// The StyleTTS2 engine's error; what() is the case's description, which always names StyleTTS2.
class StyleTTS2Error : public std::runtime_error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(const std::string& fileName);
    static StyleTTS2Error corruptedModel(const std::string& fileName, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& detail);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& detail);
    // Declared for completeness: a list longer than the largest bucket is reported as noBucketAvailable.
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& detail);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
    static StyleTTS2Error notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The case's first text: the file name, the detail or the stage; empty for the cases without one.
    const std::string& text() const noexcept { return text_; }
    // corruptedModel and inferenceFailed: the failure's text; invalidTensorShape: the expected shape.
    const std::string& underlying() const noexcept { return second_; }
    const std::string& expected() const noexcept { return second_; }
    const std::string& got() const noexcept { return third_; }
    // textTooLong and noBucketAvailable.
    std::int64_t tokenCount() const noexcept { return tokenCount_; }
    std::int64_t maxLength() const noexcept { return maxLength_; }

private:
    StyleTTS2Error(Kind kind, const std::string& description, std::string text = {}, std::string second = {},
                   std::string third = {})
        : std::runtime_error(description), kind_(kind), text_(std::move(text)), second_(std::move(second)),
          third_(std::move(third)) {}

    Kind kind_;
    std::string text_;
    std::string second_;
    std::string third_;
    std::int64_t tokenCount_ = 0;
    std::int64_t maxLength_ = 0;
};

}  // namespace sonoscribe
