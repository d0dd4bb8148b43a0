/*
 * Sends profiling lines with a direct POSIX write to standard error, outside the logger. All
 * string building and the warning call sit inside a catch-all, so this noexcept function cannot
 * end the program.
 */
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineProfiling.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

void emitOfflineProfileLine(std::string_view message, const AppLogger& logger) noexcept {
    try {
        const std::string line = "[Profiling] " + std::string(message) + "\n";
        if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
            logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
        }
    } catch (...) {
        // Profiling output never fails its caller.
    }
}

}  // namespace sonoscribe
