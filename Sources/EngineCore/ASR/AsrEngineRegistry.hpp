#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "EngineCore/ASR/AsrEngine.hpp"

// The one place that maps engine ids to engine kinds.
namespace tallowin::AsrEngineRegistry {

inline constexpr std::string_view defaultId = "parakeet-tdt-v3";

// Every engine id the host may ask for, with its version.
const std::map<std::string, std::string>& engineVersions();

// Exact, case-sensitive.
bool isKnown(std::string_view id);

// Whether the id's models are complete on disk; false for an unknown id.
bool modelsCached(std::string_view id);

// A new, unprepared engine. Any id but the two Nemotron ones gives the Parakeet engine, which alone takes the
// language.
std::shared_ptr<AsrEngine> make(std::string_view id, const std::string& language);

}  // namespace tallowin::AsrEngineRegistry
