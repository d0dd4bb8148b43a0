#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace sonoscribe {

// Whether model files have arrived in a local folder. Downloads rename each file into place only when it is
// complete, so a file that exists counts as complete.
class ModelFilePresence {
public:
    ModelFilePresence() = delete;

    // Something (a file, a folder, even a dangling link) stands at the path.
    static bool isPresent(const std::filesystem::path& path) noexcept;
    // A compiled bundle whose files have all arrived: its description, program and every weight file the
    // program names.
    static bool compiledBundleComplete(const std::filesystem::path& bundle);
    // Every name is there below `folder`: a compiled bundle ("*.mlmodelc") only once complete, so an interrupted
    // download is resumed rather than failing every later load; any other name as soon as something stands there.
    static bool allModelFilesPresent(const std::filesystem::path& folder, const std::set<std::string>& names);
};

}  // namespace sonoscribe
