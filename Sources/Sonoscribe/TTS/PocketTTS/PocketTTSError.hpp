/*
 * Defines the PocketTTS exception, which can be built only through its four static factories
 * because the constructor is private. Each factory wraps its argument in a fixed phrase for what()
 * and keeps the bare argument as payload: processingFailed("x") gives what() "Processing failed:
 * x" and payload() "x".
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The PocketTTS error; what() is the case's description and payload() the text it carries.
class PocketTTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(const std::string& message) {
        return {Kind::downloadFailed, "Download failed: " + message, message};
    }
    static PocketTTSError corruptedModel(const std::string& modelName) {
        return {Kind::corruptedModel, "Model " + modelName + " is corrupted", modelName};
    }
    static PocketTTSError modelNotFound(const std::string& name) {
        return {Kind::modelNotFound, "Model " + name + " not found", name};
    }
    static PocketTTSError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "Processing failed: " + message, message};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

private:
    PocketTTSError(Kind kind, const std::string& description, std::string payload)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

    // Lets callers branch on the failure case without parsing what().
    Kind kind_;
    std::string payload_;
};

}  // namespace sonoscribe
