/*
 * Builds PulseError's message from the failing call's name and pa_strerror's text for its code.
 */
#include "Platform/Pulse/PulseError.hpp"

#include <pulse/error.h>

namespace tallowin {

PulseError::PulseError(std::string call, int code)
    : std::runtime_error(call + " failed: " + ::pa_strerror(code)), call_(std::move(call)), code_(code) {}

// Gives the error text alone, without the call name that what() carries.
std::string PulseError::reason() const {
    return ::pa_strerror(code_);
}

}  // namespace tallowin
