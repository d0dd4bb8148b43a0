#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// A private folder for the readers that take a path: created once per process, removed at exit.
const std::filesystem::path& scratchFolder();

// Writes `bytes` to `name` inside the scratch folder (replacing what was there) and returns its path.
std::filesystem::path writeScratchFile(const std::string& name, std::string_view bytes);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
