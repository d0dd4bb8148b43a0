/*
 * Checks that each CaptureError factory yields its ErrorCode, that rawValue gives that code's
 * protocol word, and that what() seen through std::exception returns the same text as message().
 */
#include "EngineCore/Capture/CaptureError.hpp"

#include <gtest/gtest.h>

namespace tallowin {
namespace {

TEST(CaptureErrorTests, DescriptionIsTheMessageAndEachCaseHasItsProtocolCode) {
    // Each pair is one factory call and the code it must report.
    const std::vector<std::pair<CaptureError, ErrorCode>> cases = {
        {CaptureError::tccDeniedMic("microphone permission denied"), ErrorCode::tccDeniedMic},
        {CaptureError::tccDeniedSystem("system audio capture permission denied (OSStatus 1852797029)"),
         ErrorCode::tccDeniedSystem},
        {CaptureError::tapFailed("AudioDeviceStart failed: -50"), ErrorCode::tapFailed},
        {CaptureError::deviceGone("no input device with uid usb-1"), ErrorCode::deviceGone},
        {CaptureError::internalError("no default output device"), ErrorCode::internal},
    };
    // The protocol words are listed in the same order as cases, so words[i] belongs to cases[i].
    const std::vector<std::string_view> words = {"tcc_denied_mic", "tcc_denied_system", "tap_failed", "device_gone",
                                                 "internal"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [error, code] = cases[i];
        EXPECT_EQ(error.protocolCode(), code);
        EXPECT_EQ(rawValue(error.protocolCode()), words[i]);
        // Calling what() through a std::exception reference checks the overriding what(), not a
        // hidden one.
        const std::exception& thrown = error;
        EXPECT_STREQ(thrown.what(), error.message());
    }
    EXPECT_STREQ(CaptureError::internalError("no default output device").what(), "no default output device");
}

}  // namespace
}  // namespace tallowin
