/*
 * Fetches the Kokoro synthesiser's files into the local cache only when they are missing. Whole
 * repositories (stage models, shared G2P assets) go through DownloadUtils::downloadRepo after a
 * presence check of their required names. Single files go through fetchFile: it resolves the hub
 * URL, reads the body into memory and writes it with the default writer. The Mandarin helpers walk
 * fixed tables of local and remote names. The two optional helpers catch every error and return
 * none instead.
 */
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>

#include "Platform/Foundation/URL.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/ModelRegistry.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AssetDownloader.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonoscribe {

namespace {

namespace fs = std::filesystem;
using Constants = KokoroAneConstants;

// A file fetched singly: its local name and its name on the hub.
struct Asset {
    std::string_view local;
    std::string_view remote;
};

// The two pinyin tables, fetched in this order into the "g2p" folder; both are required, and an
// error passes up.
constexpr std::array<Asset, 2> kMandarinTables{{
    {Constants::g2pPinyinPhrasesFile, Constants::g2pPinyinPhrasesRemoteFile},
    {Constants::g2pPinyinSingleFile, Constants::g2pPinyinSingleRemoteFile},
}};
// All three HMM tables must be present, or segmentation is given up.
constexpr std::array<Asset, 3> kJiebaTables{{
    {Constants::jiebaHmmStartFile, Constants::jiebaHmmStartRemoteFile},
    {Constants::jiebaHmmTransFile, Constants::jiebaHmmTransRemoteFile},
    {Constants::jiebaHmmEmitFile, Constants::jiebaHmmEmitRemoteFile},
}};
// Only these two g2pW files are fetched; the model bundle is checked later but never downloaded
// here.
constexpr std::array<Asset, 2> kG2pwFiles{{
    {Constants::g2pwVocabFile, Constants::g2pwVocabRemoteFile},
    {Constants::g2pwPolyphonicCharsFile, Constants::g2pwPolyphonicCharsRemoteFile},
}};

// A function-local static, built once on first use; C++ guarantees its initialisation runs only
// once across threads.
const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

// An explicit directory is used as given, without being created; only the default path goes
// through TtsCacheDirectory::ensure, followed by "Models".
fs::path baseFolder(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / KokoroAneResourceDownloader::modelsSubdirectory;
}

// Integer division truncates: 1500 bytes logs as "1" and anything under 1024 as "0".
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024); }

// Fetches one file of a Kokoro repository into `destination`, whose folder exists, and returns its byte count.
std::size_t fetchFile(const std::string& repository, const std::string& hubPath, const fs::path& destination,
                      const std::string& description) {
    // The hub path is percent-encoded before the URL is resolved. The whole body stays in memory
    // until the writer stores it at `destination`.
    const std::string url = ModelRegistry::resolveModel(repository, percentEncodePath(hubPath));
    const std::string body = AssetDownloader::fetchData(url, description, DownloadUtils::sharedSession(), logger());
    AssetDownloader::defaultDataWriter()(body, destination);
    return body.size();
}

// Fetches one file of a Mandarin asset folder on the hub and logs it as cached.
void fetchAsset(const Asset& asset, std::string_view remoteFolder, const fs::path& folder,
                const std::string& description) {
    // The remote name sits under the given hub folder, while the local file keeps its own name
    // directly in `folder`.
    const std::size_t size = fetchFile(Constants::g2pRemoteRepo(), std::string(remoteFolder) + "/" +
                                           std::string(asset.remote), folder / asset.local, description);
    logger().info("Cached " + std::string(asset.local) + " (" + kilobytes(size) + " KB)");
}

// Where the Mandarin tables come from, as the log lines name it.
std::string assetsSource() {
    // Used only in log text.
    return Constants::g2pRemoteRepo() + "/" + std::string(Constants::g2pRemoteSubdir) + "/...";
}

