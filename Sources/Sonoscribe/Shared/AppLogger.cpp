/*
 * Sends each entry to syslog with a prefix built at construction. It also mirrors warnings, errors
 * and faults to standard error as a timestamped line. The default subsystem lives in a
 * function-local string guarded by a function-local mutex: it is set up on first use and read
 * under the lock each time a logger is made from a category alone. Console output uses a raw write
 * loop on the stderr descriptor and swallows every failure, which is what lets log stay noexcept.
 */
#include "Sonoscribe/Shared/AppLogger.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace sonoscribe {

namespace {

std::mutex& subsystemMutex() {
    // Function-local statics are initialised on first call, so a logger built during another
    // file's static initialisation still finds them ready.
    static std::mutex mutex;
    return mutex;
}

std::string& subsystemValue() {
    static std::string value = "com.tindermoorlabs.sonoscribe";
    return value;
}

// Warnings and errors share LOG_ERR, and a value outside the enum falls back to LOG_NOTICE.
int syslogPriority(AppLogger::Level level) noexcept {
    switch (level) {
        case AppLogger::Level::debug: return LOG_DEBUG;
        case AppLogger::Level::info: return LOG_INFO;
        case AppLogger::Level::notice: return LOG_NOTICE;
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return LOG_ERR;
        case AppLogger::Level::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

bool writesToConsole(AppLogger::Level level) noexcept {
    return level == AppLogger::Level::warning || level == AppLogger::Level::error ||
           level == AppLogger::Level::fault;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) noexcept {
    // Accepts exactly the six raw values of Level; the cast below is valid because they run
    // contiguously from 0 to 5.
    if (rawValue < 0 || rawValue > 5) {
        return std::nullopt;
    }
    return static_cast<Level>(rawValue);
}

std::string_view AppLogger::tag(Level level) noexcept {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "NOTICE";
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(subsystemMutex());
    return subsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemValue() = std::move(subsystem);
}

// Delegates so the default subsystem is read once, under its lock, at this construction; a later
// setDefaultSubsystem does not change this logger.
AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

// The prefix is built from subsystem and category before they are moved from. This depends on
// osLogPrefix_ being declared first, because members are initialised in declaration order.
AppLogger::AppLogger(std::string subsystem, std::string category, Mirror mirror)
    : osLogPrefix_(subsystem + " [" + category + "] "),
      subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      mirror_(mirror) {}

void AppLogger::log(Level level, std::string_view message) const noexcept {
    const int priority = syslogPriority(level);
    // setlogmask(0) reads the current mask without changing it, so syslog is called only when the
    // priority would pass. %.*s with explicit lengths prints string_views that need not be
    // null-terminated.
    if ((::setlogmask(0) & LOG_MASK(priority)) != 0) {
        ::syslog(priority, "%.*s%.*s", static_cast<int>(osLogPrefix_.size()), osLogPrefix_.data(),
                 static_cast<int>(message.size()), message.data());
    }
    if (mirror_ == Mirror::on && writesToConsole(level)) {
        logToConsoleSynchronously(level, category_, message);
    }
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) noexcept {
    try {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        // HH:MM:SS.mmm is 12 characters plus the terminator, within 16; the milliseconds come from
        // the nanosecond part of the realtime clock.
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(now.tv_nsec / 1000000));

        std::string line;
        // 40 covers the brackets, time, tag and fixed text, so the appends below normally need no
        // reallocation.
        line.reserve(40 + category.size() + message.size());
        line.append("[").append(time).append("] [").append(tag(level)).append("] [Sonoscribe.");
        line.append(category).append("] ").append(message).append("\n");

        std::size_t written = 0;
        // write may accept only part of the line, so the loop resends the rest until the whole
        // line is written, and it retries an interrupted write.
        while (written < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;  // stderr is gone: the line is dropped, the next one tries again
            }
            written += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // Out of memory while building the line: the line is dropped.
    }
}

}  // namespace sonoscribe
