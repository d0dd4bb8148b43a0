#pragma once

#include <filesystem>

namespace sonoscribe {

// The per-user synthesis cache folder, ~/.cache/sonoscribe; the engines keep their models in its "Models".
struct TtsCacheDirectory {
    // The folder, created with its missing parents when absent. Throws std::filesystem::filesystem_error when it
    // cannot be created, or when something that is not a folder stands at its path.
    static std::filesystem::path ensure();
    // Its "Models" folder, created likewise.
    static std::filesystem::path ensureModels();
};

}  // namespace sonoscribe