// Rethrowing recovers what() from any std::exception; anything else is reported as "unknown
// error".
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& described) {
        return described.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                                   const ProgressHandler& progress) {
    const fs::path base = baseFolder(directory);
    const Repo repo = variant.repo();
    const fs::path folder = base / repo.folderName();
    const std::string label(variant.rawValue());
    // Presence is judged against the repository's required names with no variant; when all are
    // present, nothing is fetched.
    if (ModelFilePresence::allModelFilesPresent(folder,
                                                ModelNames::getRequiredModelNames(repo, /*variant=*/std::nullopt))) {
        logger().info("Kokoro models (" + label + ") found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Kokoro models (" + label + ") from HuggingFace...");
    // Once the download returns, the folder is returned without checking its contents again.
    DownloadUtils::downloadRepo(repo, base, /*variant=*/std::nullopt, /*additionalModelNames=*/{}, progress);
    return folder;
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(std::string_view voice, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant) {
    std::string name;
    // Characters other than letters, digits and "_" are dropped, so "af heart!" becomes "afheart"
    // and "zf_001" stays as it is.
    for (const std::string& character : UnicodeText::graphemeClusters(voice)) {
        if (UnicodeText::isLetterCharacter(character) || UnicodeText::isNumberCharacter(character) ||
            character == "_") {
            name += character;
        }
    }
    if (name.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + std::string(voice));
    // With the voices subfolder, "zf_001" becomes "voices/zf_001.bin"; without it, "zf_001.bin".
    const std::string relative = (variant.useVoicesSubdir() ? "voices/" : "") + name + ".bin";
    const fs::path destination = repoDirectory / relative;
    // An existing pack is reused without being fetched or validated.
    if (ModelFilePresence::isPresent(destination)) return destination;
    // Creates the parent folder ("voices" included) so the writer has a place for the file.
    fs::create_directories(destination.parent_path());
    logger().info("Downloading voice pack '" + name + "' (" + std::string(variant.rawValue()) +
                  ") from HuggingFace...");
    const Repo repo = variant.repo();
    const std::optional<std::string> subPath = repo.subPath();
    const std::size_t size =
        fetchFile(repo.remotePath(), subPath ? *subPath + "/" + relative : relative, destination, name + " voice pack");
    logger().info("Downloaded voice pack '" + name + "' (" + kilobytes(size) + " KB)");
    return destination;
}

fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory,
                                                        const ProgressHandler& /*progress*/) {
    const fs::path folder = repoDirectory / Constants::g2pSubdir;
    fs::create_directories(folder);
    // Tables already present are skipped. A failure stops the loop, but tables fetched earlier
    // stay, so a later call fetches only what is still missing.
    for (const Asset& asset : kMandarinTables) {
        if (ModelFilePresence::isPresent(folder / asset.local)) continue;
        const std::string name(asset.local);
        logger().info("Downloading Mandarin G2P asset '" + name + "' from " + assetsSource());
        fetchAsset(asset, Constants::g2pRemoteSubdir, folder, "Mandarin G2P asset " + name);
    }
    return folder;
}

// Declared noexcept, so every failure here is caught, logged as a warning, and turned into none.
std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) noexcept {
    fs::path folder;
    try {
        folder = repoDirectory / Constants::g2pSubdir;
        fs::create_directories(folder);
    } catch (...) {
        logger().warning("Could not create jieba HMM cache dir: " + describe(std::current_exception()));
        return std::nullopt;
    }
    // The first table that fails returns none; tables fetched before it stay cached for the next
    // call.
    for (const Asset& asset : kJiebaTables) {
        try {
            if (ModelFilePresence::isPresent(folder / asset.local)) continue;
            const std::string name(asset.local);
            logger().info("Downloading jieba HMM asset '" + name + "' from " + assetsSource());
            fetchAsset(asset, Constants::g2pRemoteSubdir, folder, "jieba HMM asset " + name);
        } catch (...) {
            logger().warning("Jieba HMM asset '" + std::string(asset.local) + "' unavailable (" +
                             describe(std::current_exception()) + "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

// Same pattern as the jieba tables, but failures are logged at info level.
std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) noexcept {
    fs::path folder;
    try {
        folder = repoDirectory / Constants::g2pwSubdir;
        fs::create_directories(folder);
    } catch (...) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + describe(std::current_exception()) +
                      ")");
        return std::nullopt;
    }
    for (const Asset& asset : kG2pwFiles) {
        try {
            if (ModelFilePresence::isPresent(folder / asset.local)) continue;
            fetchAsset(asset, Constants::g2pwRemoteSubdir, folder, "Mandarin g2pW asset " + std::string(asset.local));
        } catch (...) {
            logger().info("g2pW asset '" + std::string(asset.local) + "' unavailable (" +
                          describe(std::current_exception()) + ") — Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    try {
        const fs::path bundle = folder / Constants::g2pwModelBundle;
        // The bundle must already be present; nothing here fetches it, so its absence means
        // dictionary-only output even when both files above are cached.
        if (!ModelFilePresence::isPresent(bundle)) {
            logger().info("g2pW CoreML bundle missing at " + bundle.string() + " — Mandarin G2P will run dict-only");
            return std::nullopt;
        }
        return folder;
    } catch (...) {
        return std::nullopt;
    }
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const ProgressHandler& progress) {
    const fs::path base = baseFolder(directory);
    const Repo repo = Repo::kokoro;
    // Checks the shared English G2P names in <base>/kokoro; if all are present, there is no
    // download.
    if (ModelFilePresence::allModelFilesPresent(base / repo.folderName(), ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    // The "g2p-only" variant fetches just the G2P files of the kokoro repository into base.
    DownloadUtils::downloadRepo(repo, base, "g2p-only", {}, progress);
}

}  // namespace sonoscribe
