#pragma once

#include <string_view>

namespace sonoscribe {

class AppLogger;

// Writes "[Profiling] " + message + a line feed to standard error in one write. A failed write is logged as
// "Failed to write profiling log: <reason>" at warning level through `logger`; the caller never sees it.
void emitOfflineProfileLine(std::string_view message, const AppLogger& logger) noexcept;

}  // namespace sonoscribe
