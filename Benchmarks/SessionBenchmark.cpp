// Runs the engine as a user's host does (a session over its standard input and output) on a private sound server
// and prints what a session costs:
//
//     tallowin-session-benchmark capture [--seconds N]
//         a session with sound on both channels (two 48 kHz streams: resampling, echo analysis, WAV and live
//         Opus) and no models: the engine's processor time as a share of one core;
//     tallowin-session-benchmark latency [--cache DIR] [--format float32|float16|int8] [--utterances N]
//         the full-size synthetic Parakeet set (see tallowin-asr-benchmark, written into DIR when missing) in a
//         private model folder; an utterance followed by silence, N times: the time from the end of the played
//         utterance to its "transcript" line (the engine closes an utterance after 0.7 s of silence);
//     tallowin-session-benchmark opus [--seconds N]
//         the session's Opus encoders (16 kHz mono at 16 kbit/s, as for 48 kHz captures) at each complexity: their
//         share of one core for two channels and the decoded signal-to-noise ratio of N s of speech-like sound,
//         the same 20 dB quieter, and a tone, against the encoder's own default complexity.

#include <opus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchmarkSupport.hpp"
#include "EngineCore/Session/AudioFileWriter.hpp"
#include "Platform/Audio/OpusCAFWriter.hpp"
#include "Platform/Time/HostTime.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/AudioFiles.hpp"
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

// Vowels (a pulse train at a gliding pitch through three formant resonators), hissed consonants (noise through
// high resonators) and pauses, peaking at `peak`: speech's spectra and envelope, made here so nothing is fetched.
std::vector<float> speechLike(int rate, double seconds, float peak) {
    constexpr double vowels[5][3] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010}, {570, 840, 2410},
                                     {300, 870, 2240}};
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    std::minstd_rand random(7);
    std::normal_distribution<double> noise(0.0, 0.3);
    double phase = 0;
    std::size_t at = 0;
    for (int piece = 0; at < out.size(); ++piece) {
        const int kind = piece % 4;  // voiced, voiced, hiss, pause
        const double duration = kind == 3 ? 0.12 : 0.18 + 0.05 * (piece % 3);
        const std::size_t count = std::min(out.size() - at, static_cast<std::size_t>(duration * rate));
        double y1[3] = {}, y2[3] = {};
        for (std::size_t i = 0; i < count; ++i) {
            const double position = static_cast<double>(i) / static_cast<double>(count);
            double excitation = 0;
            if (kind < 2) {
                phase += (110 + 60 * std::sin(2 * M_PI * (piece * 0.37 + position * 0.8))) / rate;
                if (phase >= 1) {
                    phase -= 1;
                    excitation = 1;
                }
            } else if (kind == 2) {
                excitation = noise(random);
            }
            double sample = 0;
            for (int r = 0; r < 3; ++r) {
                const double frequency = kind == 2 ? 2500 + 1500 * r : vowels[piece % 5][r];
                const double radius = std::exp(-M_PI * (80 + 40 * r) / rate);
                const double y = excitation * (1 - radius) + 2 * radius * std::cos(2 * M_PI * frequency / rate) * y1[r] -
                                 radius * radius * y2[r];
                y2[r] = y1[r];
                y1[r] = y;
                sample += r == 0 ? y : 0.6 * y;
            }
            out[at + i] = static_cast<float>(std::sin(M_PI * position) * sample);
        }
        at += count;
    }
    float largest = 0;
    for (const float sample : out) largest = std::max(largest, std::abs(sample));
    for (float& sample : out) sample *= peak / largest;
    return out;
}

double threadProcessorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int opusEncoders(double seconds) {
    constexpr int rate = 16000;  // what a 48 kHz capture is encoded at
    const std::vector<std::pair<const char*, std::vector<float>>> signals = {
        {"speech", speechLike(rate, seconds, 0.5f)},
        {"quiet speech", speechLike(rate, seconds, 0.05f)},
        {"tone", tallowin::test::sineTone(500, 0.2, seconds, rate, 1)}};
    int libraryDefault = 0;
    {
        int error = OPUS_OK;
        OpusEncoder* encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
        if (encoder == nullptr || opus_encoder_ctl(encoder, OPUS_GET_COMPLEXITY(&libraryDefault)) != OPUS_OK ||
            libraryDefault < 0 || libraryDefault > 10) {
            opus_encoder_destroy(encoder);
            throw std::runtime_error("the Opus encoder's default complexity cannot be read");
        }
        opus_encoder_destroy(encoder);
    }
    tallowin::test::TemporaryDirectory folder;
    const fs::path file = folder.path() / "encoded.caf";
    // Per complexity and signal: processor seconds of encoding (median of three) and the decoded SNR.
    std::vector<std::vector<std::pair<double, double>>> figures(11);
    for (int complexity = 0; complexity <= 10; ++complexity) {
        for (const auto& [name, signal] : signals) {
            Timings timings;
            for (int repeat = 0; repeat < 3; ++repeat) {
                const double before = threadProcessorSeconds();
                sonoscribe::OpusCAFWriter writer(file, rate, tallowin::AudioFileWriter::opusBitRate, complexity);
                writer.write(signal.data(), signal.size());
                writer.close();
                timings.seconds.push_back(threadProcessorSeconds() - before);
            }
            const std::vector<float> decoded = tallowin::test::decodeOpusCAF(file).samples;
            double power = 0;
            double error = 0;
            for (std::size_t i = 0; i < std::min(decoded.size(), signal.size()); ++i) {
                power += double{signal[i]} * signal[i];
                error += (double{signal[i]} - decoded[i]) * (double{signal[i]} - decoded[i]);
            }
            figures[complexity].emplace_back(timings.median(), 10 * std::log10(power / std::max(error, 1e-30)));
        }
    }
    std::printf("Opus encoders, two channels of 16 kHz mono at %d bit/s; decoded signal-to-noise ratio of %.0f s of "
                "each signal; noise: the worst rise against complexity %d (the encoder's default)\n",
                tallowin::AudioFileWriter::opusBitRate, seconds, libraryDefault);
    for (int complexity = 0; complexity <= 10; ++complexity) {
        double processor = 0;
        double rise = 0;
        std::string ratios;
        for (std::size_t s = 0; s < signals.size(); ++s) {
            processor += figures[complexity][s].first;
            rise = std::max(rise, figures[libraryDefault][s].second - figures[complexity][s].second);
            char ratio[64];
            std::snprintf(ratio, sizeof ratio, "%s%s %.2f dB", s > 0 ? ", " : "", signals[s].first,
                          figures[complexity][s].second);
            ratios += ratio;
        }
        const double share = 100.0 * 2 * processor / (seconds * static_cast<double>(signals.size()));
        std::printf("complexity %2d: %.2f%% of one core; SNR %s; noise %+.2f dB%s\n", complexity, share,
                    ratios.c_str(), rise,
                    complexity == sonoscribe::OpusCAFWriter::defaultComplexity ? "  <- the engine's" : "");
    }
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
                              "[--utterances N] | opus [--seconds N]\n";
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
    if (mode != "capture" && mode != "latency" && mode != "opus") {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    try {
        printLoad("start", 0);
        const int status = mode == "capture" ? capture(seconds)
                           : mode == "opus"  ? opusEncoders(seconds)
                                             : latency(cacheFolder(cache), format, utterances);
        printLoad("end", 0);
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
