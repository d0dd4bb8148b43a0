#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonoscribe::mil {

// Nanoseconds a thread ran on a processor, and nanoseconds it was ready to run but waited for one: the first
// two fields of the kernel's per-thread scheduler figures (/proc/<pid>/task/<tid>/schedstat).
struct RunTimes {
    std::uint64_t running = 0;
    std::uint64_t waiting = 0;
};

// The first two fields of a schedstat text; nullopt unless they are two decimal numbers.
std::optional<RunTimes> parseRunTimes(std::string_view text);

// The calling thread's scheduler figures, kept open so that reading them again is one system call; any thread
// may read them. Where the kernel keeps no such figures, read() gives nothing.
class ThreadRunTimes {
public:
    ThreadRunTimes();
    ~ThreadRunTimes();
    ThreadRunTimes(const ThreadRunTimes&) = delete;
    ThreadRunTimes& operator=(const ThreadRunTimes&) = delete;

    std::optional<RunTimes> read() const;

private:
    int descriptor_ = -1;
};

}  // namespace sonoscribe::mil
