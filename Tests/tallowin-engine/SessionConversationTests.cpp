#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Pulse/PulseRecordStream.hpp"
#include "Platform/Time/HostTime.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/AudioFiles.hpp"
#include "Support/EngineProcess.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/FileSystemFaults.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kVocabulary = R"({"5": "▁hello", "6": "▁world"})";

// Publishes a Parakeet v3 repository of tiny bundles whose recogniser hears "hello world" in any window.
void publishParakeet(test::FakeModelHub& hub, const fs::path& staging) {
    const std::string repo = sonoscribe::Repo(sonoscribe::Repo::parakeetV3).remotePath();
    sonoscribe::test::writeFrameCodedBundles(staging);
    sonoscribe::test::writeFixedScriptPreprocessor(staging, {{0, 5, 1, 0.9f}, {1, 6, 1, 0.8f}});
    for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                               "JointDecisionv3.mlmodelc"}) {
        hub.addFolder(repo, bundle, staging / bundle);
    }
    hub.addFile(repo, "parakeet_vocab.json", kVocabulary);
}

// The engine over a private sound server ("speakers" is the system output, "room" what the microphone hears),
// a model hub and a fresh data folder, with the host's side of the conversation.
struct Rig {
    test::PulseDaemon daemon{{{"speakers", 48000, 2}, {"room", 48000, 1}}};
    test::FakeModelHub hub;
    test::TemporaryDirectory data;
    test::TemporaryDirectory sessionDir;
    std::optional<test::EngineProcess> engine;
    std::vector<Json> received;

    void launch(const std::string& registry) {
        test::EngineProcess::Options options;
        options.environment = {{"REGISTRY_URL", registry}, {"XDG_DATA_HOME", data.path().string()}};
        engine.emplace(options);
    }
    void failListings() {
        hub.script(test::FakeModelHub::listingPath(sonoscribe::Repo(sonoscribe::Repo::parakeetV3).remotePath(), ""),
                   test::FakeModelHub::Response::withStatus(500), -1);
    }
    void send(const Json& message) { ASSERT_TRUE(engine->writeLine(message.dump())); }

    // Reads messages until one of `type` arrives; everything read is kept in `received`.
    std::optional<Json> await(const std::string& type, std::chrono::milliseconds timeout = test::hangBound(10s)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = engine->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) {
                break;
            }
            received.push_back(Json::parse(*line));
            if (received.back()["type"] == type) {
                return received.back();
            }
        }
        return std::nullopt;
    }
    std::vector<Json> all(const std::string& type) const {
        std::vector<Json> found;
        for (const Json& message : received) {
            if (message["type"] == type) {
                found.push_back(message);
            }
        }
        return found;
    }
    Json startRequest(const fs::path& dir = {}) const {
        return {{"type", "start_session"},    {"id", "2"},          {"session_id", "s-1"},
                {"dir", dir.empty() ? sessionDir.path() : dir}, {"mic_device_uid", "room.monitor"},
                {"engine", "parakeet-tdt-v3"}, {"language", "auto"}, {"them_source", "system"}};
    }
    // When a tone was played, in seconds of the session that began at t0EpochMs: its first sample was heard
    // between `from` and `drained` less its length (the sound server took the last of it at `drained`).
    struct Played {
        double from = 0;
        double drained = 0;
    };
    Played play(const std::string& sink, unsigned channels, double seconds, std::int64_t t0EpochMs = 0) {
        const auto sessionSeconds = [&] { return static_cast<double>(wallClockEpochMs() - t0EpochMs) / 1000.0; };
        Played played;
        played.from = sessionSeconds();
        daemon.play(sink, test::sineTone(sink == "room" ? 500 : 300, 0.3, seconds, 48000, channels), 48000,
                    channels);
        played.drained = sessionSeconds();
        return played;
    }
};

// Checks a segment against the tone it transcribes: it begins with its window, at most 0.3 s before the 0.1 s
// block in which the tone begins (less when the recording began later), and ends within the tone.
void expectPlacedOn(const Json& segment, const Rig::Played& played, double toneSeconds) {
    const double earliestOnset = played.from - 0.03;  // a monitor hands audio out a short period early
    const double latestOnset = played.drained - toneSeconds + 0.06;
    const double t0 = segment["t0"];
    const double t1 = segment["t1"];
    EXPECT_GE(t0, earliestOnset - 0.45) << segment;
    EXPECT_LE(t0, latestOnset) << segment;
    EXPECT_GT(t1, t0) << segment;
    EXPECT_LE(t1, latestOnset + toneSeconds) << segment;
}

