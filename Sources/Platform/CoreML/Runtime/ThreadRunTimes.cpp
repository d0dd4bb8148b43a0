/*
 * Reads the calling thread's scheduler times from the kernel's per-thread schedstat file and
 * parses the first two numbers. The constructor opens the file once for the thread that builds the
 * object. read() reads it again from offset zero with pread, so no seek is needed and each call
 * sees current figures, then hands the text to parseRunTimes.
 */
#include "Platform/CoreML/Runtime/ThreadRunTimes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace sonoscribe::mil {

namespace {

// A decimal number at the start of `text` after spaces, consumed; nullopt when there is none.
std::optional<std::uint64_t> takeNumber(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<RunTimes> parseRunTimes(std::string_view text) {
    const std::optional<std::uint64_t> running = takeNumber(text);
    // The first number must be followed by a space: "12 34 5" passes, while "12" or "12x" gives
    // nullopt.
    if (!running || text.empty() || (text.front() != ' ')) return std::nullopt;
    const std::optional<std::uint64_t> waiting = takeNumber(text);
    // The second number may end the text or be followed by a space or newline, so "12 34 5\n"
    // yields running 12 and waiting 34.
    if (!waiting || (!text.empty() && text.front() != ' ' && text.front() != '\n')) return std::nullopt;
    return RunTimes{*running, *waiting};
}

ThreadRunTimes::ThreadRunTimes() : descriptor_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

ThreadRunTimes::~ThreadRunTimes() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<RunTimes> ThreadRunTimes::read() const {
    if (descriptor_ < 0) return std::nullopt;
    char text[128];
    ssize_t size = -1;
    do {
        size = ::pread(descriptor_, text, sizeof text, 0);
    } while (size < 0 && errno == EINTR);
    if (size <= 0) return std::nullopt;
    return parseRunTimes(std::string_view(text, static_cast<std::size_t>(size)));
}

}  // namespace sonoscribe::mil
