#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe {

// The one error of the model layer: array creation, feature handling, loading and prediction.
class MLModelError : public std::runtime_error {
public:
    enum class Code {
        generic = 0,      // anything without a more precise code, e.g. "model runtime not available"
        featureType = 1,  // a feature of the wrong type, shape or element type, or a missing feature
        io = 3,           // a model folder that cannot be read or is not a valid bundle
    };

    MLModelError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}

    Code code() const noexcept { return code_; }

private:
    Code code_;
};

}  // namespace sonoscribe