// The codec of the first audio stream and the duration, as ffprobe reads the file.
std::pair<std::string, double> ffprobeCodecAndDuration(const std::string& path) {
    std::istringstream probe(test::commandOutput(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name:format=duration -of "
        "default=noprint_wrappers=1:nokey=1 '" + path + "'"));
    std::string codec;
    double duration = -1;
    probe >> codec >> duration;
    return {codec, duration};
}

// The frames of a WAV file as a reader finds them, or -1 when it cannot open it.
std::int64_t framesIn(const fs::path& path) {
    try {
        return sonoscribe::AudioFile(path).length();
    } catch (const std::exception&) {
        return -1;
    }
}

// Checks that "duration_s" is what the named file decodes to, to the sample.
void expectDurationOfItsFile(const Json& file) {
    const test::DecodedAudio decoded = test::decodeAudioFile(file["path"].get<std::string>());
    ASSERT_GT(decoded.sampleRate, 0) << file;
    EXPECT_DOUBLE_EQ(file["duration_s"].get<double>(), static_cast<double>(decoded.samples.size()) / decoded.sampleRate)
        << file;
}

// What a host sees when the files of both channels fail: one "internal" error for each channel naming it and
// its cause (whichever of `causes` a channel met first, where more than one holds), and a "session_stopped" that
// names only files that exist and hold the recording.
void expectToldOncePerChannel(const Rig& rig, const Json& stopped, const std::vector<std::string>& causes) {
    std::map<std::string, int> told;
    for (const Json& error : rig.all("error")) {
        if (error["code"] != "internal") {
            continue;
        }
        EXPECT_EQ(error["session_id"], "s-1");
        EXPECT_EQ(error["fatal"], false);
        const std::string message = error["message"];
        for (const char* channel : {"me", "them"}) {
            if (message.starts_with(std::string("audio write failed (") + channel + "): ")) {
                ++told[channel];
            }
        }
        EXPECT_TRUE(std::any_of(causes.begin(), causes.end(),
                                [&](const std::string& cause) { return message.find(cause) != std::string::npos; }))
            << message;
    }
    EXPECT_EQ(told, (std::map<std::string, int>{{"me", 1}, {"them", 1}}));
    ASSERT_EQ(stopped["audio"].size(), 2u) << stopped;
    for (const Json& file : stopped["audio"]) {
        EXPECT_TRUE(fs::exists(file["path"].get<std::string>())) << file;
        EXPECT_GT(file["duration_s"].get<double>(), 0.3) << file;
        expectDurationOfItsFile(file);
    }
}

