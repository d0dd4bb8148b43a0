/*
 * Decides which listed hub paths a repository download fetches and where each one lands locally.
 * The constructor builds one prefix pattern per required name. descendsInto and keepsFile are
 * asked about each directory and file of the listing, and combine pattern prefixes with suffix
 * rules. After listing, rootFilesMissingFrom names the required plain files that were not seen,
 * and isMissingRootFile picks those out of the root listing. localPath strips the sub-path.
 */
#include "Sonoscribe/RepoFileSelection.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace sonoscribe {

namespace {

bool endsWithAny(const std::string& path, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view suffix) { return path.ends_with(suffix); });
}

// When there is no "/", npos + 1 wraps to 0 and the whole path is returned; "a/b/c.json" gives
// "c.json".
std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

// With sub-path "160ms" and name "Encoder.mlmodelc", the pattern is "160ms/Encoder.mlmodelc/".
RepoFileSelection::RepoFileSelection(std::optional<std::string> subPath, const ModelNameSet& required)
    : subPath_(std::move(subPath)), subPrefix_(subPath_ ? *subPath_ + "/" : std::string()), required_(required) {
    for (const std::string& name : required_) {
        patterns_.push_back(subPrefix_ + name + "/");
    }
}

bool RepoFileSelection::startsWithPattern(const std::string& path) const {
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const std::string& pattern) { return path.starts_with(pattern); });
}

// True when the directory is an ancestor of a pattern: "160ms" leads to "160ms/Encoder.mlmodelc/".
bool RepoFileSelection::leadsToPattern(const std::string& directory) const {
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const std::string& pattern) { return pattern.starts_with(directory + "/"); });
}

// With a sub-path, everything at or below it is entered. Without one, only directories inside or
// above a pattern are entered, or all directories when there are no required names.
bool RepoFileSelection::descendsInto(const std::string& directory) const {
    if (subPath_) {
        return directory == *subPath_ || directory.starts_with(subPrefix_) || startsWithPattern(directory) ||
               leadsToPattern(directory);
    }
    return patterns_.empty() || startsWithPattern(directory) || leadsToPattern(directory);
}

// With a sub-path, files outside it are kept only through a pattern or when nothing is required;
// suffix matches count only below the sub-path.
bool RepoFileSelection::keepsFile(const std::string& file) const {
    if (subPath_) {
        return (file.starts_with(subPrefix_) && endsWithAny(file, {".json", ".model", ".bin"})) ||
               startsWithPattern(file) || patterns_.empty();
    }
    return patterns_.empty() || startsWithPattern(file) || endsWithAny(file, {".json", ".txt"});
}

ModelNameSet RepoFileSelection::rootFilesMissingFrom(const std::vector<std::string>& listedPaths) const {
    ModelNameSet listedNames;
    for (const std::string& path : listedPaths) {
        listedNames.insert(lastComponent(path));
    }
    ModelNameSet missing;
    for (const std::string& name : required_) {
        // Bundles and packages are fetched through patterns, so only plain files are checked.
        // Matching by last component lets any listed ".../b.json" satisfy a required "a/b.json".
        if (!name.ends_with(".mlmodelc") && !name.ends_with(".mlpackage") && !listedNames.contains(lastComponent(name))) {
            missing.insert(lastComponent(name));
        }
    }
    return missing;
}

bool RepoFileSelection::isMissingRootFile(const std::string& file, const ModelNameSet& missing) {
    return missing.contains(lastComponent(file));
}

std::string RepoFileSelection::localPath(const std::string& file) const {
    // "160ms/Encoder.mlmodelc/x.bin" becomes "Encoder.mlmodelc/x.bin", while paths outside the
    // sub-path are kept whole.
    return subPath_ && file.starts_with(subPrefix_) ? file.substr(subPrefix_.size()) : file;
}

}  // namespace sonoscribe
