#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// The speech library's logger: one per component, named by a category.
//
// Every entry goes to syslog at the level's priority (when the process's log mask lets it through), as
// "<subsystem> [<category>] <message>". Warnings, errors and faults are also written at once, on the caller's
// thread, as one line to standard error:
//     "[HH:mm:ss.SSS] [WARN] [Sonoscribe.<category>] <message>"
// A logger made with Mirror::off writes to syslog only. Nothing is ever written to standard output (the engine's
// protocol channel); a failed write is dropped.
// Loggers are immutable values; any thread may log at any time, and logging never throws.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    // Whether warnings, errors and faults are also written to standard error.
    enum class Mirror : bool { off = false, on = true };

    // The level of a raw value 0...5; none otherwise.
    static std::optional<Level> levelFromRawValue(int rawValue) noexcept;
    // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static std::string_view tag(Level level) noexcept;

    // The subsystem of loggers made from a category alone; read at each construction.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category, Mirror mirror = Mirror::on);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }
    Mirror mirror() const noexcept { return mirror_; }

    void log(Level level, std::string_view message) const noexcept;
    void debug(std::string_view message) const noexcept { log(Level::debug, message); }
    void info(std::string_view message) const noexcept { log(Level::info, message); }
    void notice(std::string_view message) const noexcept { log(Level::notice, message); }
    void warning(std::string_view message) const noexcept { log(Level::warning, message); }
    void error(std::string_view message) const noexcept { log(Level::error, message); }
    void fault(std::string_view message) const noexcept { log(Level::fault, message); }

private:
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) noexcept;

    std::string osLogPrefix_;  // "<subsystem> [<category>] ", made once
    std::string subsystem_;
    std::string category_;
    Mirror mirror_;
};

}  // namespace sonoscribe
