/*
 * Makes the Magpie model folder ready on disk before synthesis. ensureAssets picks the cache root
 * and downloads the whole hub repository only when a required model fails its presence test. It
 * then tries the optional decoder_prefill bundle and fetches each requested language's tokenizer
 * files through ensureTokenizer. MagpieTokenizerFiles turns a language into the file names it
 * needs, built from the tokenizer's base name. Every path is tested before it is downloaded, so a
 * second call over a complete folder fetches nothing.
 */
#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"

#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/ModelRegistry.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AssetDownloader.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("MagpieResourceDownloader");
    return instance;
}

// A compiled bundle counts only when complete: the repository download brings every ".json", so a bundle
// folder may hold nothing but its metadata.
bool entryPresent(const fs::path& path) {
    return path.extension() == ".mlmodelc" ? ModelFilePresence::compiledBundleComplete(path)
                                           : ModelFilePresence::isPresent(path);
}

// True only when every name in the required Magpie model list passes entryPresent; a single
// missing or incomplete entry makes ensureAssets download the repository.
bool modelFolderPresent(const fs::path& folder) {
    for (const std::string& name : ModelNames::Magpie::requiredModels()) {
        if (!entryPresent(folder / name)) return false;
    }
    return true;
}

}  // namespace

std::string_view MagpieTokenizerFiles::tokenizerName(MagpieLanguage language) noexcept {
    // Each language maps to its tokenizer's base name: French and Hindi use character tokenizers
    // and the rest use phoneme ones. files() builds every file name from this base.
    switch (language) {
        case MagpieLanguage::english: return "english_phoneme";
        case MagpieLanguage::spanish: return "spanish_phoneme";
        case MagpieLanguage::german: return "german_phoneme";
        case MagpieLanguage::french: return "french_chartokenizer";
        case MagpieLanguage::italian: return "italian_phoneme";
        case MagpieLanguage::vietnamese: return "vietnamese_phoneme";
        case MagpieLanguage::mandarin: return "mandarin_phoneme";
        case MagpieLanguage::hindi: return "hindi_chartokenizer";
    }
    return {};
}

std::vector<std::string> MagpieTokenizerFiles::files(MagpieLanguage language) {
    const std::string name(tokenizerName(language));
    // French and Hindi need only the token map, and German adds a heteronym list to the
    // dictionary. Mandarin uses fixed names, including the pinyin and jieba tables. The other four
    // languages fall through to the token map and phoneme dictionary, so English gives
    // english_phoneme_token2id.json, then english_phoneme_phoneme_dict.json.
    switch (language) {
        case MagpieLanguage::french:
        case MagpieLanguage::hindi: return {name + "_token2id.json"};
        case MagpieLanguage::german:
            return {name + "_token2id.json", name + "_phoneme_dict.json", name + "_heteronyms.json"};
        case MagpieLanguage::mandarin:
            return {"mandarin_phoneme_token2id.json",         "mandarin_phoneme_pinyin_dict.json",
                    "mandarin_phoneme_tone_dict.json",        "mandarin_phoneme_ascii_letter_dict.json",
                    "mandarin_pypinyin_char_dict.json",       "mandarin_pypinyin_phrase_dict.json",
                    "mandarin_jieba_dict.json"};
        case MagpieLanguage::english:
        case MagpieLanguage::spanish:
        case MagpieLanguage::italian:
        case MagpieLanguage::vietnamese: break;
    }
    return {name + "_token2id.json", name + "_phoneme_dict.json"};
}

fs::path MagpieResourceDownloader::constantsDirectory(const fs::path& repoDirectory) {
    return repoDirectory / MagpieConstants::Files::constantsDir;
}

fs::path MagpieResourceDownloader::tokenizerDirectory(const fs::path& repoDirectory) {
    return repoDirectory / MagpieConstants::Files::tokenizerDir;
}

fs::path MagpieResourceDownloader::ensureAssets(const std::set<MagpieLanguage>& languages,
                                                const std::optional<fs::path>& directory, bool includePrefill,
                                                const ProgressHandler& progress) {
    // With no directory given, the default cache's models folder is used, and it is created when
    // absent.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensureModels();
    const Repo repo = Repo::magpieTts;
    const fs::path folder = root / repo.folderName();
    // A missing required entry triggers the whole repository download rather than a fetch of that
    // entry alone.
    if (modelFolderPresent(folder)) {
        logger().info("Magpie TTS models found in cache");
    } else {
        logger().info("Downloading Magpie TTS models from HuggingFace\u2026");
        DownloadUtils::downloadRepo(repo, root, /*variant=*/std::nullopt, /*additionalModelNames=*/{}, progress);
    }

    const fs::path prefill = folder / MagpieConstants::Files::decoderPrefill;
    // The prefill bundle is fetched only when asked for and not already complete. Any
    // std::exception from the fetch is logged as a warning and swallowed, so ensureAssets still
    // returns the folder.
    if (includePrefill && !entryPresent(prefill)) {
        logger().info("Fetching optional decoder_prefill model");
        try {
            DownloadUtils::downloadSubdirectory(repo, std::string(MagpieConstants::Files::decoderPrefill), folder);
        } catch (const std::exception& error) {
            logger().warning("decoder_prefill unavailable; falling back to step-by-step prefill: " +
                             std::string(error.what()));
        }
    }

    // Tokenizers go under the model folder one language at a time, and the first language that
    // fails stops the loop with its error.
    for (const MagpieLanguage language : languages) ensureTokenizer(language, folder);
    return folder;
}

void MagpieResourceDownloader::ensureTokenizer(MagpieLanguage language, const fs::path& repoDirectory) {
    const std::vector<std::string> files = MagpieTokenizerFiles::files(language);
    const fs::path folder = tokenizerDirectory(repoDirectory);
    // The tokenizer folder must exist before any file is written into it.
    if (!ModelFilePresence::isPresent(folder)) fs::create_directories(folder);
    for (const std::string& file : files) {
        const fs::path destination = folder / file;
        // Files already on disk are skipped, so a call that failed part way resumes at the first
        // missing file.
        if (ModelFilePresence::isPresent(destination)) continue;
        const std::string hubPath = std::string(MagpieConstants::Files::tokenizerDir) + "/" + file;
        logger().info("Downloading Magpie tokenizer file: " + hubPath);
        std::string url;
        try {
            // A failure to form the hub address becomes downloadFailed, which carries the
            // resolver's message.
            url = ModelRegistry::resolveModel(MagpieConstants::huggingFaceRepo(), hubPath);
        } catch (const std::exception& error) {
            throw MagpieError::downloadFailed("failed to resolve HF URL for " + hubPath + ": " + error.what());
        }
        // Fetch and write errors alike become tokenizerDataMissing, naming the language code and
        // the file; the underlying message is dropped.
        try {
            const std::string bytes = AssetDownloader::fetchData(url, "magpie tokenizer " + file,
                                                                 DownloadUtils::sharedSession(), logger());
            AssetDownloader::defaultDataWriter()(bytes, destination);
        } catch (const std::exception&) {
            throw MagpieError::tokenizerDataMissing(std::string(language.rawValue()), file);
        }
    }
}

}  // namespace sonoscribe
