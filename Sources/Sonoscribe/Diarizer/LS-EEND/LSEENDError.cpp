/*
 * Builds LSEENDError, giving notInitialized a fixed what() text while keeping each case's own
 * message.
 */
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDError.hpp"

namespace sonoscribe {

LSEENDError::LSEENDError(Kind kind, const std::string& message)
    : std::runtime_error(kind == Kind::notInitialized ? "LS-EEND diarizer is not initialized" : message),
      kind_(kind),
      message_(message) {}

}  // namespace sonoscribe
