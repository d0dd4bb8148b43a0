#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The synthesis engines' shared error. what() is the description text; every case carries one text.
class TTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(const std::string& message) {
        return {Kind::downloadFailed, "Download failed: " + message, message};
    }
    static TTSError corruptedModel(const std::string& modelName) {
        return {Kind::corruptedModel, "Model " + modelName + " is corrupted", modelName};
    }
    static TTSError modelNotFound(const std::string& modelName) {
        return {Kind::modelNotFound, "Model " + modelName + " not found", modelName};
    }
    static TTSError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "Processing failed: " + message, message};
    }

    Kind kind() const noexcept { return kind_; }
    // The case's text: the message or the model name.
    const std::string& payload() const noexcept { return payload_; }

private:
    TTSError(Kind kind, const std::string& description, std::string payload)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace sonoscribe
