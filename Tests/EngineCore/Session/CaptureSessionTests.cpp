/*
 * End-to-end tests of a capture session. The session runs against a test sound server with two
 * sources, a scripted ASR engine and a recorder that collects every emitted message. The tests
 * start and stop sessions while tones play. They check model progress, ten-per-second level
 * meters, one transcript segment per tone and the Opus files each channel leaves. They also check
 * that failed starts clean up after themselves, that a failed model preparation does not stop
 * recording, and how environment switches decide on a raw microphone file. A last test pins the
 * static buffer level computation against edge-case buffers.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Session/CaptureSession.hpp"
#include "Platform/Time/HostTime.hpp"
#include "Support/AudioFiles.hpp"
#include "Support/MessageRecorder.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Says "hello" for every window; its preparation is scripted.
class ScriptedEngine final : public AsrEngine {
public:
    // Reports two progress steps by default; a test replaces it to make preparation throw.
    std::function<void(const AsrProgress&)> preparation = [](const AsrProgress& progress) {
        progress(0.5, "downloading");
        progress(1.0, "compiling");
    };

    std::string id() const override { return "parakeet-tdt-v3"; }
    bool isReady() const override { return ready_; }
    // Becomes ready only if preparation returns, so a throwing preparation leaves the engine
    // unready.
    void prepare(const AsrProgress& progress, std::stop_token) override {
        preparation(progress);
        ready_ = true;
    }
    std::shared_ptr<AsrContext> makeContext() override { return std::make_shared<StatelessAsrContext>(); }
    // Counts calls and samples, so a test can assert that no window was transcribed.
    AsrResult transcribe(std::span<const float> window, int, AsrContext&) override {
        windows_.fetch_add(1);
        samples_.fetch_add(static_cast<std::int64_t>(window.size()));
        return {"hello", 0.9, {}};
    }
    std::int64_t windows() const { return windows_; }

private:
    std::atomic<bool> ready_{false};
    std::atomic<std::int64_t> windows_{0};
    std::atomic<std::int64_t> samples_{0};
};

// "speakers" is the default output (system audio, "them"); "room" is what the microphone hears.
struct SessionRig {
    // Two sources with different formats, so each channel's reported source rate (48000 for them,
    // 44100 for me) shows which source fed it.
    test::PulseDaemon daemon{{{"speakers", 48000, 2}, {"room", 44100, 1}}};
    test::TemporaryDirectory dir;
    test::MessageRecorder messages;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();

    std::unique_ptr<CaptureSession> session(const std::string& micUid = "room.monitor",
                                            const std::string& themSource = "system") {
        return std::make_unique<CaptureSession>("s1", dir.path(), micUid, themSource, engine, messages.emitter());
    }
    // 300 Hz and 500 Hz tones at amplitude 0.3, so both channels' loudest level should be about 20
    // * log10(0.3 / √2) ≈ -13.5 dBFS.
    void playThem(double seconds) { daemon.play("speakers", test::sineTone(300, 0.3, seconds, 48000, 2), 48000, 2); }
    void playMe(double seconds) { daemon.play("room", test::sineTone(500, 0.3, seconds, 44100, 1), 44100, 1); }
};

double secondsBetween(std::int64_t fromEpochMs, std::int64_t toEpochMs) {
    return static_cast<double>(toEpochMs - fromEpochMs) / 1000.0;
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    // Sorted, so comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CaptureSession, RecordsTranscribesAndMetersBothChannels) {
    SessionRig rig;
    const std::int64_t built = wallClockEpochMs();
    auto session = rig.session();
    session->start();
    const std::int64_t started = wallClockEpochMs();
    // The clock starts when the session is built (rounded to the millisecond, where the reads around it truncate).
    EXPECT_GE(session->t0EpochMs(), built);
    // Plus one because t0 is rounded to the millisecond while wallClockEpochMs reads may truncate.
    EXPECT_LE(session->t0EpochMs(), started + 1);

    std::this_thread::sleep_for(200ms);
    // Session time at which both tones start, the lower reference for the segments.
    const double themAt = secondsBetween(session->t0EpochMs(), wallClockEpochMs());
    rig.playThem(0.8);
    rig.playMe(0.8);
    std::this_thread::sleep_for(300ms);
    const std::int64_t stopping = wallClockEpochMs();
    const CaptureSession::StopResult result = session->stop();
    const std::int64_t stopped = wallClockEpochMs();
    // When the session stopped, in its own time, lies between these.
    const double stopAfter = secondsBetween(session->t0EpochMs(), stopping);
    const double stopBefore = secondsBetween(session->t0EpochMs(), stopped);

    const auto progress = rig.messages.all<engine::ModelProgress>();
    ASSERT_EQ(progress.size(), 2u);
    // Progress 0.5 from preparation arrives as 50 percent in the downloading stage, and 1.0 as 100
    // in compiling.
    EXPECT_EQ(progress[0], (engine::ModelProgress{50, ModelProgressStage::downloading}));
    EXPECT_EQ(progress[1], (engine::ModelProgress{100, ModelProgressStage::compiling}));

    // Ten levels a second from the end of the start to the stop (a loaded machine may run late, never ahead); each
    // channel loud while its tone played and -120 when stale.
    const auto levels = rig.messages.all<engine::Levels>();
    // At most 10 per second from construction to the end of stop plus 2; at least 60 % of 10 per
    // second over the time actually recording.
    EXPECT_LE(static_cast<double>(levels.size()), secondsBetween(built, stopped) * 10 + 2);
    EXPECT_GE(static_cast<double>(levels.size()), secondsBetween(started, stopping) * 10 * 0.6);
    double loudestMe = -120, loudestThem = -120;
    for (const auto& level : levels) {
        EXPECT_EQ(level.sessionId, "s1");
        loudestMe = std::max(loudestMe, level.meDb);
        loudestThem = std::max(loudestThem, level.themDb);
    }
    EXPECT_NEAR(loudestThem, 20 * std::log10(0.3 / std::sqrt(2.0)), 2);
    EXPECT_NEAR(loudestMe, 20 * std::log10(0.3 / std::sqrt(2.0)), 2);
    // The first level comes before any tone reaches the microphone source, so it reads the floor
    // of -120.
    EXPECT_EQ(levels.front().meDb, -120);

    // One segment per tone, on its channel, where it was played, numbered in order.
    const auto transcripts = rig.messages.all<engine::Transcript>();
    ASSERT_EQ(transcripts.size(), 2u);
    std::map<Channel, Segment> byChannel;
    for (std::size_t i = 0; i < transcripts.size(); ++i) {
        EXPECT_EQ(transcripts[i].sessionId, "s1");
        // idx counts across both channels in emission order, not per channel.
        EXPECT_EQ(transcripts[i].segment.idx, static_cast<std::int64_t>(i));
        EXPECT_EQ(transcripts[i].segment.text, "hello");
        EXPECT_EQ(transcripts[i].segment.engine, "parakeet-tdt-v3");
        byChannel[transcripts[i].segment.channel] = transcripts[i].segment;
    }
    ASSERT_EQ(byChannel.size(), 2u);
    // The test sound server's null sinks deliver their monitors late by a varying amount, so only the order
    // and the spans are checked: each a 0.8 s tone with at most the guards around it, inside the session.
    const Segment& them = byChannel[Channel::them];
    const Segment& me = byChannel[Channel::me];
    for (const Segment* segment : {&them, &me}) {
        EXPECT_GE(segment->t0, themAt - 0.4);
        EXPECT_LE(segment->t1, stopBefore + 0.1);
        EXPECT_GE(segment->t1 - segment->t0, 0.7);
        EXPECT_LE(segment->t1 - segment->t0, 1.9);
    }
    // The them tone was sent to the server before the me tone.
    EXPECT_LT(them.t0, me.t0);
    ASSERT_EQ(result.audio.size(), 2u);
    // Audio files come back me first, then them.
    EXPECT_EQ(result.audio[0].channel, Channel::me);
    EXPECT_EQ(result.audio[1].channel, Channel::them);
    for (const AudioFileInfo& file : result.audio) {
        EXPECT_EQ(file.codec, "opus");
        EXPECT_EQ(file.container, "caf");
        EXPECT_TRUE(fs::exists(file.path)) << file.path;
        EXPECT_GE(file.durationS, stopAfter - 0.5);
        EXPECT_LE(file.durationS, stopBefore + 0.5);
    }
    EXPECT_EQ(result.audio[0].sourceSampleRate, 44100);
    EXPECT_EQ(result.audio[1].sourceSampleRate, 48000);
    EXPECT_EQ(result.stats, (SessionStats{2, 0}));
    // Only the two Opus files remain; part files and WAVs are gone.
    EXPECT_EQ(filesIn(rig.dir.path()), (std::vector<fs::path>{"audio-me.caf", "audio-them.caf"}));

    // Stopped: nothing more is sent, and a second stop touches nothing.
    const std::size_t sent = rig.messages.messages().size();
    // A second stop returns no audio and zero stats; the 250 ms wait shows no meter or other
    // message follows.
    const CaptureSession::StopResult again = session->stop();
    EXPECT_TRUE(again.audio.empty());
    EXPECT_EQ(again.stats, (SessionStats{0, 0}));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(rig.messages.messages().size(), sent);
}

TEST(CaptureSession, EchoSwitchesAndTheRawMicrophoneFile) {
    struct Case {
        const char* echo;
        const char* keepRaw;
        bool rawFile;
    };
    // The table pins the switches: only echo "false" with keep-raw "1" leaves audio-me-raw.caf;
    // echo "0" with "1", and unset with "true", do not.
    for (const Case& c : {Case{"0", "1", false}, Case{"false", "1", true}, Case{nullptr, "true", false}}) {
        SCOPED_TRACE(c.echo ? c.echo : "unset");
        test::ScopedEnvironment echo("TALLOWIN_ECHO_SUPPRESS", c.echo);
        test::ScopedEnvironment raw("TALLOWIN_KEEP_RAW_ME", c.keepRaw);
        SessionRig rig;
        auto session = rig.session();
        session->start();
        rig.playMe(0.3);
        const auto result = session->stop();
        ASSERT_EQ(result.audio.size(), 2u);
        EXPECT_EQ(fs::exists(rig.dir.path() / "audio-me-raw.caf"), c.rawFile);
        // With any switch setting, the me file still records the 0.3 s tone.
        EXPECT_GT(result.audio[0].durationS, 0.2);
    }
}

TEST(CaptureSession, FailedStartsLeaveNothingRunningOrWritten) {
    SessionRig rig;
    const auto startError = [&](CaptureSession& session) -> std::optional<CaptureError> {
        try {
            session.start();
        } catch (const CaptureError& error) {
            return error;
        }
        return std::nullopt;
    };

    auto missing = std::make_unique<CaptureSession>("s", rig.dir.path() / "nope", "room.monitor", "system",
                                                    rig.engine, rig.messages.emitter());
    auto error = startError(*missing);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CaptureError::Kind::internalError);
    EXPECT_EQ(std::string(error->what()), "session dir does not exist: " + (rig.dir.path() / "nope").string());

    auto badMic = rig.session("no-such-source");
    ASSERT_TRUE(startError(*badMic));

    auto badThem = rig.session("room.monitor", "no-such-source");
    ASSERT_TRUE(startError(*badThem));

    // The "them" file cannot be created: the "me" files already opened are removed again.
    fs::create_directory(rig.dir.path() / "audio-them.part.wav");
    auto blocked = rig.session();
    error = startError(*blocked);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CaptureError::Kind::internalError);
    EXPECT_EQ(std::string(error->what()).rfind("could not create audio files: ", 0), 0u) << error->what();
    EXPECT_EQ(filesIn(rig.dir.path()), (std::vector<fs::path>{"audio-them.part.wav"}));

    // The wait would expose a level or other message sent by anything left running from the failed
    // starts.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(rig.messages.messages().empty());
}

TEST(CaptureSession, FailedPreparationIsReportedOnceAndRecordingGoesOn) {
    SessionRig rig;
    // A throwing preparation becomes exactly one modelDownloadFailed error for the session, while
    // audio keeps recording and no window is transcribed.
    rig.engine->preparation = [](const AsrProgress&) { throw std::runtime_error("hub unreachable"); };
    auto session = rig.session();
    session->start();
    rig.playThem(0.5);
    // Waits for five level messages, bounded so a hang fails instead of blocking.
    ASSERT_TRUE(rig.messages.waitFor<engine::Levels>(5, test::hangBound(2s)));
    const auto result = session->stop();

    const auto errors = rig.messages.all<engine::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (engine::Error{ErrorCode::modelDownloadFailed,
                                        "model download/compile failed: hub unreachable", false, "s1"}));
    EXPECT_GT(result.audio[1].durationS, 0.4);
    EXPECT_EQ(rig.engine->windows(), 0);
}

// bufferRmsDbfs gives -120 for an empty buffer, silence, integer samples, any non-finite sample
// and levels below the floor (1e-9 would be about -180 dB), and 0 dB for full scale.
TEST(CaptureSession, BufferLevel) {
    using sonoscribe::AudioFormat;
    using sonoscribe::PCMBuffer;
    const auto filled = [](const AudioFormat& format, std::uint32_t frames, std::vector<float> perChannel) {
        PCMBuffer buffer(format, frames);
        buffer.setFrameLength(frames);
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                buffer.floatChannelData(c)[i * buffer.stride()] = perChannel[c];
            }
        }
        return buffer;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(CaptureSession::bufferRmsDbfs(PCMBuffer(AudioFormat::float32(48000, 1), 16)), -120);
    EXPECT_EQ(CaptureSession::bufferRmsDbfs(filled(AudioFormat::float32(48000, 1), 16, {0})), -120);
    PCMBuffer integers(AudioFormat::int16(48000, 1), 16);
    integers.setFrameLength(16);
    EXPECT_EQ(CaptureSession::bufferRmsDbfs(integers), -120);
    // One NaN channel makes the whole buffer read -120, even though the other channel holds 0.5.
    EXPECT_EQ(CaptureSession::bufferRmsDbfs(filled(AudioFormat::float32(48000, 2), 16, {nan, 0.5})), -120);
    EXPECT_EQ(CaptureSession::bufferRmsDbfs(filled(AudioFormat::float32(48000, 1), 16, {inf})), -120);
    EXPECT_EQ(CaptureSession::bufferRmsDbfs(filled(AudioFormat::float32(48000, 1), 16, {1e-9f})), -120);
    EXPECT_NEAR(CaptureSession::bufferRmsDbfs(filled(AudioFormat::float32(48000, 1), 16, {1})), 0, 1e-9);
    // Planar: the mean of the channels' mean squares; interleaved: the mean over every sample. Both 0.5.
    for (bool interleaved : {false, true}) {
        EXPECT_NEAR(CaptureSession::bufferRmsDbfs(filled(AudioFormat::float32(48000, 2, interleaved), 16, {1, 0})),
                    10 * std::log10(0.5), 1e-9);
    }
}

}  // namespace
}  // namespace tallowin
