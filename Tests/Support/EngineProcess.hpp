#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "Support/TestSupport.hpp"

namespace tallowin::test {

// How a child process ended.
struct ExitStatus {
    bool exited = false;  // returned or called exit; code is valid
    int code = -1;
    int signal = 0;  // the terminating signal when !exited
    bool operator==(const ExitStatus&) const = default;
};

std::string describe(const ExitStatus& status);

// The engine executable (or any program) run as a child with its three standard streams on pipes: write
// lines to its input, read its output and error lines with timeouts, signal it and wait for its exit.
// The destructor kills a child still running and reaps it.
class EngineProcess {
public:
    using Duration = std::chrono::milliseconds;
    // What the waits below allow by default: a reply that must come.
    static constexpr Duration kPatience = hangBound(Duration(5000));

    struct Options {
        std::vector<std::string> arguments;                            // after the program path
        std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
        std::vector<std::string> unsetEnvironment;
        std::string executable;  // empty: the engine
    };

    EngineProcess();
    explicit EngineProcess(const Options& options);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Raw bytes to the child's standard input; false once the child stopped reading.
    bool write(std::string_view bytes);
    bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
    void closeInput();
    // Closes our end of the child's standard output, so its writes fail with EPIPE.
    void closeOutput();

    // The next complete line (without its line feed), or nothing at the timeout or at end of stream.
    std::optional<std::string> readLine(Duration timeout = kPatience);
    std::optional<std::string> readErrorLine(Duration timeout = kPatience);
    // Reads error lines until one contains the text; false at the timeout or end of stream.
    bool waitForErrorLine(std::string_view containing, Duration timeout = kPatience);

    bool sendSignal(int signalNumber);

    // Waits for the child to end, reading its streams meanwhile; nothing at the timeout.
    std::optional<ExitStatus> waitForExit(Duration timeout = kPatience);

    // Everything the child wrote to each stream up to its end (waits for end of stream, at most the timeout),
    // including lines already returned by readLine / readErrorLine.
    std::string allOutput(Duration timeout = kPatience);
    std::string allErrors(Duration timeout = kPatience);

private:
    struct Stream {
        int fd = -1;
        std::string all;      // every byte read so far
        std::size_t taken = 0;  // bytes of `all` handed out as lines
        bool ended = false;
    };

    // Reads what is available on the open streams, waiting at most until the deadline for something new.
    void pump(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> nextLine(Stream& stream, Duration timeout);
    std::string everything(Stream& stream, Duration timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    Stream output_;
    Stream errors_;
    std::optional<ExitStatus> exitStatus_;
};

}  // namespace tallowin::test
