/*
 * Builds the engine in initialize(): a model store is loaded, a tokenizer is made from the model
 * folder's tokenizer directory and the constants' end-of-text id, and a synthesizer over both is
 * warmed up. Every public method takes the one mutex. prepareLanguage() needs only the store,
 * while the synthesis calls and warmup() need the synthesizer. cleanup() clears all three so that
 * initialize() can build them again.
 */
#include "Sonoscribe/TTS/Magpie/MagpieTtsManager.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

namespace sonoscribe {

MagpieTtsManager::MagpieTtsManager(std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

MagpieTtsManager::~MagpieTtsManager() = default;

std::unique_ptr<MagpieTtsManager> MagpieTtsManager::downloadAndCreate(
    std::set<MagpieLanguage> languages, std::optional<std::filesystem::path> cacheDirectory,
    MLComputeUnits computeUnits, MagpieNanocodecPrecision nanocodecPrecision) {
    auto manager = std::make_unique<MagpieTtsManager>(std::move(cacheDirectory), computeUnits, std::move(languages),
                                                      nanocodecPrecision);
    manager->initialize();
    return manager;
}

void MagpieTtsManager::initialize() {
    const std::lock_guard lock(mutex_);
    // A ready manager returns at once; because the check runs under the lock, a second concurrent
    // call waits and then finds the synthesizer set.
    if (synthesizer_) return;
    logger_.warning("Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00d7 on M2 for "
                    "the MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.");

    auto store =
        std::make_shared<MagpieModelStore>(directory_, computeUnits_, preferredLanguages_, nanocodecPrecision_);
    // store_ is assigned only after loadIfNeeded() succeeds, so a failed load leaves store_ null
    // and prepareLanguage() keeps throwing notInitialized.
    store->loadIfNeeded();
    store_ = store;

    // A throw from here on keeps store_ but leaves synthesizer_ null, so the next initialize()
    // passes the early return and builds a new store.
    const std::int32_t eosId = store->constants()->textEosId;
    const std::filesystem::path tokenizerDir = MagpieResourceDownloader::tokenizerDirectory(store->repoDir());
    tokenizer_ = std::make_shared<MagpieTokenizer>(tokenizerDir, eosId);
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer_);

    const auto start = std::chrono::steady_clock::now();
    try {
        synthesizer->warmup();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        logger_.info("Magpie warmup took " + fixedDecimalText(elapsed.count(), 2) + "s");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Magpie warmup failed (non-fatal): ") + error.what());
    }
    synthesizer_ = std::move(synthesizer);
    // available_ is set after synthesizer_, so isAvailable(), which reads the atomic without the
    // lock, turns true only once synthesis can run.
    available_ = true;

    std::vector<std::string_view> codes;
    for (const MagpieLanguage language : preferredLanguages_) codes.push_back(language.rawValue());
    // The set is ordered by case, not by code, so the codes are sorted for the log; for example
    // {english, german} logs ["de", "en"].
    std::sort(codes.begin(), codes.end());
    std::string list;
    for (const std::string_view code : codes) list += (list.empty() ? "\"" : ", \"") + std::string(code) + "\"";
    logger_.info("Magpie TTS ready (languages: [" + list + "])");
}

void MagpieTtsManager::prepareLanguage(MagpieLanguage language) {
    const std::lock_guard lock(mutex_);
    if (!store_) throw MagpieError::notInitialized();
    MagpieResourceDownloader::ensureTokenizer(language, store_->repoDir());
}

std::shared_ptr<MagpieSynthesizer> MagpieTtsManager::readySynthesizer() const {
    // Callers already hold mutex_. This does not lock, because std::mutex is not recursive and
    // locking again would deadlock.
    if (!synthesizer_) throw MagpieError::notInitialized();
    return synthesizer_;
}

MagpieSynthesisResult MagpieTtsManager::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language, const MagpieSynthesisOptions& options) {
    // The lock is held through the whole synthesis, so synthesis calls run one at a time and
    // cleanup() waits for them.
    const std::lock_guard lock(mutex_);
    return readySynthesizer()->synthesize(text, speaker, language, options);
}

MagpieSynthesisResult MagpieTtsManager::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                   const MagpieSynthesisOptions& options) {
    const std::lock_guard lock(mutex_);
    return readySynthesizer()->synthesize(phonemes, speaker, options);
}

void MagpieTtsManager::warmup() {
    const std::lock_guard lock(mutex_);
    readySynthesizer()->warmup();
}

void MagpieTtsManager::cleanup() noexcept {
    const std::lock_guard lock(mutex_);
    // available_ goes false first. The store's contents are unloaded before the references are
    // dropped, and with synthesizer_ null the next initialize() rebuilds everything.
    available_ = false;
    if (store_) store_->unload();
    store_.reset();
    tokenizer_.reset();
    synthesizer_.reset();
}

}  // namespace sonoscribe
