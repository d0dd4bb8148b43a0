#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "EngineCore/Capture/AudioDevices.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Capture/MicCapture.hpp"
#include "Platform/Pulse/PulseConnection.hpp"
#include "Platform/Time/HostTime.hpp"
#include "Support/BufferRecorder.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

using namespace std::chrono_literals;

CaptureError startError(MicCapture& capture, const std::string& uid) {
    try {
        capture.start(uid, [](const sonoscribe::PCMBuffer&, std::uint64_t) {});
    } catch (const CaptureError& error) {
        return error;
    }
    ADD_FAILURE() << "start succeeded";
    return CaptureError::internalError("");
}

TEST(MicCapture, RecordsWhatTheSourceHearsInTimedBlocks) {
    test::PulseDaemon daemon({{"room", 48000, 2}});
    test::BufferRecorder recorder;
    MicCapture capture;
    const std::uint64_t startedAt = hostTimeNow();
    capture.start("room.monitor", recorder.handler());
    EXPECT_EQ(capture.captureFormat(), sonoscribe::AudioFormat::float32(48000, 2));
    EXPECT_EQ(capture.deviceName(), "Monitor of Null Output");

    daemon.play("room", test::sineTone(440, 0.5, 0.6, 48000, 2), 48000, 2);
    ASSERT_TRUE(recorder.waitFor(8, test::hangBound(3s)));
    capture.stop();
    const auto buffers = recorder.take();

    const double blockSeconds = 4096.0 / 48000.0;
    double loudest = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto& captured = buffers[i];
        ASSERT_EQ(captured.buffer.format(), *capture.captureFormat());
        ASSERT_EQ(captured.buffer.frameLength(), 4096u);
        loudest = std::max(loudest, test::rms(captured.buffer, 1));
        // The block was recorded around its arrival. A null sink renders a whole period at once, so its monitor
        // may hand out a period's audio before that period has been played.
        const double end = static_cast<double>(captured.hostTime) * 1e-9 + blockSeconds;
        EXPECT_LE(end, static_cast<double>(captured.receivedAt) * 1e-9 + blockSeconds) << i;
        EXPECT_GE(end, static_cast<double>(captured.receivedAt) * 1e-9 - 1.0) << i;
        EXPECT_GE(captured.hostTime, startedAt - 1'000'000'000ull) << i;
        if (i > 0) {
            const double step = static_cast<double>(captured.hostTime - buffers[i - 1].hostTime) * 1e-9;
            EXPECT_NEAR(step, blockSeconds, 0.005) << i;
        }
    }
    EXPECT_NEAR(loudest, 0.5 / std::sqrt(2.0), 0.02);
}

// The host time of the first captured sample louder than the threshold; none when there is none.
std::optional<double> onsetSeconds(const std::vector<test::BufferRecorder::Captured>& buffers, float threshold) {
    for (const auto& captured : buffers) {
        for (std::uint32_t i = 0; i < captured.buffer.frameLength(); ++i) {
            if (std::fabs(captured.buffer.sample(0, i)) > threshold) {
                return static_cast<double>(captured.hostTime) * 1e-9 + i / captured.buffer.format().sampleRate;
            }
        }
    }
    return std::nullopt;
}

// Plays a tone into the sink and checks that the capture times its first sample between the moment play began
// and the moment the sink had taken all of it, less its length (a loaded machine only widens that span).
void expectTonePlacedWhereItPlayed(test::PulseDaemon& daemon, const std::string& sink, test::BufferRecorder& recorder,
                                   MicCapture& capture) {
    constexpr double toneSeconds = 0.4;
    const double playedFrom = static_cast<double>(hostTimeNow()) * 1e-9;
    daemon.play(sink, test::sineTone(440, 0.5, toneSeconds, 48000, 2), 48000, 2);
    const std::uint64_t drained = hostTimeNow();
    const double drainedAt = static_cast<double>(drained) * 1e-9;
    ASSERT_TRUE(recorder.waitForRecordingFrom(drained, test::hangBound(3s)));
    capture.stop();
    const auto onset = onsetSeconds(recorder.take(), 0.05f);
    ASSERT_TRUE(onset);
    // A monitor hands out audio up to one short sink period before it is played.
    EXPECT_GE(*onset, playedFrom - 0.03);
    EXPECT_LE(*onset, drainedAt - toneSeconds + 0.06);
}

TEST(MicCapture, TimesAudioWhereItWasPlayed) {
    test::PulseDaemon daemon({{"room", 48000, 2}});
    test::BufferRecorder recorder;
    MicCapture capture;
    capture.start("room.monitor", recorder.handler());
    expectTonePlacedWhereItPlayed(daemon, "room", recorder, capture);
}