TEST(SessionConversation, AWholeSessionOverTheWire) {
    Rig rig;
    test::TemporaryDirectory staging;
    publishParakeet(rig.hub, staging.path());
    rig.launch(rig.hub.baseURL());

    rig.send({{"type", "hello"}, {"id", "1"}});
    const auto ack = rig.await("hello_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["protocol_version"], 1);
    EXPECT_EQ((*ack)["models_ready"], false);
    EXPECT_EQ((*ack)["engine_versions"],
              (Json{{"parakeet-tdt-v3", "0.15.2"}, {"nemotron-streaming-ml", "0.15.2"},
                    {"nemotron-streaming-en", "0.15.2"}}));

    const std::int64_t before = wallClockEpochMs();
    rig.send(rig.startRequest());
    const auto started = rig.await("session_started");
    ASSERT_TRUE(started);
    const std::int64_t startedAt = wallClockEpochMs();
    EXPECT_EQ((*started)["id"], "2");
    EXPECT_EQ((*started)["session_id"], "s-1");
    const std::int64_t t0 = (*started)["t0_epoch_ms"];
    EXPECT_GE(t0, before - 50);
    EXPECT_LE(t0, startedAt);

    const Rig::Played them = rig.play("speakers", 2, 0.8, t0);
    const Rig::Played me = rig.play("room", 1, 0.8, t0);
    // Each utterance ends after 0.7 s of silence and is transcribed once the models are ready.
    ASSERT_TRUE(rig.await("transcript"));
    ASSERT_TRUE(rig.await("transcript"));
    const std::int64_t stopping = wallClockEpochMs();
    // A ping while the stop is being handled is answered at once, before the stop's own answer.
    ASSERT_TRUE(rig.engine->write(Json{{"type", "stop_session"}, {"id", "3"}}.dump() + "\n" +
                                  Json{{"type", "ping"}, {"id", "p"}}.dump() + "\n"));
    const auto stopped = rig.await("session_stopped", test::hangBound(30s));
    ASSERT_TRUE(stopped);
    const std::int64_t stoppedBy = wallClockEpochMs();
    // When the session stopped, in its own time, lies between these.
    const double stopAfter = static_cast<double>(stopping - t0) / 1000.0;
    const double stopBefore = static_cast<double>(stoppedBy - t0) / 1000.0;
    const auto pongs = rig.all("pong");
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0]["id"], "p");

    // The session prepared its models: progress up to 100 %, the last of it compiling.
    const auto progress = rig.all("model_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["pct"], 100.0);
    EXPECT_EQ(progress.back()["stage"], "compiling");

    // Ten a second while the session records, from its start to its stop; a loaded machine may tick late, never
    // early.
    const auto levels = rig.all("levels");
    EXPECT_LE(static_cast<double>(levels.size()), static_cast<double>(stoppedBy - before) / 1000.0 * 10 + 3);
    EXPECT_GE(static_cast<double>(levels.size()), static_cast<double>(stopping - startedAt) / 1000.0 * 10 * 0.6);
    double loudestMe = -120, loudestThem = -120;
    for (const Json& level : levels) {
        EXPECT_EQ(level["session_id"], "s-1");
        loudestMe = std::max(loudestMe, level["me_db"].get<double>());
        loudestThem = std::max(loudestThem, level["them_db"].get<double>());
    }
    EXPECT_GT(loudestMe, -20);
    EXPECT_GT(loudestThem, -20);

    const auto transcripts = rig.all("transcript");
    ASSERT_EQ(transcripts.size(), 2u);
    std::map<std::string, Json> byChannel;
    for (std::size_t i = 0; i < transcripts.size(); ++i) {
        const Json& segment = transcripts[i]["segment"];
        EXPECT_EQ(transcripts[i]["session_id"], "s-1");
        EXPECT_EQ(segment["idx"], i);
        EXPECT_EQ(segment["text"], "hello world");
        EXPECT_EQ(segment["final"], true);
        EXPECT_EQ(segment["engine"], "parakeet-tdt-v3");
        byChannel[segment["channel"]] = segment;
    }
    ASSERT_EQ(byChannel.size(), 2u);
    expectPlacedOn(byChannel["them"], them, 0.8);
    expectPlacedOn(byChannel["me"], me, 0.8);

    EXPECT_EQ((*stopped)["id"], "3");
    EXPECT_EQ((*stopped)["session_id"], "s-1");
    EXPECT_EQ((*stopped)["stats"], (Json{{"segments", 2}, {"dropped_windows", 0}}));
    const Json& audio = (*stopped)["audio"];
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0]["channel"], "me");
    EXPECT_EQ(audio[1]["channel"], "them");
    for (const Json& file : audio) {
        EXPECT_EQ(file["codec"], "opus");
        EXPECT_EQ(file["container"], "caf");
        const auto [codec, duration] = ffprobeCodecAndDuration(file["path"]);
        EXPECT_EQ(codec, "opus") << file;
        EXPECT_NEAR(duration, file["duration_s"].get<double>(), 0.1) << file;
        EXPECT_GE(duration, stopAfter - 0.5) << file;
        EXPECT_LE(duration, stopBefore + 0.5) << file;
        expectDurationOfItsFile(file);
    }

    // The models are cached now: a new hello says so.
    rig.send({{"type", "hello"}, {"id", "4"}});
    const auto again = rig.await("hello_ack");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["models_ready"], true);

    rig.engine->closeInput();
    const auto status = rig.engine->waitForExit(test::hangBound(10s));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (test::ExitStatus{true, 0, 0}));
}

