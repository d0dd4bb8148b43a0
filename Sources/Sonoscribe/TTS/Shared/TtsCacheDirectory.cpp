/*
 * Finds or creates the per-user synthesis cache folder under the home directory and its "Models"
 * subfolder. ensure rejects a non-folder at the path; ensureModels builds on ensure, so it applies
 * the same check.
 */
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"

#include <system_error>

#include "Platform/Foundation/ApplicationSupport.hpp"

namespace sonoscribe {

std::filesystem::path TtsCacheDirectory::ensure() {
    const std::filesystem::path folder = homeDirectory() / ".cache" / "sonoscribe";
    std::error_code error;
    // The error_code overload does not throw; a missing path gives a status that is neither a
    // folder nor existing, so the code goes on to create it.
    const auto status = std::filesystem::status(folder, error);
    if (std::filesystem::is_directory(status)) return folder;
    if (std::filesystem::exists(status)) {
        // Handing back a plain file would only move the failure into every caller that writes beneath it.
        throw std::filesystem::filesystem_error("Synthesis cache folder is not a folder", folder,
                                                std::make_error_code(std::errc::not_a_directory));
    }
    // This overload throws filesystem_error when the folder cannot be made.
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path TtsCacheDirectory::ensureModels() {
    const std::filesystem::path folder = ensure() / "Models";
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace sonoscribe
