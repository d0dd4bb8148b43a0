/*
 * Runs a private pulseaudio daemon for tests and offers process, tone and privilege helpers around
 * it. The constructor spawns the daemon with its home, runtime, config and state folders in a
 * temporary directory, points PULSE_SERVER at its socket, then retries connecting a pacer
 * connection until the daemon accepts clients or a deadline passes. Through that connection each
 * null sink gets a corked low-latency stream and is then suspended and resumed, so monitors
 * receive audio promptly. stop releases the pacer streams and the connection before terminating
 * the daemon. play, runProcess and sineTone are independent of the pacer and open their own
 * connections or processes.
 */
#include "Support/PulseDaemon.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pulse/introspect.h>
#include <pulse/stream.h>

#include "Platform/Pulse/PulseConnection.hpp"
#include "Platform/Pulse/PulseError.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin::test {
namespace {

constexpr const char* kClientName = "tallowin-test";

// The pointers refer into `texts`, which must outlive the result and must not be resized; the
// trailing null terminates the array for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// The current environment with `overrides` ("NAME=value") replacing or adding entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    // An entry is dropped when an override starts with its name plus "=", so "HOME=x" replaces
    // HOME but not HOMEDIR; an entry without '=' uses its whole text as the name.
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
            return o.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) {
            result.push_back(text);
        }
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// Starts a program (searched on PATH) with its standard streams on the given descriptors. Everything the
// child needs is prepared before fork, so the child only calls async-signal-safe functions.
pid_t spawn(std::vector<std::string> arguments, const std::vector<std::string>& overrides, int input, int output,
            int error, bool dieWithParent) {
    // The environment and argv arrays are built before fork because allocating in the child is not
    // async-signal-safe.
    std::vector<std::string> environment = environmentWith(overrides);
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // With PR_SET_PDEATHSIG the child receives SIGTERM when the parent dies, so a crashed test
        // leaves no daemon behind.
        if (dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        }
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(error, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The exec'd program inherits only the three dup2'ed descriptors, since the callers' own
    // descriptors are opened with O_CLOEXEC; exit status 127 means exec failed.
    return pid;
}

void signalConnection(void* userdata) {
    static_cast<PulseConnection*>(userdata)->signal();
}

// Waits for a child with a deadline; kills it when the deadline passes. Returns the wait status.
int reap(pid_t pid, std::chrono::milliseconds patience) {
    // Polls every 5 ms; once the deadline passes the child gets SIGKILL and a blocking wait
    // collects its status.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

}  // namespace

PulseDaemon::PulseDaemon(const std::vector<NullSink>& sinks) {
    const std::string root = directory_.path().string();
    // The socket lies outside the daemon's private runtime folder so that other users can reach it and be
    // refused by the daemon itself.
    std::filesystem::permissions(socketDirectory_.path(), std::filesystem::perms::owner_all |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::group_exec |
                                                              std::filesystem::perms::others_read |
                                                              std::filesystem::perms::others_exec);
    const std::string socket = (socketDirectory_.path() / "native").string();
    // The native protocol module listens on this socket, and clients reach it through
    // serverAddress_.
    serverAddress_ = "unix:" + socket;

    // -n skips the default configuration, so only the native protocol module and the requested
    // null sinks are loaded; anonymous access is off on the socket.
    std::vector<std::string> arguments = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
        "--log-target=stderr", "--log-level=error", "-L",
        "module-native-protocol-unix auth-anonymous=0 socket=" + socket};
    for (const NullSink& sink : sinks) {
        arguments.push_back("-L");
        arguments.push_back("module-null-sink sink_name=" + sink.name + " rate=" + std::to_string(sink.rate) +
                            " channels=" + std::to_string(sink.channels));
    }
    // Both descriptors are O_CLOEXEC and closed in the parent right after spawn; the child keeps
    // only its dup2 copies.
    const int log = ::open((root + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
        pid_ = spawn(arguments,
                     {"HOME=" + root, "XDG_RUNTIME_DIR=" + root, "XDG_CONFIG_HOME=" + root, "PULSE_RUNTIME_PATH=" + root,
                      "PULSE_STATE_PATH=" + root},
                     devNull, log, log, true);
    } catch (...) {
        ::close(log);
        ::close(devNull);
        throw;
    }
    ::close(log);
    ::close(devNull);
    // PULSE_SERVER is set before the first connection so the pacer and later clients in this
    // process reach this daemon.
    server_.emplace("PULSE_SERVER", serverAddress_.c_str());

    const auto patience = hangBound(std::chrono::seconds(10));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Any PulseError means the daemon is not ready yet; the loop ends by returning on success, by
    // throwing if the child has exited, or by stopping it and throwing once the deadline passes,
    // retrying every 10 ms otherwise.
    for (;;) {
        try {
            pacer_ = std::make_unique<PulseConnection>(kClientName);
            if (!sinks.empty()) {
                // The first sink listed becomes the default sink.
                pacer_->setDefaultSink(sinks.front().name);
            }
            for (const NullSink& sink : sinks) {
                pace(sink);
            }
            // Clocks are restarted only after every pacer stream is connected, so each sink
            // restarts with its short period.
            for (const NullSink& sink : sinks) {
                restartClock(sink.name);
            }
            return;
        } catch (const PulseError&) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                server_.reset();
                throw std::runtime_error("pulseaudio exited during start-up; see its log");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("pulseaudio did not accept clients within " +
                                         std::to_string(patience.count()) + " s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

PulseDaemon::~PulseDaemon() {
    stop();
}

void PulseDaemon::pace(const NullSink& sink) {
    // A null sink renders as far ahead as its clients' smallest latency allows, by default two seconds, and
    // a new monitor client then waits that long for its first audio. A corked low-latency stream keeps every
    // sink's period short. It has the sink's own rate: the server would otherwise switch the sink to its rate.
    PulseConnection::Lock lock(*pacer_);
    // The stream uses the sink's own rate and channel count, as the note above requires.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink.rate, static_cast<std::uint8_t>(sink.channels)};
    pa_stream* stream = ::pa_stream_new(pacer_->context(), "pacer", &spec, nullptr);
    if (stream == nullptr) {
        throw PulseError("pa_stream_new", pacer_->lastError());
    }
    // The stream is recorded before connecting, so stop releases it even when the connect below
    // throws.
    pacers_.push_back(stream);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // A 20 ms target length: at 48000 Hz stereo float that is 960 frames of 8 bytes, 7680 bytes;
    // the fields set to -1 keep the server defaults.
    attributes.tlength = static_cast<std::uint32_t>(::pa_usec_to_bytes(20'000, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    // START_CORKED keeps the stream silent forever; ADJUST_LATENCY makes its target length a
    // latency request to the sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (::pa_stream_connect_playback(stream, sink.name.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
        throw PulseError("pa_stream_connect_playback", pacer_->lastError());
    }
}

void PulseDaemon::restartClock(const std::string& sink) {
    // A null sink renders its first period as soon as it exists, before the pacer shortens it: two seconds in
    // which nothing played into it is heard and its monitor delivers nothing. Suspending and resuming it starts
    // its clock again, now with the short period.
    PulseConnection::Lock lock(*pacer_);
    // Suspends (1) and then resumes (0), waiting for each operation to finish before the next; the
    // callback wakes the waiting loop.
    for (const int suspend : {1, 0}) {
        const auto done = [](pa_context*, int, void* userdata) { signalConnection(userdata); };
        pa_operation* operation =
            ::pa_context_suspend_sink_by_name(pacer_->context(), sink.c_str(), suspend, done, pacer_.get());
        if (operation == nullptr) {
            throw PulseError("pa_context_suspend_sink_by_name", pacer_->lastError());
        }
        while (::pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pacer_->wait();
        }
        ::pa_operation_unref(operation);
    }
}

void PulseDaemon::stop() {
    // Pacer streams are disconnected and unreferenced under the connection lock before the
    // connection itself is destroyed.
    if (pacer_) {
        {
            PulseConnection::Lock lock(*pacer_);
            for (pa_stream* stream : pacers_) {
                ::pa_stream_disconnect(stream);
                ::pa_stream_unref(stream);
            }
            pacers_.clear();
        }
        pacer_.reset();
    }
    // pid_ is -1 once the daemon has been reaped, so calling stop again, as the destructor does,
    // skips the kill.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        reap(pid_, std::chrono::seconds(5));
        pid_ = -1;
    }
    server_.reset();
}

// Entries in "NAME=value" form for runProcess or spawn, so child processes connect to this daemon.
std::vector<std::string> PulseDaemon::environment() const {
    return {"PULSE_SERVER=" + serverAddress_};
}

void PulseDaemon::loadModule(const std::string& name, const std::string& arguments) {
    // Goes through the pacer connection, so it works only after the constructor has connected.
    pacer_->loadModule(name, arguments);
}

void PulseDaemon::addNullSink(const NullSink& sink) {
    // A sink added later is paced and restarted the same way as the constructor's sinks.
    loadModule("module-null-sink", "sink_name=" + sink.name + " rate=" + std::to_string(sink.rate) +
                                       " channels=" + std::to_string(sink.channels));
    pace(sink);
    restartClock(sink.name);
}

void PulseDaemon::addNullSource(const std::string& name, unsigned rate, unsigned channels) {
    loadModule("module-null-source",
               "source_name=" + name + " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels));
}

void PulseDaemon::setDefaultSink(const std::string& name) {
    pacer_->setDefaultSink(name);
}

void PulseDaemon::setDefaultSource(const std::string& name) {
    pacer_->setDefaultSource(name);
}

void PulseDaemon::play(const std::string& sink, const std::vector<float>& interleaved, unsigned rate,
                       unsigned channels) {
    // Each call opens its own connection, separate from the pacer, and returns only once the
    // server has drained every sample.
    PulseConnection connection(kClientName);
    PulseConnection::Lock lock(connection);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
    pa_stream* stream = ::pa_stream_new(connection.context(), "test tone", &spec, nullptr);
    if (stream == nullptr) {
        throw PulseError("pa_stream_new", connection.lastError());
    }
    const auto signal = [](pa_stream*, void* userdata) { signalConnection(userdata); };
    ::pa_stream_set_state_callback(stream, signal, &connection);
    ::pa_stream_set_write_callback(
        stream, [](pa_stream*, std::size_t, void* userdata) { signalConnection(userdata); }, &connection);
    // The error code is read first, and both callbacks are cleared before the stream is released,
    // so none fires with a dangling connection.
    const auto fail = [&](const char* call) {
        const int error = connection.lastError();
        ::pa_stream_set_state_callback(stream, nullptr, nullptr);
        ::pa_stream_set_write_callback(stream, nullptr, nullptr);
        ::pa_stream_unref(stream);
        throw PulseError(call, error);
    };
    if (::pa_stream_connect_playback(stream, sink.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        fail("pa_stream_connect_playback");
    }
    // Waits until the stream is ready; a state that leaves the good states means the connect
    // failed.
    while (::pa_stream_get_state(stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(::pa_stream_get_state(stream))) {
            fail("pa_stream_connect_playback");
        }
        connection.wait();
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(interleaved.data());
    std::size_t remaining = interleaved.size() * sizeof(float);
    while (remaining > 0) {
        const std::size_t writable = ::pa_stream_writable_size(stream);
        if (writable == static_cast<std::size_t>(-1)) {
            fail("pa_stream_writable_size");
        }
        if (writable == 0) {
            connection.wait();
            continue;
        }
        // Writes are rounded down to whole frames: 1001 writable bytes at two float channels
        // (8-byte frames) write 1000.
        const std::size_t count = std::min(writable, remaining) / ::pa_frame_size(&spec) * ::pa_frame_size(&spec);
        if (::pa_stream_write(stream, bytes, count, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            fail("pa_stream_write");
        }
        bytes += count;
        remaining -= count;
    }
    // Draining blocks until the server has played what was written, so the audio has reached the
    // sink when play returns.
    pa_operation* drain = ::pa_stream_drain(
        stream, [](pa_stream*, int, void* userdata) { signalConnection(userdata); }, &connection);
    if (drain == nullptr) {
        fail("pa_stream_drain");
    }
    while (::pa_operation_get_state(drain) == PA_OPERATION_RUNNING) {
        connection.wait();
    }
    ::pa_operation_unref(drain);
    ::pa_stream_set_state_callback(stream, nullptr, nullptr);
    ::pa_stream_set_write_callback(stream, nullptr, nullptr);
    ::pa_stream_disconnect(stream);
    ::pa_stream_unref(stream);
}

bool becomeUnknownUser() {
    // Both ids are set to this value, used as the unprivileged user and group.
    constexpr uid_t kNobody = 65534;
    // The saved ids stay root, so that becomeRootAgain() can stop the daemon this process started.
    return ::geteuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, 0) == 0 &&
           ::setresuid(kNobody, kNobody, 0) == 0;
}

bool becomeRootAgain() {
    // The uid is restored first, since a process running as the unprivileged user could not reset
    // its gid.
    return ::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0;
}

MissingPulseServer::MissingPulseServer()
    : address_("unix:" + (directory_.path() / "missing").string()), server_("PULSE_SERVER", address_.c_str()) {}

std::vector<float> sineTone(double frequency, double amplitude, double seconds, unsigned rate, unsigned channels) {
    // The frame count is rounded: 0.5 s at 44100 Hz gives 22050 frames; each frame repeats the
    // same sample on every channel.
    const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i * channels), channels, value);
    }
    return samples;
}

ProcessResult runProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    int out[2];
    int err[2];
    // Both pipes are O_CLOEXEC, so the child keeps only the ends it dup2'ed onto its output and
    // error streams.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = spawn(arguments, environment, devNull, out[1], err[1], true);
    ::close(devNull);
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    // Both pipes are read as data arrives, so a child filling one pipe never blocks while the
    // other is being read.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tallowin::test
