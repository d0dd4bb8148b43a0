/*
 * log prefixes the message, adds a newline and writes it to standard error through writeAll, which
 * loops over partial writes until every byte is out or write fails.
 */
#include "EngineCore/Util/Log.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace tallowin {

void log(std::string_view message) {
    std::string line;
    // 20 covers the 18-byte prefix plus the newline.
    line.reserve(message.size() + 20);
    line.append("[tallowin-engine] ").append(message).push_back('\n');
    (void)writeAll(line, STDERR_FILENO);
}

bool writeAll(std::string_view bytes, int fd) {
    const char* rest = bytes.data();
    std::size_t remaining = bytes.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, rest, remaining);
        if (written > 0) {
            rest += written;
            remaining -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace tallowin
