/*
 * Decides whether a model's files have arrived below a folder. Ordinary names need only something
 * standing at their path. Compiled bundles also need three fixed files, plus every file their
 * program text names through an "@model_path/" prefix. allModelFilesPresent picks the test for
 * each name by its ".mlmodelc" suffix, and every existence check goes through isPresent.
 */
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

namespace sonoscribe {

namespace fs = std::filesystem;

bool ModelFilePresence::isPresent(const fs::path& path) noexcept {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts. The error_code
    // overload keeps this noexcept, and on failure the returned status makes exists give false.
    return fs::exists(fs::symlink_status(path, error));
}

bool ModelFilePresence::compiledBundleComplete(const fs::path& bundle) {
    for (const char* name : {"coremldata.bin", "metadata.json", "model.mil"}) {
        if (!isPresent(bundle / name)) return false;
    }
    std::ifstream program(bundle / "model.mil", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(program), std::istreambuf_iterator<char>()};
    // A file that cannot be opened leaves the stream failed and not at end, which rejects the
    // bundle instead of scanning empty text.
    if (!program.good() && !program.eof()) return false;
    static constexpr std::string_view prefix = "@model_path/";
    // Each reference runs from just after the prefix to the next double quote. Searching again
    // from at + 1 finds every later occurrence.
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const std::size_t begin = at + prefix.size();
        const std::size_t end = text.find('"', begin);
        if (end == std::string::npos) return false;
        const fs::path relative = fs::path(text.substr(begin, end - begin)).lexically_normal();
        // A path that is empty, absolute or starts by climbing out would point outside the bundle,
        // so it rejects it. For example, "weights/../../x" normalises to "../x".
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return false;
        if (!isPresent(bundle / relative)) return false;
    }
    return true;
}

bool ModelFilePresence::allModelFilesPresent(const fs::path& folder, const std::set<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        const fs::path path = folder / name;
        return name.ends_with(".mlmodelc") ? compiledBundleComplete(path) : isPresent(path);
    });
}

}  // namespace sonoscribe
