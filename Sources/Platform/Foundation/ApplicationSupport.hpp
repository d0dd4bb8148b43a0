#pragma once

#include <filesystem>

namespace sonoscribe {

// The current user's home folder: HOME when set and not empty, else the password database's entry, else the
// temporary folder.
std::filesystem::path homeDirectory();

// The per-user application data folder: $XDG_DATA_HOME when set to an absolute path,
// else ~/.local/share (HOME from the environment, else the password database).
std::filesystem::path applicationSupportDirectory();

// Where model repositories are cached: applicationSupportDirectory() / "Sonoscribe" / "Models".
// The engine's model-cache checks and the library's model loaders both use this one rule.
std::filesystem::path modelsBaseDirectory();

}  // namespace sonoscribe
