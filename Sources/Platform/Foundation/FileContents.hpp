#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sonoscribe {

// The whole file as bytes. Throws std::filesystem::filesystem_error when it cannot be opened or read.
std::string readFileContents(const std::filesystem::path& path);

// Writes the bytes to a temporary file beside `path` and renames it over `path`, so a file already there is
// replaced only by a complete one and survives any failure (a folder there is never replaced). Throws
// std::filesystem::filesystem_error.
void writeFileContents(const std::filesystem::path& path, std::string_view content);

}  // namespace sonoscribe
