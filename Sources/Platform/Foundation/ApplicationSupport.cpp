/*
 * Resolves per-user folders from the environment, falling back to the password database and then
 * the temporary folder, so every function returns a path even with HOME unset; no folder is
 * created.
 */
#include "Platform/Foundation/ApplicationSupport.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace sonoscribe {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return home;
    }
    // getpwuid yields null for a user with no entry, and then the temporary folder is used.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return std::filesystem::temp_directory_path();
}

std::filesystem::path applicationSupportDirectory() {
    // The XDG rules ignore relative values.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path modelsBaseDirectory() {
    return applicationSupportDirectory() / "Sonoscribe" / "Models";
}

}  // namespace sonoscribe
