/*
 * Carries one Kind next to the runtime_error message, with one factory per kind. protocolCode maps
 * the kind onto the wire ErrorCode. Each kind except internalError has a code of the same name;
 * internalError falls through to ErrorCode::internal.
 */
#pragma once

#include <stdexcept>
#include <string>

#include "EngineCore/IPC/Messages.hpp"

namespace tallowin {

// The one typed error of the capture path and the engine adapters. what() is the message alone.
class CaptureError : public std::runtime_error {
public:
    enum class Kind { tccDeniedMic, tccDeniedSystem, tapFailed, deviceGone, internalError };

    CaptureError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    static CaptureError tccDeniedMic(const std::string& message) { return {Kind::tccDeniedMic, message}; }
    static CaptureError tccDeniedSystem(const std::string& message) { return {Kind::tccDeniedSystem, message}; }
    static CaptureError tapFailed(const std::string& message) { return {Kind::tapFailed, message}; }
    static CaptureError deviceGone(const std::string& message) { return {Kind::deviceGone, message}; }
    static CaptureError internalError(const std::string& message) { return {Kind::internalError, message}; }

    Kind kind() const noexcept { return kind_; }
    // The same string the factory was given, through what().
    const char* message() const noexcept { return what(); }

    ErrorCode protocolCode() const noexcept {
        switch (kind_) {
            case Kind::tccDeniedMic: return ErrorCode::tccDeniedMic;
            case Kind::tccDeniedSystem: return ErrorCode::tccDeniedSystem;
            case Kind::tapFailed: return ErrorCode::tapFailed;
            case Kind::deviceGone: return ErrorCode::deviceGone;
            // internalError breaks out of the switch; any value outside the listed kinds also
            // falls through to the internal code after it.
            case Kind::internalError: break;
        }
        return ErrorCode::internal;
    }

private:
    Kind kind_;
};

}  // namespace tallowin
