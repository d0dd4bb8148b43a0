#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace sonoscribe {

class AppLogger;

// Makes the Supertonic3 files available in the model folder "supertonic-3" under a models root (by default
// <synthesis cache>/Models): the models and their two JSON companions, fetched as one repository download, and
// single voice-style files. Stateless; calls block, and concurrent calls may fetch the same files at once.
struct Supertonic3ResourceDownloader {
    using ProgressHandler = DownloadProgressHandler;

    Supertonic3ResourceDownloader() = delete;

    // The model folder, after downloading the repository unless every file that the estimator variant
    // ("dyn-<q>", "ane-<q>" or none) needs is there; a compiled bundle counts only when complete. Throws
    // Supertonic3Error::downloadFailed for a failed download; errors of the default root pass through.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::optional<std::string>& veVariant,
                                              const ProgressHandler& progress = {});

    // The location of the voice's style file, fetched alone from the hub's "voice_styles" when missing. Throws
    // Supertonic3Error::downloadFailed when the fetch fails or the file is still missing after it.
    static std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                                    const std::optional<std::filesystem::path>& directory,
                                                    const ProgressHandler& progress = {});

    // downloadVoiceStyle(), then Supertonic3VoiceStyle::load() of the file.
    static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                                const std::optional<std::filesystem::path>& directory,
                                                const ProgressHandler& progress = {});

    static const AppLogger& logger();

private:
    static std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory);
    static std::filesystem::path defaultCacheRoot();
};

}  // namespace sonoscribe
