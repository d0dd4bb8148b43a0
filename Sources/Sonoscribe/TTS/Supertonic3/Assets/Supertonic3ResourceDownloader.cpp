/*
 * Makes Supertonic3 files present under a models root, which is either the directory given or the
 * TTS cache folder from TtsCacheDirectory::ensureModels(). Each entry point looks in the cache
 * first and touches the network only when something is missing. Any download exception becomes
 * Supertonic3Error::downloadFailed carrying the original message. ensureModels() fetches the whole
 * repository into the root. downloadVoiceStyle() fetches only from "voice_styles" into the model
 * folder, and loadVoiceStyle() builds on it.
 */
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include <exception>

#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

// A function-local static: it is built once on first use and shared by every call.
const AppLogger& Supertonic3ResourceDownloader::logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

fs::path Supertonic3ResourceDownloader::defaultCacheRoot() {
    return TtsCacheDirectory::ensureModels();
}

fs::path Supertonic3ResourceDownloader::modelsRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultCacheRoot();
}

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const ProgressHandler& progress) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::supertonic3).folderName();
    // The required file list depends on veVariant, so choosing another estimator variant can
    // trigger a download even when the base files are cached.
    if (ModelFilePresence::allModelFilesPresent(folder, ModelNames::Supertonic3::requiredFiles(veVariant))) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The repository is fetched against the root. The folder is returned as root plus the
        // repository's folder name, with no second presence check.
        DownloadUtils::downloadRepo(Repo::supertonic3, root, veVariant, {}, progress);
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return folder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const ProgressHandler& progress) {
    const fs::path folder = modelsRoot(directory) / Repo(Repo::supertonic3).folderName();
    const std::string name(voice.rawValue());
    const fs::path location = folder / voice.fileName();
    if (ModelFilePresence::isPresent(location)) {
        logger().info("Supertonic-3 voice " + name + " found in cache");
        return location;
    }
    logger().info("Downloading Supertonic-3 voice " + name + " from HuggingFace\u2026");
    const std::string wanted = voice.fileName();
    try {
        // Only the "voice_styles" subdirectory is fetched, with a path predicate built from this
        // voice's file name.
        DownloadUtils::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, progress,
                                            [&](const std::string& path) { return path != wanted; });
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed("voice " + name + ": " + error.what());
    }
    // Checked again because the filtered fetch can complete without having written this file.
    if (!ModelFilePresence::isPresent(location)) {
        throw Supertonic3Error::downloadFailed("voice " + name + " missing after download");
    }
    return location;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const ProgressHandler& progress) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progress));
}

}  // namespace sonoscribe