TEST(SessionConversation, AFailingHubIsReportedOnceWhileTheSessionRecordsAndExitStopsIt) {
    for (const char* ending : {"end of input", "shutdown"}) {
        SCOPED_TRACE(ending);
        Rig rig;
        rig.failListings();
        rig.launch(rig.hub.baseURL());
        rig.send(rig.startRequest());
        ASSERT_TRUE(rig.await("session_started"));
        const auto error = rig.await("error");
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["code"], "model_download_failed");
        EXPECT_EQ((*error)["fatal"], false);
        EXPECT_EQ((*error)["session_id"], "s-1");
        EXPECT_TRUE((*error)["message"].get<std::string>().starts_with("model download/compile failed: "));

        // Still recording: levels keep coming.
        const std::size_t levelsBefore = rig.all("levels").size();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(rig.await("levels"));
        }
        EXPECT_GE(rig.all("levels").size(), levelsBefore + 5);

        if (std::string(ending) == "shutdown") {
            rig.send({{"type", "shutdown"}});
        } else {
            rig.engine->closeInput();
        }
        const auto stopped = rig.await("session_stopped", test::hangBound(30s));
        ASSERT_TRUE(stopped);
        EXPECT_EQ((*stopped)["id"], "");
        EXPECT_EQ((*stopped)["session_id"], "s-1");
        ASSERT_EQ((*stopped)["audio"].size(), 2u);
        for (const Json& file : (*stopped)["audio"]) {
            EXPECT_GT(file["duration_s"].get<double>(), 0.4) << file;  // recorded all along
        }
        EXPECT_EQ(rig.all("error").size(), 1u);
        const auto status = rig.engine->waitForExit(test::hangBound(10s));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (test::ExitStatus{true, 0, 0}));
    }
}

TEST(SessionConversation, APreparationAskedForBeforeTheSessionServesIt) {
    Rig rig;
    test::TemporaryDirectory staging;
    publishParakeet(rig.hub, staging.path());
    // A file held back keeps the preparation running while the session starts and records.
    const std::string repo = sonoscribe::Repo(sonoscribe::Repo::parakeetV3).remotePath();
    const std::string vocabulary = test::FakeModelHub::filePath(repo, "parakeet_vocab.json");
    std::promise<void> recorded;
    test::FakeModelHub::Response held = test::FakeModelHub::Response::json(kVocabulary);
    held.heldUntil = recorded.get_future().share();
    rig.hub.script(vocabulary, held);
    rig.launch(rig.hub.baseURL());

    rig.send({{"type", "prepare_models"}, {"id", "p"}});
    rig.send(rig.startRequest());
    const auto started = rig.await("session_started");
    ASSERT_TRUE(started);
    ASSERT_TRUE(rig.all("models_ready").empty());
    rig.play("speakers", 2, 0.8);
    recorded.set_value();

    // The audio held while the models loaded is transcribed once they are ready, without waiting for the stop.
    const auto ready = rig.await("models_ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["id"], "p");
    ASSERT_TRUE(rig.await("transcript"));
    rig.send({{"type", "stop_session"}, {"id", "3"}});
    const auto stopped = rig.await("session_stopped", test::hangBound(30s));
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["stats"], (Json{{"segments", 1}, {"dropped_windows", 0}}));

    // One download served both: the request's progress, up to 100 % before its "models_ready".
    EXPECT_EQ(rig.hub.requestCount(vocabulary), 1u);
    std::vector<std::string> order;
    for (const Json& message : rig.received) {
        if (message["type"] == "model_progress" || message["type"] == "models_ready") {
            order.push_back(message["type"]);
        }
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order.back(), "models_ready");
    EXPECT_EQ(std::count(order.begin(), order.end(), "models_ready"), 1);
    EXPECT_EQ(rig.all("model_progress").back()["pct"], 100.0);
    EXPECT_TRUE(rig.all("error").empty());
}

TEST(SessionConversation, RequestsThatFailAreAnsweredWithOneErrorEach) {
    Rig rig;
    rig.launch(rig.hub.baseURL());
    const std::string file = (rig.sessionDir.path() / "plain").string();
    std::ofstream(file) << "x";
    Json unknownEngine = rig.startRequest();
    unknownEngine["engine"] = "whisper";
    unknownEngine["dir"] = "/nonexistent";
    Json regularFile = rig.startRequest();
    regularFile["dir"] = file;
    rig.send(unknownEngine);
    rig.send(regularFile);
    rig.send({{"type", "stop_session"}, {"id", "9"}});
    rig.engine->closeInput();
    ASSERT_TRUE(rig.engine->waitForExit(test::hangBound(10s)));
    while (rig.await("none", 100ms)) {
    }
    EXPECT_EQ(rig.received,
              (std::vector<Json>{
                  {{"type", "error"}, {"v", 1}, {"code", "bad_request"}, {"message", "unknown engine id: whisper"},
                   {"fatal", false}, {"session_id", "s-1"}},
                  {{"type", "error"}, {"v", 1}, {"code", "bad_request"},
                   {"message", "session dir does not exist or is not a directory: " + file}, {"fatal", false},
                   {"session_id", "s-1"}},
                  {{"type", "error"}, {"v", 1}, {"code", "no_active_session"},
                   {"message", "no active session to stop"}, {"fatal", false}},
              }));
}

