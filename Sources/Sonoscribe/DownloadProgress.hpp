#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sonoscribe {

// What a progress report is about.
struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };

    Kind kind = Kind::listing;
    std::int64_t completedFiles = 0;  // downloading only
    std::int64_t totalFiles = 0;      // downloading only
    std::string modelName;            // compiling only; empty marks the end

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(std::int64_t completedFiles, std::int64_t totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }

    bool operator==(const DownloadPhase&) const = default;
};

// One progress report. A download followed by a load shares one scale: the download fills at most 0.5,
// loading the models 0.5 to 1.0.
struct DownloadProgress {
    double fractionCompleted = 0.0;
    DownloadPhase phase;

    bool operator==(const DownloadProgress&) const = default;
};

// Receives reports on whichever thread runs the operation; must be safe for that.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace sonoscribe
