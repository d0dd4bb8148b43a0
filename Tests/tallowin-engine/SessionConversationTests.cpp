#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Time/HostTime.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/AudioFiles.hpp"
#include "Support/EngineProcess.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Publishes a Parakeet v3 repository of tiny bundles whose recogniser hears "hello world" in any window.
void publishParakeet(test::FakeModelHub& hub, const fs::path& staging) {
    const std::string repo = sonoscribe::Repo(sonoscribe::Repo::parakeetV3).remotePath();
    sonoscribe::test::writeFrameCodedBundles(staging);
    sonoscribe::test::writeFixedScriptPreprocessor(staging, {{0, 5, 1, 0.9f}, {1, 6, 1, 0.8f}});
    for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                               "JointDecisionv3.mlmodelc"}) {
        hub.addFolder(repo, bundle, staging / bundle);
    }
    hub.addFile(repo, "parakeet_vocab.json", R"({"5": "▁hello", "6": "▁world"})");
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
    std::optional<Json> await(const std::string& type, std::chrono::milliseconds timeout = 10s) {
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
    Json startRequest() const {
        return {{"type", "start_session"},    {"id", "2"},          {"session_id", "s-1"},
                {"dir", sessionDir.path()},   {"mic_device_uid", "room.monitor"},
                {"engine", "parakeet-tdt-v3"}, {"language", "auto"}, {"them_source", "system"}};
    }
    void play(const std::string& sink, unsigned channels, double seconds) {
        daemon.play(sink, test::sineTone(sink == "room" ? 500 : 300, 0.3, seconds, 48000, channels), 48000,
                    channels);
    }
};

double ffprobeDuration(const std::string& path, std::string& codec) {
    codec = test::commandOutput("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of "
                                "default=noprint_wrappers=1:nokey=1 '" + path + "'");
    while (!codec.empty() && std::isspace(static_cast<unsigned char>(codec.back()))) {
        codec.pop_back();
    }
    return std::stod(test::commandOutput("ffprobe -v error -show_entries format=duration -of "
                                         "default=noprint_wrappers=1:nokey=1 '" + path + "'"));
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
    EXPECT_EQ((*started)["id"], "2");
    EXPECT_EQ((*started)["session_id"], "s-1");
    const std::int64_t t0 = (*started)["t0_epoch_ms"];
    EXPECT_GE(t0, before - 50);
    EXPECT_LE(t0, wallClockEpochMs());

    rig.play("speakers", 2, 0.8);
    rig.play("room", 1, 0.8);
    std::this_thread::sleep_for(1500ms);  // the 0.7 s of silence that ends each utterance, and then some
    const double stoppedAt = static_cast<double>(wallClockEpochMs() - t0) / 1000.0;
    rig.send({{"type", "stop_session"}, {"id", "3"}});
    const auto stopped = rig.await("session_stopped", 30s);
    ASSERT_TRUE(stopped);

    // The session prepared its models: progress up to 100 %, the last of it compiling.
    const auto progress = rig.all("model_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["pct"], 100.0);
    EXPECT_EQ(progress.back()["stage"], "compiling");

    const auto levels = rig.all("levels");
    EXPECT_NEAR(static_cast<double>(levels.size()), stoppedAt * 10, 6);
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
    // The test server delivers its monitors late by a varying amount: check order and spans, not instants.
    EXPECT_LT(byChannel["them"]["t0"].get<double>(), byChannel["me"]["t0"].get<double>());
    for (const auto& [channel, segment] : byChannel) {
        EXPECT_GE(segment["t0"].get<double>(), 0) << channel;
        EXPECT_LE(segment["t1"].get<double>(), stoppedAt + 0.5) << channel;
    }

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
        std::string codec;
        const double duration = ffprobeDuration(file["path"], codec);
        EXPECT_EQ(codec, "opus") << file;
        EXPECT_NEAR(duration, file["duration_s"].get<double>(), 0.1) << file;
        EXPECT_NEAR(duration, stoppedAt, 0.5) << file;
    }

    // The models are cached now: a new hello says so.
    rig.send({{"type", "hello"}, {"id", "4"}});
    const auto again = rig.await("hello_ack");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["models_ready"], true);

    rig.engine->closeInput();
    const auto status = rig.engine->waitForExit(10s);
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
        const auto stopped = rig.await("session_stopped", 30s);
        ASSERT_TRUE(stopped);
        EXPECT_EQ((*stopped)["id"], "");
        EXPECT_EQ((*stopped)["session_id"], "s-1");
        EXPECT_EQ((*stopped)["audio"].size(), 2u);
        EXPECT_EQ(rig.all("error").size(), 1u);
        const auto status = rig.engine->waitForExit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (test::ExitStatus{true, 0, 0}));
    }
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
    ASSERT_TRUE(rig.engine->waitForExit(10s));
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
    const auto stopped = rig.await("session_stopped", 30s);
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

}  // namespace
}  // namespace tallowin
