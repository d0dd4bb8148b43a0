/*
 * Checks SystemAudioTap, which captures what plays on the default PulseAudio output and passes it
 * to a handler in 4096-frame blocks. The format is fixed when start is called; if the default sink
 * changes, the new sink's audio is converted into that format. Once stop returns no more blocks
 * arrive, and the same tap can be started again. A missing default output, a missing server and a
 * refused connection each map to their own CaptureError kind and message.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Capture/SystemAudioTap.hpp"
#include "Platform/Time/HostTime.hpp"
#include "Support/BufferRecorder.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

using namespace std::chrono_literals;

// Returns whatever start throws; if start returns normally it records a failure and returns an
// empty internalError so the caller's checks still run and fail.
CaptureError startError(SystemAudioTap& tap) {
    try {
        tap.start([](const sonoscribe::PCMBuffer&, std::uint64_t) {});
    } catch (const CaptureError& error) {
        return error;
    }
    ADD_FAILURE() << "start succeeded";
    return CaptureError::internalError("");
}

// Index of the first buffer at or after `from` whose level is near `level`, or the buffer count.
std::size_t findLevel(const std::vector<test::BufferRecorder::Captured>& buffers, std::size_t from, double level) {
    for (std::size_t i = from; i < buffers.size(); ++i) {
        // Both channels must be within 0.02 of the level. A sine of amplitude A has RMS A/√2, so
        // 0.5 gives about 0.354.
        if (std::abs(test::rms(buffers[i].buffer, 0) - level) < 0.02 &&
            std::abs(test::rms(buffers[i].buffer, 1) - level) < 0.02) {
            return i;
        }
    }
    return buffers.size();
}

TEST(SystemAudioTap, CapturesTheDefaultOutputAndFollowsItsChange) {
    // The two sinks differ in rate and channel count, so following the switch needs conversion
    // from 44.1 kHz mono.
    test::PulseDaemon daemon({{"speakers", 48000, 2}, {"headset", 44100, 1}});
    test::BufferRecorder recorder;
    SystemAudioTap tap;
    tap.start(recorder.handler());
    const sonoscribe::AudioFormat format = sonoscribe::AudioFormat::float32(48000, 2);
    EXPECT_EQ(tap.tapFormat(), format);

    daemon.play("speakers", test::sineTone(440, 0.5, 0.5, 48000, 2), 48000, 2);
    // The default changes while the first tone may still be playing; the pause gives the tap time
    // to move before the second tone.
    daemon.setDefaultSink("headset");
    std::this_thread::sleep_for(200ms);
    daemon.play("headset", test::sineTone(330, 0.2, 1.0, 44100, 1), 44100, 1);
    ASSERT_TRUE(recorder.waitForRecordingFrom(hostTimeNow(), test::hangBound(3s)));
    tap.stop();

    const auto buffers = recorder.take();
    for (const auto& captured : buffers) {
        // Blocks recorded after the switch must still be in the 48 kHz stereo start format.
        ASSERT_EQ(captured.buffer.format(), format);
        ASSERT_EQ(captured.buffer.frameLength(), 4096u);
    }
    // The first tone through the speakers, then the second through the headset, converted to the start format.
    const std::size_t first = findLevel(buffers, 0, 0.5 / std::sqrt(2.0));
    ASSERT_LT(first, buffers.size());
    // Searching only after the first match checks that the second tone comes after the first.
    const std::size_t second = findLevel(buffers, first + 1, 0.2 / std::sqrt(2.0));
    EXPECT_LT(second, buffers.size());
    // Host times must rise strictly, across the switch too.
    for (std::size_t i = 1; i < buffers.size(); ++i) {
        EXPECT_GT(buffers[i].hostTime, buffers[i - 1].hostTime) << i;
    }
}

TEST(SystemAudioTap, StopIsFinalAndTheTapStartsAgain) {
    test::PulseDaemon daemon({{"speakers", 48000, 2}});
    SystemAudioTap tap;
    // Stopping a tap that never started must not throw.
    tap.stop();  // never started: harmless
    for (int round = 0; round < 2; ++round) {
        test::BufferRecorder recorder;
        tap.start(recorder.handler());
        ASSERT_TRUE(recorder.waitFor(1, test::hangBound(3s))) << round;
        tap.stop();
        // If the count stays the same over 100 ms, no block was delivered after stop; the second
        // round shows the tap starting again.
        const std::size_t delivered = recorder.count();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(recorder.count(), delivered);
    }
    tap.stop();
}

// With no sinks the tap reports the same internalError as the default-output query.
TEST(SystemAudioTap, WithoutDefaultOutputStartFails) {
    test::PulseDaemon daemon(std::vector<test::NullSink>{});
    SystemAudioTap tap;
    const CaptureError error = startError(tap);
    EXPECT_EQ(error.kind(), CaptureError::Kind::internalError);
    EXPECT_STREQ(error.what(), "no default output device");
}

// Unlike AudioDevices, a failed connection here is reported as tapFailed.
TEST(SystemAudioTap, WithoutServerStartFails) {
    test::MissingPulseServer server;
    SystemAudioTap tap;
    const CaptureError error = startError(tap);
    EXPECT_EQ(error.kind(), CaptureError::Kind::tapFailed);
    EXPECT_EQ(std::string(error.what()).rfind("pa_context_connect failed: ", 0), 0u) << error.what();
}

TEST(SystemAudioTap, RefusalByTheServerIsDeniedPermission) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    // libpulse refuses to work in a forked copy of a process that used it: the child runs afresh, with a
    // daemon of its own that it stops before it exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::PulseDaemon daemon({{"speakers"}});
    EXPECT_EXIT(
        {
            if (!test::becomeUnknownUser()) {
                // Exit code 3 tells a failed user switch apart from a wrong error (1).
                std::_Exit(3);
            }
            SystemAudioTap tap;
            const CaptureError error = startError(tap);
            const bool denied =
                error.kind() == CaptureError::Kind::tccDeniedSystem &&
                std::string(error.what()) == "system audio capture permission denied (pa_context_connect: Access denied)";
            const bool restored = test::becomeRootAgain();
            daemon.stop();
            std::_Exit(denied && restored ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tallowin
