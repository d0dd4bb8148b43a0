/*
 * Finds or downloads a PocketTTS language pack, the Mimi encoder and single voices under a
 * repository folder in a cache directory. ensureModels returns at once when every required model
 * for the precision is on disk, and then only tries to backfill bos_before_voice.bin, logging any
 * failure. Otherwise it downloads the language's subdirectory, filtered by shouldSkipAsset, and
 * deletes the flowlm step file of the other precision. ensureVoice fetches a missing voice file,
 * then leaves parsing to PocketTtsConstantsLoader.
 */
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/ModelRegistry.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AssetDownloader.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
using Downloader = PocketTtsResourceDownloader;

namespace {

constexpr std::string_view kBosBeforeVoice = "bos_before_voice.bin";

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// True only when every name from requiredModels(precision) exists under languageRoot; an empty
// list counts as present.
bool packPresent(const fs::path& languageRoot, PocketTtsPrecision precision) {
    for (const std::string& name : ModelNames::PocketTTS::requiredModels(precision)) {
        if (!fs::exists(languageRoot / name)) return false;
    }
    return true;
}

// A "constants_bin" file of the language pack on the hub.
std::string remoteFile(PocketTtsLanguage language, std::string_view file) {
    const std::string path = language.repoSubdirectory() + "/" +
                             std::string(ModelNames::PocketTTS::constantsBinDir) + "/" + std::string(file);
    return ModelRegistry::resolveModel(Repo(Repo::pocketTts).rawValue(), path);
}

std::string fetch(const std::string& url, const std::string& description) {
    return AssetDownloader::fetchData(url, description, DownloadUtils::sharedSession(), logger());
}

}  // namespace

fs::path Downloader::repositoryFolder(const std::optional<fs::path>& directory) {
    // Uses the caller's directory when one is given, and the shared TTS cache directory otherwise.
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
    return base / PocketTtsConstants::defaultModelsSubdirectory / Repo(Repo::pocketTts).folderName();
}

fs::path Downloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                  PocketTtsPrecision precision, const DownloadProgressHandler& progress) {
    const fs::path repository = repositoryFolder(directory);
    const std::string subdirectory = language.repoSubdirectory();
    const fs::path languageRoot = repository / subdirectory;
    const std::string raw(language.rawValue());
    const std::string precisionName(toString(precision));

    if (packPresent(languageRoot, precision)) {
        logger().info("PocketTTS " + raw + " (" + precisionName + ") models found in cache");
        try {
            // A failed backfill is caught so that a cached pack is still returned; only cloned
            // voices depend on this file.
            ensureBosBeforeVoice(language, languageRoot);
        } catch (const std::exception& error) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " + error.what() +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        return languageRoot;
    }

    logger().info("Downloading PocketTTS " + raw + " (" + precisionName + ") language pack from HuggingFace (" +
                  subdirectory + ")...");
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, subdirectory, repository, progress,
                                        [](const std::string& path) { return shouldSkipAsset(path); });
    // Runs only after a fresh download, and, being noexcept, it only logs failures.
    removeUnusedFlowlmVariant(languageRoot, precision);
    return languageRoot;
}

void Downloader::removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) noexcept {
    // Any precision other than fp16 removes the fp16 file; fp16 removes the int8 file.
    const PocketTtsPrecision other =
        keeping == PocketTtsPrecision::fp16 ? PocketTtsPrecision::int8 : PocketTtsPrecision::fp16;
    const std::string file(ModelNames::PocketTTS::flowlmStepFileFor(other));
    // The error_code overloads keep this from throwing, and an exists() failure is treated as
    // absent.
    std::error_code error;
    if (!fs::exists(languageRoot / file, error)) return;
    fs::remove_all(languageRoot / file, error);
    if (error) {
        logger().warning("Failed to remove unused PocketTTS variant " + file + ": " + error.message());
    } else {
        logger().info("Removed unused PocketTTS variant on disk: " + file);
    }
}

fs::path Downloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repository = repositoryFolder(directory);
    const std::string name(ModelNames::PocketTTS::mimiEncoderFile);
    const fs::path encoder = repository / name;
    if (fs::exists(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    // The repository folder is created before the download targets it.
    fs::create_directories(repository);
    logger().info("Downloading Mimi encoder for voice cloning...");
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, name, repository);
    // The download can return without producing the file, so its presence is checked again.
    if (!fs::exists(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

PocketTtsVoiceData Downloader::ensureVoice(std::string_view voice, PocketTtsLanguage language,
                                           const fs::path& languageRoot) {
    const std::string cleaned = PocketTtsConstantsLoader::sanitizedVoiceName(voice);
    // An empty cleaned name fails here, before any network request.
    if (cleaned.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
    const std::string file = cleaned + ".safetensors";
    const fs::path local = languageRoot / ModelNames::PocketTTS::constantsBinDir / file;
    if (!fs::exists(local)) {
        const std::string url = remoteFile(language, file);
        const std::string raw(language.rawValue());
        logger().info("Downloading voice '" + cleaned + "' for " + raw + " from HuggingFace (" + file + ")...");
        const std::string bytes = fetch(url, cleaned + " voice prompt (" + raw + ")");
        // The file is written under the cleaned name; loadVoice cleans the raw name the same way,
        // so it reads the file just written.
        AssetDownloader::defaultDataWriter()(bytes, local);
        logger().info("Downloaded voice '" + cleaned + "' (" + std::to_string(bytes.size() / 1024) + " KB)");
    }
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

void Downloader::ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    const fs::path folder = languageRoot / ModelNames::PocketTTS::constantsBinDir;
    const fs::path target = folder / kBosBeforeVoice;
    // An existing file is kept as is, with no download.
    if (fs::exists(target)) return;
    fs::create_directories(folder);
    const std::string url = remoteFile(language, kBosBeforeVoice);
    const std::string raw(language.rawValue());
    logger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
    const std::string bytes = fetch(url, "bos_before_voice.bin (" + raw + ")");
    AssetDownloader::defaultDataWriter()(bytes, target);
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes.size()) + " bytes)");
}

// Skips a path whose last segment is ".DS_Store" or "verify.wav", or ends in ".mlpackage"; any
// path inside a .mlpackage folder; and any path with a segment exactly "constants". So
// "en/constants/x.bin" is skipped and "en/constants_bin/x.bin" is kept.
bool Downloader::shouldSkipAsset(std::string_view hubPath) {
    const std::size_t slash = hubPath.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? hubPath : hubPath.substr(slash + 1);
    if (last == ".DS_Store" || last == "verify.wav" || last.ends_with(".mlpackage")) return true;
    if (hubPath.find(".mlpackage/") != std::string_view::npos) return true;
    std::size_t begin = 0;
    // find returns npos on the last segment, which min turns into size; begin then becomes size+1
    // and the loop ends. The <= also visits an empty trailing segment after a final slash.
    while (begin <= hubPath.size()) {
        const std::size_t end = std::min(hubPath.find('/', begin), hubPath.size());
        if (hubPath.substr(begin, end - begin) == "constants") return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace sonoscribe
