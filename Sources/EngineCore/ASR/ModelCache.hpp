#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's checks of the per-user model cache the speech library downloads into. Nothing is kept in
// memory and nothing throws: unreadable items count as incomplete, write and removal errors are ignored.
namespace tallowin::ModelCache {

inline constexpr std::string_view readyMarkerName = ".tallowin-models-ready";

// Where the library keeps one folder per model repository; not created, not checked.
std::optional<std::filesystem::path> modelsBaseDirectory();

// A ".mlmodelc" entry is complete when it holds "coremldata.bin"; any other entry when its size is above 0.
bool entryComplete(const std::filesystem::path& folder, std::string_view entry);

// Every entry complete (stopping at the first that is not), then markerMatches.
bool complete(const std::filesystem::path& folder, const std::vector<std::string>& entries,
              std::string_view version);

// True when the marker names version (white space trimmed) or cannot be read at all.
bool markerMatches(const std::filesystem::path& folder, std::string_view version);

// Writes version as the folder's ready marker, replacing it atomically; nothing when the folder is absent.
void markReady(const std::optional<std::filesystem::path>& dir, std::string_view version);

// Removes the marker and the sentinel files of an existing folder so the next download refetches.
void repairIncomplete(const std::optional<std::filesystem::path>& dir, const std::vector<std::string>& sentinels,
                      std::string_view label);

}  // namespace tallowin::ModelCache