TEST(SessionConversation, ASecondStartIsRefusedWhileTheFirstRecords) {
    Rig rig;
    rig.failListings();
    rig.launch(rig.hub.baseURL());
    rig.send(rig.startRequest());
    ASSERT_TRUE(rig.await("session_started"));
    Json second = rig.startRequest();
    second["session_id"] = "s-2";
    rig.send(second);
    ASSERT_TRUE(rig.await("error"));  // the refusal (or the failed preparation)
    ASSERT_TRUE(rig.await("error"));
    rig.send({{"type", "stop_session"}, {"id", "5"}});
    const auto stopped = rig.await("session_stopped", test::hangBound(30s));
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["session_id"], "s-1");
    bool refused = false;
    for (const Json& error : rig.all("error")) {
        if (error["code"] == "session_already_active") {
            refused = true;
            EXPECT_EQ(error["session_id"], "s-2");
            EXPECT_EQ(error["message"], "a session is already active");
        }
    }
    EXPECT_TRUE(refused);
}

TEST(SessionConversation, AFileListedWithASizeThatIsNotAByteCountFailsPreparationNamingIt) {
    Rig rig;
    test::TemporaryDirectory staging;
    publishParakeet(rig.hub, staging.path());
    rig.hub.setListedSize(sonoscribe::Repo(sonoscribe::Repo::parakeetV3).remotePath(), "parakeet_vocab.json",
                          std::string("1e30"));
    rig.launch(rig.hub.baseURL());
    rig.send({{"type", "prepare_models"}, {"id", "p"}});
    const auto error = rig.await("error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], "model_download_failed");
    EXPECT_NE((*error)["message"].get<std::string>().find(
                  "Failed to download parakeet_vocab.json: the listing gives its size as 1e30"),
              std::string::npos)
        << *error;
    EXPECT_EQ(rig.hub.fileRequestCount(), 0u);
    EXPECT_TRUE(rig.all("models_ready").empty());
}

TEST(SessionConversation, PrepareModelsAndDevices) {
    Rig rig;
    test::TemporaryDirectory staging;
    publishParakeet(rig.hub, staging.path());
    rig.launch(rig.hub.baseURL());

    // An id outside the table prepares the Parakeet engine.
    rig.send({{"type", "prepare_models"}, {"id", "p"}, {"engine", "whisper"}});
    const auto ready = rig.await("models_ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["id"], "p");
    const auto progress = rig.all("model_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()["stage"], "downloading");
    EXPECT_EQ(progress.back()["pct"], 100.0);

    // Models on disk: the next engine's "hello" says so and preloads them from the cache, sending nothing more;
    // a "prepare_models" then finds them loaded.
    rig.engine->closeInput();
    ASSERT_TRUE(rig.engine->waitForExit(test::hangBound(10s)));
    rig.hub.clearRequests();
    rig.received.clear();
    rig.launch(rig.hub.baseURL());
    rig.send({{"type", "hello"}, {"id", "h"}});
    const auto ack = rig.await("hello_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["models_ready"], true);
    EXPECT_TRUE(rig.engine->waitForErrorLine("ASR models preloaded", test::hangBound(10s)));
    rig.send({{"type", "prepare_models"}, {"id", "q"}});
    ASSERT_TRUE(rig.await("models_ready"));
    EXPECT_EQ(rig.received.size(), 2u);  // "hello_ack" and "models_ready" only
    EXPECT_TRUE(rig.hub.requests().empty());

    rig.send({{"type", "list_devices"}, {"id", "d"}});
    const auto devices = rig.await("devices");
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["id"], "d");
    EXPECT_EQ((*devices)["output"]["name"], "Null Output");
    EXPECT_TRUE((*devices)["items"].is_array());

    // Without a sound server the listing fails: an empty reply, then one error.
    rig.daemon.stop();
    rig.send({{"type", "list_devices"}, {"id", "e"}});
    const auto empty = rig.await("devices");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Json{{"type", "devices"}, {"v", 1}, {"id", "e"}, {"items", Json::array()}}));
    const auto error = rig.await("error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], "internal");
    EXPECT_TRUE((*error)["message"].get<std::string>().starts_with("device enumeration failed: "));
    EXPECT_FALSE(error->contains("session_id"));
}

TEST(SessionConversation, AKilledEngineLosesOnlyItsLastMomentsAndTheNextSessionKeepsItsFiles) {
    Rig rig;
    rig.failListings();
    const fs::path dir = rig.sessionDir.path();
    constexpr int kRate = 48000;
    // Audio a crash may take: what the header does not count yet, and the buffer being written.
    constexpr std::uint64_t kMayLoseBytes = (kRate / 4 + PulseRecordStream::kBlockFrames) * 2;
    // How far the microphone's counted audio may lag the far end's: what waits for its echo suppression (0.4 s,
    // then up to the next 0.1 s tick, and the block it arrived in), its header's quarter second, and a quarter
    // second either file may have begun behind the session's time.
    constexpr double kMicMayLagSeconds =
        0.4 + 0.1 + static_cast<double>(PulseRecordStream::kBlockFrames) / kRate + 0.25 + 0.25;
    std::map<std::string, std::string> kept;  // name the next session gives a crashed part file → its bytes
    const int killAfterLevels[] = {2, 9, 16};
    for (std::size_t k = 0; k <= std::size(killAfterLevels); ++k) {
        SCOPED_TRACE("session " + std::to_string(k + 1));
        rig.received.clear();
        rig.launch(rig.hub.baseURL());
        rig.send(rig.startRequest());
        ASSERT_TRUE(rig.await("session_started"));
        // Every crash before is still there, byte for byte, beside the new recording.
        for (const auto& [name, bytes] : kept) {
            EXPECT_EQ(test::readFile(dir / name), bytes) << name;
        }
        if (k == std::size(killAfterLevels)) {
            break;
        }
        if (k > 0) {
            rig.play("speakers", 2, 0.3);
        }
        while (rig.all("levels").size() < static_cast<std::size_t>(killAfterLevels[k])) {
            ASSERT_TRUE(rig.await("levels"));
        }
        ASSERT_TRUE(rig.engine->sendSignal(SIGKILL));
        ASSERT_EQ(rig.engine->waitForExit(test::hangBound(10s)), (test::ExitStatus{false, -1, SIGKILL}));

        for (const std::string channel : {"me", "them"}) {
            const fs::path part = dir / ("audio-" + channel + ".part.wav");
            const test::WavHeader header = test::readWavHeader(part);
            EXPECT_EQ(header.form, "RIFF") << channel;
            EXPECT_EQ(header.formatTag, 1) << channel;
            EXPECT_EQ(header.sampleRate, kRate) << channel;
            EXPECT_LE(header.countedBytes, header.bytesOnDisk) << channel;
            EXPECT_LE(header.bytesOnDisk - header.countedBytes, kMayLoseBytes) << channel;
            EXPECT_EQ(framesIn(part), static_cast<std::int64_t>(header.countedBytes / 2)) << channel;
            kept["audio-" + channel + ".recovered-" + std::to_string(k + 1) + ".wav"] = test::readFile(part);
        }
        const auto countedSeconds = [&](const char* channel) {
            return static_cast<double>(test::readWavHeader(dir / ("audio-" + std::string(channel) + ".part.wav"))
                                           .countedBytes / 2) / kRate;
        };
        EXPECT_GE(countedSeconds("me"), countedSeconds("them") - kMicMayLagSeconds);
    }
    // The last session ends as usual, with fresh files of its own (once its models have failed, so that the
    // stop does not wait for them).
    while (rig.all("error").empty() || rig.all("levels").size() < 5) {
        ASSERT_TRUE(rig.await(rig.all("error").empty() ? "error" : "levels"));
    }
    rig.send({{"type", "stop_session"}, {"id", "3"}});
    const auto stopped = rig.await("session_stopped", test::hangBound(30s));
    ASSERT_TRUE(stopped);
    ASSERT_EQ((*stopped)["audio"].size(), 2u);
    for (const Json& file : (*stopped)["audio"]) {
        EXPECT_EQ(file["codec"], "opus") << file;
        EXPECT_GT(file["duration_s"].get<double>(), 0.3) << file;
        EXPECT_TRUE(fs::exists(file["path"].get<std::string>())) << file;
    }
    EXPECT_FALSE(fs::exists(dir / "audio-me.part.wav"));
    for (const auto& [name, bytes] : kept) {
        EXPECT_EQ(test::readFile(dir / name), bytes) << name;
    }
    // The tone played before the last kill is in what that crash kept.
    const auto crashed = test::readMonoFile(dir / "audio-them.recovered-3.wav");
    float peak = 0;
    for (float sample : crashed.samples) {
        peak = std::max(peak, std::abs(sample));
    }
    EXPECT_NEAR(peak, 0.3, 0.05);
}

TEST(SessionConversation, AFullDiskIsToldOncePerChannelWhileRecordingAndTranscriptionGoOn) {
    if (!test::usePrivateMounts()) {
        GTEST_SKIP() << "mounting a small file system needs CAP_SYS_ADMIN";
    }
    Rig rig;
    test::TemporaryDirectory staging;
    publishParakeet(rig.hub, staging.path());
    test::SmallFileSystem disk(4 * 1024 * 1024);
    rig.launch(rig.hub.baseURL());
    rig.send(rig.startRequest(disk.path()));
    ASSERT_TRUE(rig.await("session_started"));
    // The disk fills once both channels have recorded half a second, however late either channel's audio began.
    const auto recordedSeconds = [&](const std::string& channel) {
        std::error_code missing;
        const std::uintmax_t bytes = fs::file_size(disk.path() / ("audio-" + channel + ".part.wav"), missing);
        return missing ? 0.0 : static_cast<double>(bytes) / (48000 * 2);
    };
    const auto recording = std::chrono::steady_clock::now() + test::hangBound(10s);
    while (recordedSeconds("me") < 0.5 || recordedSeconds("them") < 0.5) {
        ASSERT_LT(std::chrono::steady_clock::now(), recording)
            << "recorded: me " << recordedSeconds("me") << " s, them " << recordedSeconds("them") << " s";
        ASSERT_TRUE(rig.await("levels"));
    }
    test::writeFile(disk.path() / "filler", std::string(fs::space(disk.path()).available + 64 * 1024, 'x'));
    while (rig.all("error").size() < 2) {
        ASSERT_TRUE(rig.await("error", test::hangBound(10s)));
    }
    const std::size_t levelsBefore = rig.all("levels").size();
    rig.play("speakers", 2, 0.8);
    ASSERT_TRUE(rig.await("transcript", test::hangBound(30s)));
    EXPECT_GT(rig.all("levels").size(), levelsBefore + 5);
    rig.send({{"type", "stop_session"}, {"id", "3"}});
    const auto stopped = rig.await("session_stopped", test::hangBound(30s));
    ASSERT_TRUE(stopped);
    expectToldOncePerChannel(rig, *stopped, {"No space left on device"});
    EXPECT_EQ(rig.all("error").size(), 2u);
}

TEST(SessionConversation, AfterADiskThatFilledIsFreedAudioLiesAtItsOwnTimeAndTheFilesLastTheSession) {
    if (!test::usePrivateMounts()) {
        GTEST_SKIP() << "mounting a small file system needs CAP_SYS_ADMIN";
    }
    struct Case {
        const char* name;
        bool blockOpus;  // folders hold the Opus names until the disk is freed: the files kept come from the WAVs
        std::vector<std::string> told;  // either, where both hold: the part file or the Opus name may fail first
    };
    const Case cases[] = {
        {"the live Opus files record on", false, {"No space left on device"}},
        {"the Opus files are made from the part files", true, {"Is a directory", "No space left on device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.failListings();
        test::SmallFileSystem disk(4 * 1024 * 1024);
        if (c.blockOpus) {
            for (const char* channel : {"me", "them"}) {
                fs::create_directories(disk.path() / ("audio-" + std::string(channel) + ".caf") / "blocker");
            }
        }
        // Room for about two seconds of both part files, then the disk is full until the filler goes.
        const fs::path filler = disk.path() / "filler";
        test::writeFile(filler, std::string(fs::space(disk.path()).available - 400 * 1024, 'x'));
        rig.launch(rig.hub.baseURL());
        rig.send(rig.startRequest(disk.path()));
        const auto started = rig.await("session_started");
        ASSERT_TRUE(started);
        const std::int64_t t0 = (*started)["t0_epoch_ms"];
        const auto sessionSeconds = [t0] { return static_cast<double>(wallClockEpochMs() - t0) / 1000.0; };
        while (fs::space(disk.path()).available >= 64 * 1024) {
            ASSERT_TRUE(rig.await("levels"));
        }
        for (int i = 0; i < 15; ++i) {
            ASSERT_TRUE(rig.await("levels"));  // audio the part files cannot take
        }
        fs::remove(filler);
        if (c.blockOpus) {
            for (const char* channel : {"me", "them"}) {
                fs::remove_all(disk.path() / ("audio-" + std::string(channel) + ".caf"));
            }
        }
        constexpr double kToneSeconds = 0.5;
        const std::map<std::string, Rig::Played> played{{"them", rig.play("speakers", 2, kToneSeconds, t0)},
                                                        {"me", rig.play("room", 1, kToneSeconds, t0)}};
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(rig.await("levels"));
        }
        const double stopAfter = sessionSeconds();
        rig.send({{"type", "stop_session"}, {"id", "3"}});
        const auto stopped = rig.await("session_stopped", test::hangBound(30s));
        ASSERT_TRUE(stopped);
        const double stopBefore = sessionSeconds();

        expectToldOncePerChannel(rig, *stopped, c.told);
        for (const Json& file : (*stopped)["audio"]) {
            SCOPED_TRACE(file.dump());
            EXPECT_EQ(file["codec"], "opus");
            // Silence stands for what the full disk lost, so the file lasts the session (but for the capture block
            // in hand at the stop, and an end gap too short to pad) and the tone played after it lies where it was
            // heard.
            const double seconds = file["duration_s"];
            EXPECT_GE(seconds, stopAfter - 0.25 - static_cast<double>(PulseRecordStream::kBlockFrames) / 48000);
            EXPECT_LE(seconds, stopBefore + 0.05);
            const test::DecodedAudio decoded = test::decodeAudioFile(file["path"].get<std::string>());
            const auto onset = std::find_if(decoded.samples.begin(), decoded.samples.end(),
                                            [](float sample) { return std::abs(sample) > 0.1f; });
            ASSERT_NE(onset, decoded.samples.end());
            const double heardAt = static_cast<double>(onset - decoded.samples.begin()) / decoded.sampleRate;
            // Capture times on a loaded machine stray by a tenth or two; what the disk lost is far longer.
            const Rig::Played& tone = played.at(file["channel"]);
            EXPECT_GE(heardAt, tone.from - 0.3);
            EXPECT_LE(heardAt, tone.drained - kToneSeconds + 0.3);
        }
    }
}

TEST(SessionConversation, AFolderMadeReadOnlyIsToldOncePerChannelAndNamesThePartFiles) {
    if (!test::usePrivateMounts()) {
        GTEST_SKIP() << "mounting a read-only folder needs CAP_SYS_ADMIN";
    }
    Rig rig;
    rig.failListings();
    const fs::path dir = rig.sessionDir.path();
    rig.launch(rig.hub.baseURL());
    rig.send(rig.startRequest());
    // Read-only once both part files are open, a second before the first Opus file is made.
    const auto deadline = std::chrono::steady_clock::now() + test::hangBound(10s);
    while (!fs::exists(dir / "audio-me.part.wav") || !fs::exists(dir / "audio-them.part.wav")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    test::ReadOnlyFolder readOnly(dir);
    ASSERT_TRUE(rig.await("session_started"));
    // Both channels are told while they record, when their Opus files cannot be made.
    const auto toldChannels = [&] {
        std::size_t count = 0;
        for (const Json& error : rig.all("error")) {
            count += error["message"].get<std::string>().starts_with("audio write failed (");
        }
        return count;
    };
    while (toldChannels() < 2) {
        ASSERT_TRUE(rig.await("error", test::hangBound(10s)));
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(rig.await("levels"));
    }
    rig.send({{"type", "stop_session"}, {"id", "3"}});
    const auto stopped = rig.await("session_stopped", test::hangBound(30s));
    ASSERT_TRUE(stopped);
    expectToldOncePerChannel(rig, *stopped, {"Read-only file system"});
    for (const Json& file : (*stopped)["audio"]) {
        const std::string channel = file["channel"];
        EXPECT_EQ(file["path"], (dir / ("audio-" + channel + ".part.wav")).string());
        EXPECT_EQ(file["codec"], "pcm");
        EXPECT_EQ(file["container"], "wav");
        EXPECT_NEAR(static_cast<double>(framesIn(file["path"].get<std::string>())) / 48000,
                    file["duration_s"].get<double>(), 1e-9);
        for (const Json& error : rig.all("error")) {
            if (error["message"].get<std::string>().starts_with("audio write failed (" + channel + "): ")) {
                EXPECT_EQ(error["message"], "audio write failed (" + channel + "): could not create " +
                                                (dir / ("audio-" + channel + ".caf")).string() +
                                                ": Read-only file system");
            }
        }
    }
}

}  // namespace
}  // namespace tallowin
