/*
 * Manages the engine's lifecycle and its three ways in. initialize() loads the model store, the
 * G2P assets and the lexicon, then builds the phonemizer, the mel extractor and the synthesizer;
 * cleanup() releases them. The synthesize overloads, referenceMel, initialize, isAvailable and
 * cleanup each lock mutex_, and synthesizeLocked relies on the lock already being held. Text goes
 * through the phonemizer and encode (with a leading pad), reference audio is resampled to 24 kHz
 * and turned into a mel, and both go to the synthesizer. Calls made before initialize() or after
 * cleanup() throw notInitialized.
 */
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <exception>
#include <string>
#include <unordered_set>

#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/TTS/G2P/G2PModel.hpp"
#include "Sonoscribe/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      MLComputeUnits computeUnits) {
    // Initialization runs here, so the returned manager is ready, or this call throws.
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize() {
    const std::lock_guard lock(mutex_);
    // The synthesizer is set last, so an exception in any earlier step leaves it null, and the
    // next call repeats every step.
    if (synthesizer_) return;
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");

    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    // store_ is kept only after loadIfNeeded has returned.
    store_ = store;

    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared().loadIfNeeded();

    const std::vector<std::string>& symbols = StyleTTS2TextCleaner::symbols();
    // The lexicon receives the raw symbol strings, not their NFC keys, as the allowed tokens.
    const std::unordered_set<std::string> allowedTokens(symbols.begin(), symbols.end());
    LexiconAssetCache lexicon;
    LexiconAssetCache::Lexicons tables;
    try {
        lexicon.ensureLoaded(lexiconFolder, allowedTokens);
        tables = lexicon.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(tables.word.size()) + " lower entries, " +
                     std::to_string(tables.caseSensitive.size()) + " case-sensitive entries");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Lexicon cache load failed (") + error.what() +
                        "); falling back to G2P-only path");
        // Empty tables leave the phonemizer relying on G2P alone.
        tables = {};
    }

    phonemizer_.emplace(std::move(tables.word), std::move(tables.caseSensitive));
    melExtractor_.emplace(StyleTTS2MelExtractor::standard());
    // This is the member isAvailable() checks.
    synthesizer_ = std::make_unique<StyleTTS2Synthesizer>(store);
    logger_.info("StyleTTS2 ready (compute units: " +
                 std::string(computeUnitsName(computeUnits_).value_or("unknown")) + ")");
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const fs::path& referenceAudio, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
    const std::lock_guard lock(mutex_);
    // The phonemizer is needed before encoding, so it is checked here rather than left to
    // synthesizeLocked.
    if (!phonemizer_) throw StyleTTS2Error::notInitialized();
    const std::vector<std::int32_t> ids =
        StyleTTS2TextCleaner::encode(phonemizer_->phonemize(text), /*prependPad=*/true);
    return synthesizeLocked(ids, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeFromIPA(std::string_view ipa, const fs::path& referenceAudio,
                                                       float alpha, float beta, std::uint64_t noiseSeed) {
    const std::lock_guard lock(mutex_);
    // Encoding IPA needs no loaded state, so the notInitialized check waits until
    // synthesizeLocked.
    const std::vector<std::int32_t> ids = StyleTTS2TextCleaner::encode(ipa, /*prependPad=*/true);
    return synthesizeLocked(ids, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                const fs::path& referenceAudio, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    const std::lock_guard lock(mutex_);
    return synthesizeLocked(tokenIds, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                std::span<const float> referenceMel, std::int64_t referenceMelFrames,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    const std::lock_guard lock(mutex_);
    if (!synthesizer_) throw StyleTTS2Error::notInitialized();
    // This overload skips the mel extractor, so the mel must already be 80 rows of
    // referenceMelFrames values.
    return synthesizer_->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

// The caller must hold mutex_. The reference audio is loaded and its mel recomputed on every call;
// nothing is cached.
std::vector<float> StyleTTS2Manager::synthesizeLocked(std::span<const std::int32_t> tokenIds,
                                                      const fs::path& referenceAudio, float alpha, float beta,
                                                      std::uint64_t noiseSeed) {
    if (!melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
    const StyleTTS2MelExtractor::Result mel = melExtractor_->compute(loadReferenceAudio(referenceAudio));
    return synthesizer_->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
    const std::lock_guard lock(mutex_);
    if (!melExtractor_) throw StyleTTS2Error::notInitialized();
    return melExtractor_->compute(loadReferenceAudio(referenceAudio));
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) {
    try {
        const AudioConverter converter(static_cast<double>(StyleTTS2Constants::sampleRate));
        // Any std::exception raised while reading or resampling the file is rethrown as
        // unsupportedReferenceAudio, with its message as the detail.
        return converter.resampleAudioFile(url);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
}

void StyleTTS2Manager::cleanup() {
    const std::lock_guard lock(mutex_);
    // The models are unloaded before the pointer is dropped. Resetting the remaining members makes
    // isAvailable() false and makes every synthesis entry throw notInitialized until initialize()
    // runs again.
    if (store_) store_->unload();
    store_.reset();
    phonemizer_.reset();
    melExtractor_.reset();
    synthesizer_.reset();
}

}  // namespace sonoscribe
