#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsPrecision.hpp"

namespace sonoscribe {

// Puts what PocketTTS needs on disk, fetching what is missing from the hub repository Repo::pocketTts:
// a language pack of one precision (models and "constants_bin"), the Mimi encoder for cloning, named voices, and
// the "bos_before_voice.bin" that older cached packs lack. Layout: <base>/Models/<repository folder>/ holds
// "mimi_encoderv2.mlmodelc" and "v2.1/<language>/"; the base is the caller's folder or the synthesis cache.
// Stateless; blocking; calls for the same files must be serialised by the caller.
struct PocketTtsResourceDownloader {
    // The language folder, after downloading the pack unless every required entry exists (then backfilling
    // "bos_before_voice.bin", whose failure is only logged). A download removes the other precision's step model.
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision,
                                              const DownloadProgressHandler& progress = {});
    // The Mimi encoder bundle, downloaded when missing. Throws PocketTTSError::downloadFailed when the download
    // leaves it missing.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
    // A prepared voice ("constants_bin/<name>.safetensors", the name kept to letters, numbers and "_"),
    // downloaded when missing.
    static PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot);
    static void ensureBosBeforeVoice(PocketTtsLanguage language, const std::filesystem::path& languageRoot);
    // Removes the step model of the other precision; failures are logged.
    static void removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot,
                                          PocketTtsPrecision keeping) noexcept;
    // True for hub paths never downloaded: Finder files, "verify.wav", model packages and "constants" folders.
    static bool shouldSkipAsset(std::string_view hubPath);

    // <base>/Models/<repository folder>.
    static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
};

}  // namespace sonoscribe
