#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonoscribe {

// The Kokoro synthesiser's error; what() is the description text, which always begins "KokoroAne ".
class KokoroAneError : public std::runtime_error {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    // `name`: a model bundle name or "vocab.json".
    static KokoroAneError modelNotLoaded(const std::string& name);
    static KokoroAneError downloadFailed(const std::string& message);
    static KokoroAneError vocabMissing(const std::filesystem::path& location);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& location, const std::string& message);
    static KokoroAneError voicePackMissing(const std::filesystem::path& location);
    static KokoroAneError invalidVoicePack(const std::string& message);
    static KokoroAneError phonemeSequenceTooLong(std::int64_t length);
    static KokoroAneError inputProcessingFailed(const std::string& message);
    static KokoroAneError acousticFramesExceedCap(std::int64_t total, std::int64_t cap);
    // `stage`: the stage's raw value; `underlying` must be the exception being handled or one thrown from it.
    static KokoroAneError predictionFailed(const std::string& stage, const std::exception& underlying,
                                           std::exception_ptr underlyingPointer = nullptr);
    static KokoroAneError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                const std::string& received);
    static KokoroAneError audioConversionFailed(const std::string& message);

    Kind kind() const noexcept { return kind_; }
    // The text payload: the name, the message or the stage's raw value, by case.
    const std::string& text() const noexcept { return text_; }
    // vocabMissing, vocabParseFailed, voicePackMissing.
    const std::filesystem::path& location() const noexcept { return location_; }
    // unexpectedOutputShape.
    const std::string& expected() const noexcept { return expected_; }
    const std::string& received() const noexcept { return received_; }
    // phonemeSequenceTooLong: the length; acousticFramesExceedCap: the total and the cap.
    std::int64_t count() const noexcept { return count_; }
    std::int64_t cap() const noexcept { return cap_; }
    std::exception_ptr underlying() const noexcept { return underlying_; }  // predictionFailed

private:
    KokoroAneError(Kind kind, const std::string& description, std::string text = {})
        : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::filesystem::path location_;
    std::string expected_;
    std::string received_;
    std::int64_t count_ = 0;
    std::int64_t cap_ = 0;
    std::exception_ptr underlying_;
};

}  // namespace sonoscribe
