/*
 * Judges and maintains the state of downloaded model folders. An entry counts as complete when a
 * file is present or non-empty, and a ready marker file holds the version text. complete checks
 * the entries first and the marker last. markReady writes the marker after a successful
 * preparation. repairIncomplete deletes the marker and chosen sentinel files so the downloader
 * fetches again. Filesystem errors are caught in error codes or ignored, never thrown.
 */
#include "EngineCore/ASR/ModelCache.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "EngineCore/Util/Log.hpp"
#include "EngineCore/Util/UnicodeText.hpp"
#include "Platform/Foundation/ApplicationSupport.hpp"

namespace tallowin::ModelCache {

namespace fs = std::filesystem;

namespace {

bool itemExists(const fs::path& path) {
    std::error_code error;
    // symlink_status makes a dangling symlink count as existing. An error yields a status that
    // does not exist, so the result is false.
    return fs::exists(fs::symlink_status(path, error));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<fs::path> modelsBaseDirectory() {
    fs::path base = sonoscribe::modelsBaseDirectory();
    // An empty path from the platform means there is no models directory.
    if (base.empty()) {
        return std::nullopt;
    }
    return base;
}

bool entryComplete(const fs::path& folder, std::string_view entry) {
    const fs::path item = folder / fs::path(std::string(entry));
    if (endsWith(entry, ".mlmodelc")) {
        std::error_code error;
        // Only coremldata.bin is checked inside a compiled model folder; its other files are not
        // looked at.
        return fs::exists(item / "coremldata.bin", error);
    }
    struct stat attributes {};
    // stat follows symlinks. A missing item, a failing stat or a zero-byte file all count as
    // incomplete.
    return ::stat(item.c_str(), &attributes) == 0 && attributes.st_size > 0;
}

bool complete(const fs::path& folder, const std::vector<std::string>& entries, std::string_view version) {
    for (const std::string& entry : entries) {
        if (!entryComplete(folder, entry)) {
            return false;
        }
    }
    return markerMatches(folder, version);
}

bool markerMatches(const fs::path& folder, std::string_view version) {
    const fs::path marker = folder / readyMarkerName;
    std::error_code error;
    // A marker that is a directory, cannot be opened, is missing, fails to read or is not UTF-8
    // counts as matching. Only readable text naming another version fails.
    if (fs::is_directory(marker, error)) {
        return true;
    }
    std::ifstream file(marker, std::ios::binary);
    if (!file) {
        return true;
    }
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad() || !isValidUtf8(content)) {
        return true;
    }
    // Whitespace is trimmed, so "0.15.2\n" on disk matches version "0.15.2".
    return trimmedWhitespace(content) == version;
}

void markReady(const std::optional<fs::path>& dir, std::string_view version) {
    if (!dir || !itemExists(*dir)) {
        return;
    }
    // Write beside the marker, then rename over it, so a reader sees the old marker or the new one.
    static std::atomic<unsigned> serial{0};
    const fs::path marker = *dir / readyMarkerName;
    fs::path temporary = marker;
    // The process id plus a per-process counter keeps temporary names distinct between concurrent
    // callers. For example, process 4242's first call writes ".tallowin-models-ready.tmp-4242-0".
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    bool written = false;
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (file) {
            file.write(version.data(), static_cast<std::streamsize>(version.size()));
            file.flush();
            // The write counts only if the stream is still good after the flush.
            written = static_cast<bool>(file);
        }
    }
    std::error_code error;
    if (written) {
        // rename replaces an existing marker in one step. On success the temporary file is gone.
        fs::rename(temporary, marker, error);
        if (!error) {
            return;
        }
    }
    // If writing or renaming failed, the temporary file is removed and any old marker stays in
    // place.
    fs::remove(temporary, error);
}

void repairIncomplete(const std::optional<fs::path>& dir, const std::vector<std::string>& sentinels,
                      std::string_view label) {
    if (!dir || !itemExists(*dir)) {
        return;
    }
    log("ASR model cache at " + std::string(label) + " is incomplete — refetching missing files");
    std::error_code ignored;
    // The marker goes first, so the folder can no longer pass as ready, then each sentinel file is
    // removed.
    fs::remove(*dir / readyMarkerName, ignored);
    for (const std::string& sentinel : sentinels) {
        fs::remove(*dir / fs::path(sentinel), ignored);
    }
}

}  // namespace tallowin::ModelCache
