/*
 * Runs a program as a child whose standard input, output and error are pipes, and reads its output
 * through one buffer per stream. Every read goes through pump, which polls both open streams
 * together and appends what arrives to their buffers, so waiting on one stream also buffers the
 * other. nextLine hands out lines by moving a taken offset through a buffer, and everything waits
 * for end of stream and returns the whole buffer. waitForExit polls waitpid without blocking while
 * it keeps pumping, and records the status. The destructor kills and reaps the child only when no
 * exit status was recorded.
 */
#include "Support/EngineProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, copied entry by entry into the child's environment.
extern char** environ;

namespace tallowin::test {

namespace {

using Clock = std::chrono::steady_clock;

// Resets the descriptor to −1 so a second close does nothing; the other methods treat a negative
// descriptor as closed.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Drops each inherited entry whose name is overridden or unset, then appends the overrides, so an
// overridden variable appears once with its new value. An entry with no '=' is compared by its
// whole text.
std::vector<std::string> childEnvironment(const EngineProcess::Options& options) {
    std::vector<std::string> result;
    const auto overridden = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& [key, value] : options.environment) {
            if (key == name) {
                return true;
            }
        }
        for (const auto& key : options.unsetEnvironment) {
            if (key == name) {
                return true;
            }
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) {
            result.emplace_back(*entry);
        }
    }
    for (const auto& [key, value] : options.environment) {
        result.push_back(key + "=" + value);
    }
    return result;
}

}  // namespace

std::string describe(const ExitStatus& status) {
    return status.exited ? "exit " + std::to_string(status.code) : "signal " + std::to_string(status.signal);
}

EngineProcess::EngineProcess() : EngineProcess(Options{}) {}

EngineProcess::EngineProcess(const Options& options) {
    // Writing to a child that has gone must fail with EPIPE rather than kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    int err[2];
    // Index 0 of each pipe is the read end, index 1 the write end. O_CLOEXEC keeps the original
    // descriptors out of the child; the dup2 file actions give it fresh copies as descriptors 0, 1
    // and 2.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    const std::string executable = options.executable.empty() ? TALLOWIN_ENGINE_PATH : options.executable;
    std::vector<std::string> arguments{executable};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    // argv and envp point into the strings of arguments and environment, which must stay alive
    // until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment(options);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The test may have blocked or ignored signals; the child starts from the defaults.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn runs the path as given, with no PATH search, and reports failure through its
    // return value instead of errno, hence strerror(spawned).
    const int spawned = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_.fd = out[0];
    errors_.fd = err[0];
    // A throwing constructor runs no destructor, so the parent's descriptors are closed here.
    if (spawned != 0) {
        closeFd(input_);
        closeFd(output_.fd);
        closeFd(errors_.fd);
        throw std::runtime_error("posix_spawn " + executable + ": " + std::strerror(spawned));
    }
}

// Input is closed first. A child whose exit was never recorded is killed, and waitpid is retried
// through EINTR so the child is always reaped.
EngineProcess::~EngineProcess() {
    closeFd(input_);
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeFd(output_.fd);
    closeFd(errors_.fd);
}

bool EngineProcess::write(std::string_view bytes) {
    if (input_ < 0) {
        return false;
    }
    bool ok = true;
    // Loops over partial writes and retries on EINTR; a write to a child that closed its input
    // fails with EPIPE, since SIGPIPE is ignored, and returns false.
    while (!bytes.empty()) {
        const ssize_t written = ::write(input_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok;
}

void EngineProcess::closeInput() {
    closeFd(input_);
}

void EngineProcess::closeOutput() {
    closeFd(output_.fd);
    // Marking the stream ended stops pump from polling it and ends any wait on it.
    output_.ended = true;
}

void EngineProcess::pump(Clock::time_point deadline) {
    pollfd fds[2];
    Stream* streams[2];
    nfds_t count = 0;
    for (Stream* stream : {&output_, &errors_}) {
        if (stream->fd >= 0 && !stream->ended) {
            fds[count] = {stream->fd, POLLIN, 0};
            streams[count++] = stream;
        }
    }
    // With no stream left to poll, sleeping at most 2 ms keeps the callers' loops from spinning.
    if (count == 0) {
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + Duration(2)));
        return;
    }
    // A deadline already passed clamps to 0, so poll only checks and returns at once; a timeout or
    // poll error leaves the buffers unchanged.
    const auto remaining = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    if (::poll(fds, count, static_cast<int>(std::max<long long>(remaining, 0))) <= 0) {
        return;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        char buffer[16384];
        // A hang-up also sets revents, and the read then returns 0, which marks the stream ended.
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            streams[i]->all.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            streams[i]->ended = true;
        }
    }
}

std::optional<std::string> EngineProcess::nextLine(Stream& stream, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The search starts at taken, so each line is handed out once. Bytes after the last line
        // feed are never returned as a line, even at end of stream, but stay in all.
        const auto newline = stream.all.find('\n', stream.taken);
        if (newline != std::string::npos) {
            std::string line = stream.all.substr(stream.taken, newline - stream.taken);
            stream.taken = newline + 1;
            return line;
        }
        if (stream.ended || Clock::now() >= deadline) {
            return std::nullopt;
        }
        pump(deadline);
    }
}

// Returns the whole buffer, including lines already handed out, possibly before end of stream when
// the timeout runs out.
std::string EngineProcess::everything(Stream& stream, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!stream.ended && Clock::now() < deadline) {
        pump(deadline);
    }
    return stream.all;
}

std::optional<std::string> EngineProcess::readLine(Duration timeout) {
    return nextLine(output_, timeout);
}

std::optional<std::string> EngineProcess::readErrorLine(Duration timeout) {
    return nextLine(errors_, timeout);
}

bool EngineProcess::waitForErrorLine(std::string_view containing, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto line =
            readErrorLine(std::chrono::duration_cast<Duration>(deadline - Clock::now()) + Duration(1));
        if (!line) {
            return false;
        }
        if (line->find(containing) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool EngineProcess::sendSignal(int signalNumber) {
    // Returns false without signalling once an exit status is recorded and the child has been
    // reaped.
    return !exitStatus_ && ::kill(pid_, signalNumber) == 0;
}

std::optional<ExitStatus> EngineProcess::waitForExit(Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!exitStatus_) {
        int status = 0;
        // WNOHANG returns 0 while the child runs; an exit sets code, and a death by signal sets
        // the signal number with code −1.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitStatus_ = WIFEXITED(status) ? ExitStatus{true, WEXITSTATUS(status), 0}
                                            : ExitStatus{false, -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
            break;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        // Keep reading so a chatty child never blocks on a full pipe.
        pump(std::min(deadline, Clock::now() + Duration(5)));
    }
    return exitStatus_;
}

std::string EngineProcess::allOutput(Duration timeout) {
    return everything(output_, timeout);
}

std::string EngineProcess::allErrors(Duration timeout) {
    return everything(errors_, timeout);
}

}  // namespace tallowin::test
