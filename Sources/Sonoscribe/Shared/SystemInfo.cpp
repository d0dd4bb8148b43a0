/*
 * Builds the host summary line from uname, sysconf and Linux /proc and /sys files, and reads this
 * process's resident memory from /proc/self/status. Each read falls back to a default or to none
 * when a file or field is missing. SystemInfo::logOnce forwards to the one shared
 * SystemInfoReporter, whose mutex and flag let only the first caller across all threads log the
 * line.
 */
#include "Sonoscribe/Shared/SystemInfo.hpp"

#include <cstdio>
#include <fstream>
#include <string_view>
#include <sys/utsname.h>
#include <unistd.h>

namespace sonoscribe {

namespace {

std::string trim(std::string_view text) {
    // Only spaces, tabs and newlines count as blank. Text made of nothing else trims to empty.
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\n");
    return std::string(text.substr(first, last - first + 1));
}

// The value of the first "key : value" line of a /proc-style file whose key is `key`.
std::optional<std::string> fieldOf(const char* path, std::string_view key) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const auto colon = line.find(':');
        // The key is compared after trimming, so "model name\t: x" matches "model name". The first
        // matching line wins, and a missing or unreadable file gives none.
        if (colon != std::string::npos && trim(std::string_view(line).substr(0, colon)) == key) {
            return trim(std::string_view(line).substr(colon + 1));
        }
    }
    return std::nullopt;
}

std::optional<std::string> firstLineOf(const char* path) {
    std::ifstream file(path);
    std::string line;
    // Reading up to a NUL byte rather than a newline takes everything before the first NUL.
    // Trimming then removes a trailing newline.
    if (!std::getline(file, line, '\0')) {
        return std::nullopt;
    }
    std::string value = trim(line);
    return value.empty() ? std::nullopt : std::optional(value);
}

std::string chip() {
    // The processor's name, else the machine's model, else nothing known.
    for (const char* key : {"model name", "Hardware", "cpu model"}) {
        // A key whose value is empty falls through to the next key.
        if (auto value = fieldOf("/proc/cpuinfo", key); value && !value->empty()) {
            return *value;
        }
    }
    // A file that exists but holds only blanks gives none and falls through to the next path.
    for (const char* path : {"/sys/firmware/devicetree/base/model", "/sys/devices/virtual/dmi/id/product_name"}) {
        if (auto value = firstLineOf(path)) {
            return *value;
        }
    }
    return "UnknownChip";
}

// Bytes in binary units, e.g. "16 GB" or "15.53 GB".
std::string formatBytes(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Divides by 1024 until the value is below 1024 or the last unit is reached. For example, 16 *
    // 1024^3 bytes gives "16.00 GB", while a plain byte count prints with no fraction.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", value, units[unit]);
    std::string result = text;
    if (unit != 0) {  // drop trailing zeros of the fraction
        const auto space = result.find(' ');
        auto end = space;
        // Walks back from the space over zeros and then over a bare point, so "16.00 GB" becomes
        // "16 GB" and "15.50 GB" becomes "15.5 GB".
        while (result[end - 1] == '0') {
            --end;
        }
        if (result[end - 1] == '.') {
            --end;
        }
        result.erase(end, space - end);
    }
    return result;
}

std::optional<std::uint64_t> statusKilobytes(std::string_view key) {
    const auto value = fieldOf("/proc/self/status", key);
    if (!value) {
        return std::nullopt;
    }
    try {
        // These status fields are given in kB with a unit suffix, and stoull stops at the first
        // non-digit. A value it cannot parse gives none.
        return static_cast<std::uint64_t>(std::stoull(*value)) * 1024u;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string SystemInfo::summary() {
    utsname names{};
    std::string system = "Linux";
    std::string release;
    std::string machine = "unknown";
    if (::uname(&names) == 0) {
        system = names.sysname;
        release = names.release;
        machine = names.machine;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Physical memory is pages times page size. A failed sysconf (-1) for either gives 0, which
    // prints as "0 bytes".
    const std::uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;

    // Core counts are printed just as sysconf returned them, so -1 appears when a count cannot be
    // read.
    return system + (release.empty() ? "" : " " + release) + ", arch=" + machine + ", chip=" + chip() +
           ", cores=" + std::to_string(online) + "/" + std::to_string(configured) + ", mem=" + formatBytes(memory) +
           ", rosetta=false";
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() { return statusKilobytes("VmRSS"); }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return statusKilobytes("VmHWM"); }

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

SystemInfoReporter& SystemInfoReporter::shared() {
    // The function-local static is built once, in a thread-safe way, on first use.
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    std::lock_guard lock(mutex_);
    // The flag is read and set under the lock, so two concurrent callers cannot both pass. It is
    // set before logging, so a logger that throws still counts as having logged.
    if (didLog_) {
        return;
    }
    didLog_ = true;
    logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace sonoscribe
