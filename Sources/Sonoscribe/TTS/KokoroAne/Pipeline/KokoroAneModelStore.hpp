#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneComputeUnits.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneVariant.hpp"

namespace sonoscribe {

// Everything a Kokoro synthesiser loads from disk: the seven stage models, the vocabulary, the voice packs (by
// name), and for Mandarin the text pipeline with the user's custom lexicon. Loads lazily, at most once per item,
// asking the resource download for whatever is missing.
//
// One mutex is held through each operation, downloads and model loads included, so overlapping first loads load
// once. The models, vocabulary and packs handed out are immutable and stay valid after cleanup().
class KokoroAneModelStore {
public:
    // `directory`: the base folder of the model cache; none for <synthesis cache>/Models.
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant);
    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    // Makes sure the repository is downloaded, loads the seven models (each with its stage's compute units) and
    // the vocabulary, commits them together, then loads the variant's default voice. Returns at once when loaded.
    // Download, Core ML and vocabulary errors pass up and leave the store unloaded; KokoroAneError::modelNotLoaded
    // names a bundle missing after the download. A failing default voice passes up but the store stays loaded.
    void loadIfNeeded();

    // The stage's model; throws KokoroAneError::modelNotLoaded with its bundle name when not loaded.
    std::shared_ptr<MLModel> model(KokoroAneStage stage) const;
    // Throws KokoroAneError::modelNotLoaded("vocab.json") when not loaded.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // The voice's pack, fetched and loaded on first use and kept under the name as given. Throws
    // KokoroAneError::modelNotLoaded before loading; download and pack errors pass up and cache nothing.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
    // All seven models and the vocabulary are loaded.
    bool isLoaded() const;

    // The Mandarin pipeline, built once: the pinyin dictionary (required), the jieba HMM and the g2pW model when
    // they can be had, and the custom lexicon. Throws KokoroAneError::inputProcessingFailed on an English store,
    // modelNotLoaded before loading; dictionary download and parse errors pass up.
    MandarinG2P mandarinG2PPipeline();
    // Applies to the pipeline from its next phonemisation, or when it is built.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // Releases the models, vocabulary, packs and pipeline; keeps the custom lexicon and the configuration.
    void cleanup();

    KokoroAneVariant variant() const noexcept { return variant_; }
    // The local repository folder, once loaded.
    std::optional<std::filesystem::path> repoDirectory() const;

private:
    friend struct KokoroAneModelStoreTestAccess;

    std::shared_ptr<const KokoroAneVoicePack> voicePackLocked(const std::string& name);
    std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    const AppLogger logger_{"KokoroAneModelStore"};
    mutable std::mutex mutex_;
    std::unordered_map<KokoroAneStage, std::shared_ptr<MLModel>> models_;  // empty or all seven
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_;
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
};

}  // namespace sonoscribe
