/*
 * Makes sure StyleTTS2's files are in the synthesis cache, checking presence through
 * ModelFilePresence and calling DownloadUtils or AssetDownloader only for what is missing. Each
 * transfer runs inside wrapped(), which turns its failure into StyleTTS2Error::downloadFailed with
 * a prefix naming what was fetched. Folder creation and presence checks are not wrapped, and
 * nothing is kept between calls.
 */
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include <exception>
#include <string>
#include <vector>

#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/ModelRegistry.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AssetDownloader.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonoscribe {

namespace {

namespace fs = std::filesystem;

// Created on first use; C++ makes the initialisation of a function-local static thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// Runs a transfer, reporting any failure as downloadFailed with `prefix` before the failure's text.
template <typename Transfer>
auto wrapped(const std::string& prefix, Transfer&& transfer) {
    // Returns whatever the transfer returns, so the same helper serves void downloads and the URL
    // lookup.
    try {
        return transfer();
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(prefix + error.what());
    } catch (...) {
        // Catches throws not derived from std::exception, which have no text to append.
        throw StyleTTS2Error::downloadFailed(prefix + "unknown error");
    }
}

}  // namespace

fs::path StyleTTS2ResourceDownloader::defaultCacheRoot() {
    return TtsCacheDirectory::ensureModels();
}

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const ProgressHandler& progress) {
    const fs::path base = directory ? *directory : defaultCacheRoot();
    const Repo repo = Repo::styletts2;
    const fs::path folder = base / repo.folderName();
    // The network is skipped only when every required bundle is present. A partial folder triggers
    // a full repository download into base, and the folder is returned without checking again.
    if (ModelFilePresence::allModelFilesPresent(folder, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    wrapped("", [&] {
        DownloadUtils::downloadRepo(repo, base, /*variant=*/std::nullopt, /*additionalModelNames=*/{}, progress);
    });
    return folder;
}

void StyleTTS2ResourceDownloader::ensureBucket(std::int64_t bucket, const fs::path& repoDirectory) {
    const ModelNameSet names = ModelNames::StyleTTS2::bucketModels(bucket);
    // An empty name set means the size is not a known bucket.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(bucket);
    std::vector<std::string> missing;
    // Each bundle is checked on its own, so only the missing ones are fetched.
    for (const std::string& name : names) {
        if (!ModelFilePresence::allModelFilesPresent(repoDirectory, {name})) missing.push_back(name);
    }
    if (missing.empty()) return;
    const std::string label = "bucket T=" + std::to_string(bucket);
    logger().info("Fetching StyleTTS2 " + label + " (" + std::to_string(missing.size()) + " bundles)");
    for (const std::string& name : missing) {
        // The first failure stops the remaining bundles; for bucket 128 its message begins "bucket
        // T=128 bundle <name> — ".
        wrapped(label + " bundle " + name + " \u2014 ",
                [&] { DownloadUtils::downloadSubdirectory(Repo::styletts2, name, repoDirectory); });
    }
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
    // Always under the default root, whatever folder the engine uses. An error from
    // create_directories passes up unwrapped.
    const fs::path folder = defaultCacheRoot() / Repo(Repo::kokoro).folderName();
    fs::create_directories(folder);
    const fs::path file = folder / lexiconFile;
    if (ModelFilePresence::isPresent(file)) return folder;
    const std::string name(lexiconFile);
    const std::string prefix = name + ": ";
    // The URL lookup and the transfer both report failures prefixed with the lexicon's file name.
    const std::string url =
        wrapped(prefix, [&] { return ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), name); });
    AssetDownloader::Descriptor descriptor;
    descriptor.description = name;
    descriptor.remoteURL = url;
    descriptor.destinationURL = file;
    descriptor.skipIfExists = true;
    wrapped(prefix, [&] { AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger()); });
    return folder;
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& /*directory*/,
                                                  const ProgressHandler& progress) {
    const fs::path root = defaultCacheRoot();
    const Repo repo = Repo::kokoro;
    // The directory argument is unused; both the check and the download use the default root.
    if (ModelFilePresence::allModelFilesPresent(root / repo.folderName(), ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    wrapped("kokoro G2P assets: ", [&] { DownloadUtils::downloadRepo(repo, root, "g2p-only", {}, progress); });
}

}  // namespace sonoscribe
