#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Sonoscribe/ModelNameSet.hpp"

namespace sonoscribe {

// Which files of a hub repository a repository download fetches, from the names its models need. Paths are hub
// paths inside the repository, sub-path included.
//
// A required bundle ("Encoder.mlmodelc") is fetched through its pattern, sub-path + name + "/", which every
// file inside it starts with. Plain files are fetched by their suffix: below the sub-path ".json", ".model" and
// ".bin" files; in a repository without one, ".json" and ".txt" files; with no required names, everything.
class RepoFileSelection {
public:
    RepoFileSelection(std::optional<std::string> subPath, const ModelNameSet& required);

    // Whether the listing descends into a directory.
    bool descendsInto(const std::string& directory) const;
    // Whether a listed file is fetched.
    bool keepsFile(const std::string& file) const;
    // The last components of the required plain files (no bundle, no package) that no listed path ends in;
    // in a repository with a sub-path they are looked for among the files at the repository root.
    ModelNameSet rootFilesMissingFrom(const std::vector<std::string>& listedPaths) const;
    // Whether a file listed at the repository root is one of those missing names.
    static bool isMissingRootFile(const std::string& file, const ModelNameSet& missing);
    // Where a file goes below the repository's local folder: its hub path without the sub-path.
    std::string localPath(const std::string& file) const;

private:
    bool startsWithPattern(const std::string& path) const;
    bool leadsToPattern(const std::string& directory) const;

    std::optional<std::string> subPath_;
    std::string subPrefix_;  // sub-path + "/", or empty
    ModelNameSet required_;
    std::vector<std::string> patterns_;
};

}  // namespace sonoscribe
