#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The audio converter's error; what() is the case's description.
class AudioConverterError : public std::runtime_error {
public:
    enum class Kind { conversionFailed, failedToCreateConverter, failedToCreateBuffer, failedToCreateSourceFormat };

    // `reason` is the converter's own description of the failure, empty when there is none.
    static AudioConverterError conversionFailed(const std::string& reason) {
        return {Kind::conversionFailed, "Audio conversion failed: " + (reason.empty() ? "Unknown error" : reason)};
    }
    static AudioConverterError failedToCreateConverter() {
        return {Kind::failedToCreateConverter, "Failed to create audio converter"};
    }
    static AudioConverterError failedToCreateBuffer() {
        return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
    }
    static AudioConverterError failedToCreateSourceFormat() {
        return {Kind::failedToCreateSourceFormat,
                "Failed to create a source audio format description for CMSampleBuffer."};
    }

    Kind kind() const noexcept { return kind_; }

private:
    AudioConverterError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind_;
};

}  // namespace sonoscribe
