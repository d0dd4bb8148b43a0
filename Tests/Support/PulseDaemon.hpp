#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Platform/Pulse/PulseConnection.hpp"
#include "Support/TestSupport.hpp"

struct pa_stream;

namespace tallowin::test {

struct NullSink {
    std::string name;
    unsigned rate = 48000;
    unsigned channels = 2;
};

// A private PulseAudio daemon for one test: its own runtime folder and socket, null sinks instead of sound
// cards, and PULSE_SERVER pointing this process's sound-server clients at it until it stops. Each test
// process starts its own, so tests can run in parallel. It serves only the user who started it: any other
// user reaches its socket and is refused.
class PulseDaemon {
public:
    // Starts the daemon with these null sinks (the first one becomes the default sink) and waits until it
    // accepts clients. Throws std::runtime_error when it does not come up.
    explicit PulseDaemon(const std::vector<NullSink>& sinks = {NullSink{"test_sink"}});
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // "unix:<socket path>", the value of PULSE_SERVER for clients.
    const std::string& serverAddress() const { return serverAddress_; }
    // "NAME=value" entries that point a child process at this daemon.
    std::vector<std::string> environment() const;

    void addNullSink(const NullSink& sink);
    // A source that records silence, not a monitor: an input device as a microphone would be.
    void addNullSource(const std::string& name, unsigned rate = 48000, unsigned channels = 1);
    void setDefaultSink(const std::string& name);
    void setDefaultSource(const std::string& name);

    // Plays interleaved float samples into `sink` and returns once they have been played.
    void play(const std::string& sink, const std::vector<float>& interleaved, unsigned rate, unsigned channels);

    // Stops the daemon and restores PULSE_SERVER; also done by the destructor.
    void stop();

private:
    void loadModule(const std::string& name, const std::string& arguments);
    void pace(const NullSink& sink);
    void restartClock(const std::string& sink);

    TemporaryDirectory directory_;
    TemporaryDirectory socketDirectory_;
    std::string serverAddress_;
    pid_t pid_ = -1;
    std::optional<ScopedEnvironment> server_;
    std::unique_ptr<PulseConnection> pacer_;  // our own client: settings, and the streams that pace the sinks
    std::vector<pa_stream*> pacers_;
};

// Makes this process act as the unprivileged user "nobody", whom a PulseDaemon of another user refuses.
// Meant for a death test's child; false when the process is not root and cannot. becomeRootAgain() undoes it,
// so that the child can stop the daemon it started before it exits.
bool becomeUnknownUser();
bool becomeRootAgain();

// Points this process's sound-server clients at a socket nobody serves, for one scope.
class MissingPulseServer {
public:
    MissingPulseServer();
    // "NAME=value" entries that point a child process at the same missing server.
    std::vector<std::string> environment() const { return {"PULSE_SERVER=" + address_}; }

private:
    TemporaryDirectory directory_;
    std::string address_;
    ScopedEnvironment server_;
};

// A sine tone, the same on every channel, interleaved.
std::vector<float> sineTone(double frequency, double amplitude, double seconds, unsigned rate, unsigned channels);

// Runs a program to its end with extra environment entries ("NAME=value"); captures both output streams.
struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
};
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

}  // namespace tallowin::test
