#pragma once

#include <filesystem>
#include <string>

namespace sonoscribe {

// The whole file as bytes. Throws std::filesystem::filesystem_error when it cannot be opened or read.
std::string readFileContents(const std::filesystem::path& path);

}  // namespace sonoscribe