TEST(MicCapture, ASourceThatStartsLateIsTimedFromWhenItsAudioFlows) {
    test::PulseDaemon daemon({{"room", 48000, 2}});
    // A fresh null sink plays nothing for its first two seconds; the stream's first timing then predates the flow.
    PulseConnection(AudioDevices::kClientName).loadModule("module-null-sink", "sink_name=late rate=48000 channels=2");
    test::BufferRecorder recorder;
    MicCapture capture;
    capture.start("late.monitor", recorder.handler());
    ASSERT_TRUE(recorder.waitFor(1, test::hangBound(5s)));
    std::this_thread::sleep_for(300ms);
    expectTonePlacedWhereItPlayed(daemon, "late", recorder, capture);
}

TEST(MicCapture, DefaultInputAtItsOwnRate) {
    test::PulseDaemon daemon({{"room"}});
    daemon.addNullSource("mic", 16000, 1);
    daemon.setDefaultSource("mic");
    test::BufferRecorder recorder;
    MicCapture capture;
    capture.start("", recorder.handler());
    EXPECT_EQ(capture.captureFormat(), sonoscribe::AudioFormat::float32(16000, 1));
    EXPECT_EQ(capture.deviceName(), "Microphone");
    ASSERT_TRUE(recorder.waitFor(2, test::hangBound(3s)));
    capture.stop();
    for (const auto& captured : recorder.take()) {
        EXPECT_EQ(captured.buffer.frameLength(), 4096u);
        EXPECT_EQ(test::rms(captured.buffer, 0), 0.0);
    }
}

TEST(MicCapture, StartStopRepeatedlyAndStopIsFinal) {
    test::PulseDaemon daemon({{"room", 48000, 1}});
    MicCapture capture;
    for (int round = 0; round < 3; ++round) {
        test::BufferRecorder recorder;
        test::BufferRecorder ignored;
        capture.start("room.monitor", recorder.handler());
        capture.start("room.monitor", ignored.handler());  // already running: keeps the first callback
        EXPECT_TRUE(capture.isRunning());
        if (round == 0) {
            ASSERT_TRUE(recorder.waitFor(1, test::hangBound(3s)));
        }
        capture.stop();
        capture.stop();
        EXPECT_FALSE(capture.isRunning());
        const std::size_t delivered = recorder.count();
        if (round == 0) {
            std::this_thread::sleep_for(150ms);
        }
        EXPECT_EQ(recorder.count(), delivered);
        EXPECT_EQ(ignored.count(), 0u);
    }
    EXPECT_EQ(capture.captureFormat(), sonoscribe::AudioFormat::float32(48000, 1));
}

TEST(MicCapture, MissingDeviceIsGone) {
    test::PulseDaemon daemon({{"room"}});
    MicCapture capture;
    const CaptureError error = startError(capture, "no-such-mic");
    EXPECT_EQ(error.kind(), CaptureError::Kind::deviceGone);
    EXPECT_STREQ(error.what(), "no input device with uid no-such-mic");
    EXPECT_FALSE(capture.isRunning());
}

TEST(MicCapture, WithoutDefaultInputTheFormatIsUnavailable) {
    test::PulseDaemon daemon(std::vector<test::NullSink>{});
    MicCapture capture;
    const CaptureError error = startError(capture, "");
    EXPECT_EQ(error.kind(), CaptureError::Kind::tapFailed);
    EXPECT_STREQ(error.what(), "mic input format unavailable (rate 0.0, ch 0)");
}

TEST(MicCapture, WithoutServerStartFails) {
    test::MissingPulseServer server;
    MicCapture capture;
    const CaptureError error = startError(capture, "");
    EXPECT_EQ(error.kind(), CaptureError::Kind::tapFailed);
    EXPECT_EQ(std::string(error.what()).rfind("pa_context_connect failed: ", 0), 0u) << error.what();
}

TEST(MicCapture, RefusalByTheServerIsDeniedPermission) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    // libpulse refuses to work in a forked copy of a process that used it: the child runs afresh, with a
    // daemon of its own that it stops before it exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::PulseDaemon daemon({{"room"}});
    EXPECT_EXIT(
        {
            if (!test::becomeUnknownUser()) {
                std::_Exit(3);
            }
            MicCapture capture;
            const CaptureError error = startError(capture, "");
            const bool denied = error.kind() == CaptureError::Kind::tccDeniedMic &&
                                std::string(error.what()) == "microphone permission denied";
            const bool restored = test::becomeRootAgain();
            daemon.stop();
            std::_Exit(denied && restored ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tallowin
