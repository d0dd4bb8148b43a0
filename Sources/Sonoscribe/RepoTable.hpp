#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Sonoscribe/ModelNameSet.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// How a repository's local folder is named.
enum class RepoFolderRule : std::uint8_t {
    stripCoreml,  // the hub name with every "-coreml" removed
    keepName,     // the hub name unchanged
    explicitName  // a folder of its own
};

// One model repository: where it is on the hub, where it goes on disk and which of its files a model set needs.
struct RepoRow {
    Repo::Value repo;
    std::string_view name;     // hub name without the organisation: the root, or root + "/" + variant label
    std::string_view subPath;  // empty: the files sit at the repository's top level
    RepoFolderRule folderRule;
    std::string_view folder;  // for RepoFolderRule::explicitName
    // The names that must exist in the local folder for a variant text; a family's own required set, which
    // the variant may narrow within that family.
    ModelNameSet (*requiredNames)(const std::optional<std::string>& variant);
};

// The row of `repo`; every repository has exactly one, checked at compile time.
const RepoRow& repoRow(Repo repo);

}  // namespace sonoscribe
