// Runs the engine as a user's host does (a session over its standard input and output) on a private sound server
// and prints what a session costs:
//
//     tallowin-session-benchmark capture [--seconds N]
//         a session with sound on both channels (two 48 kHz streams: resampling, echo analysis, WAV and live
//         Opus) and no models: the engine's processor time as a share of one core;
//     tallowin-session-benchmark latency [--cache DIR] [--format float32|float16|int8] [--utterances N]
//         the full-size synthetic Parakeet set (see tallowin-asr-benchmark, written into DIR when missing) in a
//         private model folder; an utterance followed by silence, N times: the time from the end of the played
//         utterance to its "transcript" line (the engine closes an utterance after 0.7 s of silence).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchmarkSupport.hpp"
#include "Platform/Time/HostTime.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/EngineProcess.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"
#include "TransducerModels.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallowin::benchmark;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The engine over a private sound server ("speakers" is the system output, "room" what the microphone hears),
// a model hub and a fresh data folder.
struct Rig {
    tallowin::test::PulseDaemon daemon{{{"speakers", 48000, 2}, {"room", 48000, 1}}};
    tallowin::test::FakeModelHub hub;
    tallowin::test::TemporaryDirectory data;
    tallowin::test::TemporaryDirectory sessionDir;
    std::optional<tallowin::test::EngineProcess> engine;

    void launch() {
        tallowin::test::EngineProcess::Options options;
        options.environment = {{"REGISTRY_URL", hub.baseURL()}, {"XDG_DATA_HOME", data.path().string()}};
        engine.emplace(options);
    }
    void send(const Json& message) {
        if (!engine->writeLine(message.dump())) throw std::runtime_error("the engine stopped reading");
    }
    // Reads messages until one of `type` arrives.
    Json await(const std::string& type, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = engine->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            Json message = Json::parse(*line);
            if (message["type"] == type) return message;
        }
        throw std::runtime_error("no \"" + type + "\" from the engine in time");
    }
    void startSession() {
        send({{"type", "start_session"},
              {"id", "1"},
              {"session_id", "benchmark"},
              {"dir", sessionDir.path()},
              {"mic_device_uid", "room.monitor"},
              {"engine", "parakeet-tdt-v3"},
              {"language", "auto"},
              {"them_source", "system"}});
        await("session_started", 30s);
    }
    void stopSession() {
        send({{"type", "stop_session"}, {"id", "2"}});
        await("session_stopped", 60s);
    }
};

// Processor seconds the process has used (user and system), from /proc.
double processorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised command name; utime and stime are the 14th and 15th fields.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0.0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int capture(double seconds) {
    Rig rig;
    // No models: every listing fails, so the session records without transcribing.
    rig.hub.script(tallowin::test::FakeModelHub::listingPath(
                       sonoscribe::Repo(sonoscribe::Repo::parakeetV3).remotePath(), ""),
                   tallowin::test::FakeModelHub::Response::withStatus(500), -1);
    rig.launch();
    rig.startSession();
    std::this_thread::sleep_for(2s);  // past the start and the failed preparation
    const std::vector<float> speakers = tallowin::test::sineTone(300, 0.3, seconds, 48000, 2);
    const std::vector<float> room = tallowin::test::sineTone(500, 0.2, seconds, 48000, 1);
    const double before = processorSeconds(rig.engine->pid());
    const auto start = Clock::now();
    {
        std::jthread them([&] { rig.daemon.play("speakers", speakers, 48000, 2); });
        rig.daemon.play("room", room, 48000, 1);
    }
    const double wall = secondsSince(start);
    const double used = processorSeconds(rig.engine->pid()) - before;
    rig.stopSession();
    std::printf("capture: %.1f s of sound on both channels (48 kHz; system audio stereo, microphone mono), no models\n",
                wall);
    std::printf("engine processor time: %.3f s = %.2f%% of one core\n", used, 100.0 * used / wall);
    return 0;
}

int latency(const fs::path& cache, WeightFormat format, int utterances) {
    const fs::path models = cache / (std::string("parakeet-") + weightFormatName(format)) /
                            sonoscribe::Repo(sonoscribe::Repo::parakeetV3).folderName();
    if (!readModelSetRecord(models)) {
        std::printf("writing the model set into %s ...\n", models.string().c_str());
        std::fflush(stdout);
        writeParakeetModels(models, format);
    }
    Rig rig;
    // The model folder holds links to the cached bundles, so nothing is fetched.
    const fs::path folder = rig.data.path() / "Sonoscribe" / "Models" / models.filename();
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(models)) {
        fs::create_symlink(entry.path(), folder / entry.path().filename());
    }
    rig.launch();
    const auto prepareStart = Clock::now();
    rig.send({{"type", "prepare_models"}, {"id", "p"}});
    rig.await("models_ready", 600s);
    const double prepareTime = secondsSince(prepareStart);
    rig.startSession();
    const std::vector<float> utterance = tallowin::test::sineTone(300, 0.3, 3.0, 48000, 2);
    Timings latencies;
    for (int i = 0; i < utterances; ++i) {
        rig.daemon.play("speakers", utterance, 48000, 2);
        const auto ended = Clock::now();
        rig.await("transcript", 120s);
        latencies.seconds.push_back(secondsSince(ended));
        std::this_thread::sleep_for(1s);
    }
    rig.stopSession();
    std::printf("end of utterance to transcript: %.3f s median, %.3f s best over %d utterances of 3 s "
                "(Parakeet 0.6B size, %s weights; models prepared in %.1f s)\n",
                latencies.median(), latencies.best(), utterances, weightFormatName(format), prepareTime);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = std::string("usage: ") + argv[0] +
                              " capture [--seconds N] | latency [--cache DIR] [--format float32|float16|int8] "
                              "[--utterances N]\n";
    if (argc < 2) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string mode = argv[1];
    double seconds = 30.0;
    std::string cache;
    WeightFormat format = WeightFormat::int8;
    int utterances = 5;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (argument == "--cache" && i + 1 < argc) {
            cache = argv[++i];
        } else if (argument == "--utterances" && i + 1 < argc) {
            utterances = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--format" && i + 1 < argc) {
            const std::string name = argv[++i];
            format = name == "float32" ? WeightFormat::float32
                     : name == "float16" ? WeightFormat::float16
                                         : WeightFormat::int8;
        } else {
            std::fputs(usage.c_str(), stderr);
            return 2;
        }
    }
    if (mode != "capture" && mode != "latency") {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    try {
        printLoad("start", 0);
        const int status = mode == "capture" ? capture(seconds) : latency(cacheFolder(cache), format, utterances);
        printLoad("end", 0);
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
