/*
 * Builds each error's what() text from its kind and keeps the caller's message apart; only
 * modelProcessingFailed puts that message into the text.
 */
#include "Sonoscribe/VAD/VadError.hpp"

namespace sonoscribe {

namespace {

std::string describe(VadError::Kind kind, const std::string& message) {
    switch (kind) {
        case VadError::Kind::modelProcessingFailed: return "Model processing failed: " + message;
        case VadError::Kind::notInitialized: return "VAD system not initialized";
        case VadError::Kind::modelLoadingFailed: return "Failed to load VAD model";
    }
    // Reached only with a value outside the three kinds, and it gives an empty text.
    return {};
}

}  // namespace

VadError::VadError(Kind kind, const std::string& message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(message) {}

}  // namespace sonoscribe
