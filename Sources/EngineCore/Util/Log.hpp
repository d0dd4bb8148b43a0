#pragma once

#include <cstddef>
#include <string_view>

namespace tallowin {

// One line on standard error, prefixed "[tallowin-engine] ". Takes no lock; a failed write is ignored.
void log(std::string_view message);

// Writes every byte, retrying on EINTR. False when write(2) fails or writes nothing.
bool writeAll(std::string_view bytes, int fd);

}  // namespace tallowin
