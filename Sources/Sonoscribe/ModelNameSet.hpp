#pragma once

#include <set>
#include <string>

namespace sonoscribe {

// A set of names relative to a repository's local folder. A name ending in ".mlmodelc" is a compiled bundle
// folder; a name with a "/" lies in a sub-folder.
using ModelNameSet = std::set<std::string>;

}  // namespace sonoscribe
