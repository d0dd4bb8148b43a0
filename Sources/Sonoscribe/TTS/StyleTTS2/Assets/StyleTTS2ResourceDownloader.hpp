#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Sonoscribe/DownloadProgress.hpp"

namespace sonoscribe {

// Puts what the StyleTTS2 engine needs into the synthesis cache, fetching what is missing from the model hub:
// the model repository with its eight default stage bundles (<base>/"styletts2"), the bert and sampler bucket
// bundles when a longer input first needs them, and, in <default root>/"kokoro" where the shared English G2P
// model loads them, the G2P assets and the word lexicon. The default root is <synthesis cache>/"Models".
//
// Stateless: every decision is made from what the file system holds at call time (a compiled bundle counts only
// once complete). Transfer failures become StyleTTS2Error::downloadFailed; failures of the cache folder itself
// pass up as std::filesystem::filesystem_error. Calls block; two calls for the same missing files may both fetch.
class StyleTTS2ResourceDownloader {
public:
    using ProgressHandler = DownloadProgressHandler;

    static constexpr std::string_view lexiconFile = "us_lexicon_cache.json";

    StyleTTS2ResourceDownloader() = delete;

    // The repository folder <directory or default root>/"styletts2", downloaded unless all eight default bundles
    // are there.
    static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory = {},
                                                     const ProgressHandler& progress = {});

    // Fetches the missing bert and sampler bundles of bucket 64, 128 or 256 into the repository folder from the
    // top level of the hub repository. Throws StyleTTS2Error::noBucketAvailable for any other size.
    static void ensureBucket(std::int64_t bucket, const std::filesystem::path& repoDirectory);

    // The folder holding "us_lexicon_cache.json", <default root>/"kokoro", fetched when missing.
    static std::filesystem::path ensureLexiconCache();

    // Downloads the G2P assets as the Kokoro repository's "g2p-only" variant unless all three are there. They go
    // to <default root>/"kokoro" whatever `directory` says, since that is where the G2P model reads them.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = {},
                                const ProgressHandler& progress = {});

private:
    // <synthesis cache>/"Models", created when missing.
    static std::filesystem::path defaultCacheRoot();
};

}  // namespace sonoscribe
