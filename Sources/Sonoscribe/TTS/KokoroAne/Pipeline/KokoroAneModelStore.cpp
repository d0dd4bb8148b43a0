/*
 * Loads and caches, under one mutex, everything a Kokoro synthesiser reads from disk. loadIfNeeded
 * fetches the repository through KokoroAneResourceDownloader and loads each stage bundle, using
 * that stage's compute units, into a local map. It then loads the vocabulary and commits both to
 * the members together, so a failure leaves the store empty. Voice packs and the Mandarin G2P
 * pipeline are built on first request and need repoDirectory_, which only loadIfNeeded sets.
 * cleanup clears all of this but keeps the custom lexicon, so a pipeline rebuilt later gets it
 * again.
 */
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include <chrono>
#include <exception>

#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"

namespace sonoscribe {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Constants = KokoroAneConstants;

// Elapsed seconds as a double, used for the load log lines; steady_clock is not moved by
// wall-clock changes.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Maps each stage to its own field of the compute-unit settings.
MLComputeUnits unitsOf(const KokoroAneComputeUnits& units, KokoroAneStage stage) {
    switch (stage) {
        case KokoroAneStage::albert: return units.albert;
        case KokoroAneStage::postAlbert: return units.postAlbert;
        case KokoroAneStage::alignment: return units.alignment;
        case KokoroAneStage::prosody: return units.prosody;
        case KokoroAneStage::noise: return units.noise;
        case KokoroAneStage::vocoder: return units.vocoder;
        case KokoroAneStage::tail: return units.tail;
    }
    // Reached only for a stage value outside the listed cases; it falls back to the Albert units
    // so the function still returns.
    return units.albert;
}

// Turns a captured exception into log text: the what() message of a std::exception, or a fixed
// phrase for anything else thrown.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& described) {
        return described.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

void KokoroAneModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    // A non-empty map means all seven stages were committed, because models_ is assigned only
    // after every stage has loaded.
    if (!models_.empty()) return;
    // Runs under the lock, so overlapping callers wait here and then return at the check above
    // instead of downloading again.
    const fs::path folder = KokoroAneResourceDownloader::ensureModels(variant_, directory_);

    logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
    const Clock::time_point start = Clock::now();
    // Loads into a local map so that a throw part-way through leaves models_ empty and the next
    // call starts over.
    std::unordered_map<KokoroAneStage, std::shared_ptr<MLModel>> loaded;
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        const std::string name(stage.bundleName());
        const fs::path bundle = folder / name;
        // Checks the bundle before handing it to Core ML, so the error names the missing bundle.
        if (!ModelFilePresence::isPresent(bundle)) throw KokoroAneError::modelNotLoaded(name);
        MLModelConfiguration configuration;
        configuration.computeUnits = unitsOf(computeUnits_, stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const Clock::time_point began = Clock::now();
        loaded.emplace(stage, MLModel::load(bundle, configuration));
        logger_.info("  loaded " + name + " in " + fixedDecimalText(secondsSince(began) * 1000, 0) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " + fixedDecimalText(secondsSince(start), 2) + "s");

    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(folder / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->count()) + " entries)");

    // Models, vocab and folder are committed only after all have succeeded; the default voice
    // loaded next may throw, but the store stays loaded.
    models_ = std::move(loaded);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
    // Uses the unlocked helper because mutex_ is already held here and is not recursive.
    voicePackLocked(std::string(variant_.defaultVoice()));
}

std::shared_ptr<MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    const std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(stage.bundleName()));
    return found->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    const std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return voicePackLocked(name);
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePackLocked(const std::string& name) {
    // The cache key is the name exactly as given, so two spellings of one voice are fetched and
    // loaded separately.
    if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
    // repoDirectory_ is set only by loadIfNeeded, so this throws before the first load and after
    // cleanup.
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    const fs::path file = KokoroAneResourceDownloader::ensureVoicePack(name, *repoDirectory_, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    // Caches only after both the download and the parse have succeeded, so a failure leaves
    // nothing stored under the name.
    voicePacks_.emplace(name, pack);
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    // Compares against caseCount, in line with the rule that models_ holds either no stages or all
    // of them.
    return models_.size() == KokoroAneStage::caseCount && vocab_ != nullptr;
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    const std::lock_guard lock(mutex_);
    return repoDirectory_;
}

MandarinG2P KokoroAneModelStore::mandarinG2PPipeline() {
    const std::lock_guard lock(mutex_);
    // Once built, the pipeline is returned from the cache, even if a mismatched variant or missing
    // folder would now fail the checks below.
    if (mandarinG2P_) return *mandarinG2P_;
    if (variant_ != KokoroAneVariant::mandarin) {
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");

    const fs::path tables = KokoroAneResourceDownloader::ensureMandarinG2P(*repoDirectory_);
    MandarinPinyinDict dict = MandarinPinyinDict::load(tables / Constants::g2pPinyinSingleFile,
                                                       tables / Constants::g2pPinyinPhrasesFile);
    std::optional<MandarinJiebaHmm> jiebaHmm;
    // The jieba HMM is optional: if no folder comes back it is skipped, and a parse failure only
    // logs a warning and leaves it unset.
    if (const auto folder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(*repoDirectory_)) {
        try {
            jiebaHmm = MandarinJiebaHmm{MandarinJiebaHmmTables::load(*folder)};
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(jiebaHmm->tables.emit.size()) + ")");
        } catch (...) {
            logger_.warning("Jieba HMM tables failed to parse (" + describe(std::current_exception()) +
                            "); HMM segmentation disabled.");
        }
    }
    // Also optional: null when g2pW cannot be fetched or loaded.
    std::shared_ptr<MandarinG2pwModel> g2pw = loadG2pwIfAvailable(*repoDirectory_);

    // Sizes and flags are captured before the moves below, which leave dict, jiebaHmm and g2pw
    // moved-from.
    const std::size_t phrases = dict.phrases().size();
    const std::size_t singles = dict.singles().size();
    const bool hasJieba = jiebaHmm.has_value();
    const bool hasG2pw = g2pw != nullptr;
    MandarinG2P pipeline(std::move(dict), std::move(jiebaHmm), std::move(g2pw));
    // The stored lexicon is applied before caching, so a lexicon set before the first build takes
    // effect.
    pipeline.setCustomLexicon(mandarinCustomLexicon_);
    mandarinG2P_ = pipeline;
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) + ", singles=" + std::to_string(singles) +
                 ", jieba=" + (hasJieba ? "true" : "false") + ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return pipeline;
}

std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
    const std::optional<fs::path> folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    // No folder means g2pW is unavailable, and the pipeline is built without it.
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / Constants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog = MandarinPolyphoneCatalog::load(*folder / Constants::g2pwPolyphonicCharsFile);
        MLModelConfiguration configuration;
        // Fixed to CPU and Neural Engine, independent of the store's per-stage compute units.
        configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
        std::shared_ptr<MLModel> model = MLModel::load(*folder / Constants::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog), 512);
    } catch (...) {
        logger_.info("g2pW load failed (" + describe(std::current_exception()) +
                     ") — Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    const std::lock_guard lock(mutex_);
    // Updates an already-built pipeline with a copy, then keeps the lexicon for any pipeline built
    // later, such as after cleanup.
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
    mandarinCustomLexicon_ = std::move(lexicon);
}

void KokoroAneModelStore::cleanup() {
    const std::lock_guard lock(mutex_);
    // Drops only the store's references, so shared pointers already handed out stay valid.
    // Clearing repoDirectory_ makes voicePack and mandarinG2PPipeline throw until loadIfNeeded
    // runs again.
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

}  // namespace sonoscribe
