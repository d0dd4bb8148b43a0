#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The error of the LS-EEND model, feature provider and diarizer; what() is the text the case carries.
class LSEENDError : public std::runtime_error {
public:
    enum class Kind {
        initializationFailed,  // unusable model metadata, or a model missing after its download
        inferenceFailed,       // an unusable probability output
        invalidInputSize,      // a chunk that does not fit the input arrays
        notInitialized,        // a diarizer operation before a model is attached
    };

    static LSEENDError initializationFailed(const std::string& message) {
        return {Kind::initializationFailed, message};
    }
    static LSEENDError inferenceFailed(const std::string& message) { return {Kind::inferenceFailed, message}; }
    static LSEENDError invalidInputSize(const std::string& message) { return {Kind::invalidInputSize, message}; }
    static LSEENDError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The case's text; empty for notInitialized.
    const std::string& message() const noexcept { return message_; }

private:
    LSEENDError(Kind kind, const std::string& message);

    Kind kind_;
    std::string message_;
};

}  // namespace sonoscribe
