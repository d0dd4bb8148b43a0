/*
 * Maps each enumeration value to its lowercase word on the wire. Wire.cpp uses these words both to
 * write messages and, by comparing them with a list of cases, to read them back. A value outside
 * the listed enumerators falls through to a default word.
 */
#include "EngineCore/IPC/Messages.hpp"

namespace tallowin {

std::string_view rawValue(Channel value) {
    // Any value other than me, including one outside the enumerators, gives "them".
    return value == Channel::me ? "me" : "them";
}

std::string_view rawValue(OutputRoute value) {
    switch (value) {
        case OutputRoute::speakers: return "speakers";
        case OutputRoute::headphones: return "headphones";
        // unknown, and any value outside the enumerators, reaches the shared return below.
        case OutputRoute::unknown: break;
    }
    return "unknown";
}

std::string_view rawValue(ModelProgressStage value) {
    // Any value other than compiling gives "downloading".
    return value == ModelProgressStage::compiling ? "compiling" : "downloading";
}

std::string_view rawValue(ErrorCode value) {
    switch (value) {
        case ErrorCode::tccDeniedMic: return "tcc_denied_mic";
        case ErrorCode::tccDeniedSystem: return "tcc_denied_system";
        case ErrorCode::tapFailed: return "tap_failed";
        case ErrorCode::deviceGone: return "device_gone";
        case ErrorCode::modelDownloadFailed: return "model_download_failed";
        case ErrorCode::sessionAlreadyActive: return "session_already_active";
        case ErrorCode::noActiveSession: return "no_active_session";
        case ErrorCode::badRequest: return "bad_request";
        // internal breaks out so that it and any out-of-range value share the return below.
        case ErrorCode::internal: break;
    }
    return "internal";
}

}  // namespace tallowin
