#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneVariant.hpp"

namespace sonoscribe {

// Makes sure the files the Kokoro synthesiser needs are in the local model cache, fetching what is missing from
// the model hub: the stage-model repository of each variant, single voice packs, the Mandarin dictionary and jieba
// tables, the g2pW tokenizer and catalog, and the shared English G2P assets.
//
// Stateless; every decision is made from what the file system holds at call time. Single files are written
// atomically, so a failed fetch never leaves a partial file under its final name. Calls block; callers serialise
// calls that write the same folder.
class KokoroAneResourceDownloader {
public:
    using ProgressHandler = DownloadProgressHandler;

    // The folder of the synthesis cache that holds model repositories.
    static constexpr std::string_view modelsSubdirectory = "Models";

    KokoroAneResourceDownloader() = delete;

    // The variant's repository folder under `directory` (by default <synthesis cache>/Models), downloaded unless
    // every required file is there. Errors of the cache folder and of the repository download pass up.
    static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              const ProgressHandler& progress = {});

    // The location of "<voice>.bin" ("voices/<voice>.bin" for Mandarin), fetched when missing. Only the letters,
    // digits and "_" of the name are kept; throws KokoroAneError::downloadFailed when none are. Transfer errors
    // (AssetDownloader::Error for a failed status) and file-system errors pass up.
    static std::filesystem::path ensureVoicePack(std::string_view voice, const std::filesystem::path& repoDirectory,
                                                 KokoroAneVariant variant);

    // The "g2p" folder with both pinyin tables, fetching the missing ones; the first error passes up. Nothing
    // reports progress here; the handler is accepted for symmetry with the other downloads.
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const ProgressHandler& progress = {});

    // The "g2p" folder with the three jieba HMM tables, or none (logged) when any cannot be had: the Mandarin
    // pipeline then runs without HMM segmentation.
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(
        const std::filesystem::path& repoDirectory) noexcept;

    // The "g2pw" folder with the tokenizer vocabulary, the polyphone catalog and the model bundle, or none (logged)
    // when any cannot be had: the Mandarin pipeline then runs dictionary-only.
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory) noexcept;

    // The shared English G2P files in <directory>/kokoro, downloaded as the repository's "g2p-only" variant when
    // any is missing. Errors pass up.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const ProgressHandler& progress = {});
};

}  // namespace sonoscribe
