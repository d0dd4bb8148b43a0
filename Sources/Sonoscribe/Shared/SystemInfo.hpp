#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// The host in one log line, and the process's memory figures.
struct SystemInfo {
    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;

    // "<system> <release>, arch=<machine>, chip=<cpu>, cores=<online>/<configured>, mem=<physical>, rosetta=false"
    static std::string summary();
    // Resident and peak resident memory of this process in bytes; none when they cannot be read.
    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();
    // Logs "Host environment: " + summary() at info level, once per process whichever logger asks first.
    static void logOnce(const AppLogger& logger);
};

// Makes "once" hold across concurrent loaders.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    void logOnce(const AppLogger& logger);

private:
    SystemInfoReporter() = default;

    std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace sonoscribe
