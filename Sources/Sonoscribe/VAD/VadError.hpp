#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The voice activity detector's error; what() is the case's description.
class VadError : public std::runtime_error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    // "Model processing failed: " + message.
    static VadError modelProcessingFailed(const std::string& message) {
        return VadError(Kind::modelProcessingFailed, message);
    }
    // "VAD system not initialized".
    static VadError notInitialized() { return VadError(Kind::notInitialized); }
    // "Failed to load VAD model".
    static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed); }

    Kind kind() const noexcept { return kind_; }
    // The text of modelProcessingFailed; empty for the other cases.
    const std::string& message() const noexcept { return message_; }

private:
    explicit VadError(Kind kind, const std::string& message = {});

    Kind kind_;
    std::string message_;
};

}  // namespace sonoscribe
