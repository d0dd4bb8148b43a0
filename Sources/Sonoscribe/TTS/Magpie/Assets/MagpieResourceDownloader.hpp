#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"

namespace sonoscribe {

// The tokenizer files of each language, in download order, in the model folder's "tokenizer" subfolder.
struct MagpieTokenizerFiles {
    static std::string_view tokenizerName(MagpieLanguage language) noexcept;
    static std::vector<std::string> files(MagpieLanguage language);
};

// Makes the Magpie model folder ("magpie-tts" in the cache root) usable on disk: the hub repository when a
// required entry is missing, the optional "decoder_prefill" bundle, and each wanted language's tokenizer files.
// Stateless; every operation blocks while it downloads. Checks are existence tests (a compiled bundle counts
// only when complete), so nothing is requested when everything is in place.
struct MagpieResourceDownloader {
    using ProgressHandler = DownloadProgressHandler;

    // Returns the model folder. `directory` is the cache root (default: the synthesis cache's "Models", made
    // when missing). The repository download's errors and folder-creation errors pass through; a prefill that
    // cannot be fetched is a warning; tokenizer errors are those of ensureTokenizer.
    static std::filesystem::path ensureAssets(const std::set<MagpieLanguage>& languages,
                                              const std::optional<std::filesystem::path>& directory,
                                              bool includePrefill, const ProgressHandler& progress = {});
    // Fetches the language's missing tokenizer files one by one. Throws MagpieError::downloadFailed when a hub
    // address cannot be formed, MagpieError::tokenizerDataMissing(code, file) when a file cannot be fetched or
    // written (files fetched before stay), and the platform's error when the folder cannot be made.
    static void ensureTokenizer(MagpieLanguage language, const std::filesystem::path& repoDirectory);

    static std::filesystem::path constantsDirectory(const std::filesystem::path& repoDirectory);
    static std::filesystem::path tokenizerDirectory(const std::filesystem::path& repoDirectory);
};

}  // namespace sonoscribe
