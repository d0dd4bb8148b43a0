/*
 * Turns text or phonemes into Kokoro audio; every entry point ends in runChain. runChain loads the
 * store, encodes the phonemes with the vocabulary, takes a style slice from the voice pack sized
 * by the phonemes' grapheme count, and runs the synthesiser. English text is first split on
 * whitespace and phonemised word by word. Mandarin-variant text goes through the store's Mandarin
 * pipeline only when it looks like Chinese characters. The WAV entry points wrap the detailed
 * result.
 */
#include "Sonoscribe/TTS/KokoroAne/KokoroAneManager.hpp"

#include <exception>

#include "Sonoscribe/Shared/AudioWAV.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/G2P/G2PModel.hpp"
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

namespace sonoscribe {

KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory,
                                   KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore)
    : store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(variant.defaultVoice())) {}

void KokoroAneManager::initialize(const std::set<std::string>& preloadVoices) {
    // The store loads before the English G2P assets, so a G2P download failure still leaves the
    // stage models loaded.
    store_->loadIfNeeded();
    if (variant_ == KokoroAneVariant::english) {
        KokoroAneResourceDownloader::ensureG2PAssets();
        G2PModel::shared().loadIfNeeded();
    }
    for (const std::string& voice : preloadVoices) store_->voicePack(voice);
}

KokoroAneManager::WAVData KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float speed) {
    return wav(synthesizeDetailed(text, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed) {
    // For English, blank input is rejected in phonemize before the store is loaded.
    if (variant_ == KokoroAneVariant::english) return runChain(phonemize(text), voice, speed);
    // Loaded here, ahead of runChain, because mandarinG2PPipeline is taken from the store first.
    store_->loadIfNeeded();
    if (!MandarinG2P::looksLikeHanzi(text)) return runChain(text, voice, speed);
    return runChain(store_->mandarinG2PPipeline().phonemize(text), voice, speed);
}

KokoroAneManager::WAVData KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed) {
    return wav(runChain(phonemes, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
    return runChain(phonemes, voice, speed);
}

void KokoroAneManager::setDefaultVoice(std::string voice) {
    const std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    const std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::cleanup() { store_->cleanup(); }

KokoroAneSynthesisResult KokoroAneManager::runChain(std::string_view phonemes,
                                                    const std::optional<std::string>& voice, float speed) {
    // Loading here lets the phoneme entry points run without a prior initialize.
    store_->loadIfNeeded();
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    // The default voice is read under the mutex only when no voice is given, so a concurrent
    // setDefaultVoice affects only calls that reach this point after it.
    const std::shared_ptr<const KokoroAneVoicePack> pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<std::int32_t> ids = vocab->encode(phonemes);
    // The style row follows the grapheme count of the phoneme string, not the number of ids or
    // bytes: "hə" is three UTF-8 bytes but two graphemes, so it takes slice(2).
    const KokoroAneVoicePack::Slice style = pack->slice(UnicodeText::graphemeCount(phonemes));
    return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
}

std::string KokoroAneManager::phonemize(std::string_view text) const {
    // Trimming first makes blank input fail as "(empty input)" rather than later as "no phonemes".
    const std::string_view trimmed = UnicodeText::trimmed(text, UnicodeText::isWhiteSpace);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");

    // A new piece opens only when the current one is non-empty, so runs of whitespace never yield
    // empty pieces. For example, "Hi,  there!" gives "Hi," and "there!", which are then stripped
    // of punctuation and lowercased to "hi" and "there".
    std::vector<std::string> pieces(1);
    for (std::string& character : UnicodeText::graphemeClusters(trimmed)) {
        if (UnicodeText::isWhiteSpaceCharacter(character)) {
            if (!pieces.back().empty()) pieces.emplace_back();
        } else {
            pieces.back() += character;
        }
    }

    std::string phonemes;
    bool first = true;
    for (const std::string& piece : pieces) {
        const std::string word = UnicodeText::lowercased(UnicodeText::trimmed(piece, UnicodeText::isPunctuation));
        // A piece made only of punctuation, such as "—", trims to nothing and is skipped without
        // adding a space.
        if (word.empty()) continue;
        std::optional<std::vector<std::string>> wordPhonemes;
        try {
            wordPhonemes = G2PModel::shared().phonemize(word);
        } catch (const std::exception& error) {
            logger_.warning("G2P failed on word '" + word + "': " + error.what());
            throw;
        }
        // A word the model gives no result for is dropped, and no separator is added for it.
        if (!wordPhonemes) {
            logger_.warning("G2P returned nil for word '" + word + "' — skipping");
            continue;
        }
        // Words are joined by one space and each word's phonemes are concatenated directly:
        // ["h","ə"] and ["ɪ"] become "hə ɪ".
        if (!first) phonemes += ' ';
        first = false;
        for (const std::string& phoneme : *wordPhonemes) phonemes += phoneme;
    }
    // Reached when every piece was punctuation or was skipped by the model.
    if (phonemes.empty()) {
        throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for input '" + std::string(trimmed) +
                                                    "'");
    }
    return phonemes;
}

KokoroAneManager::WAVData KokoroAneManager::wav(const KokoroAneSynthesisResult& result) {
    try {
        // The rate is the fixed 24000 Hz from the constants, not a value taken from the result.
        return AudioWAV::data(result.samples, static_cast<double>(KokoroAneConstants::sampleRate));
    } catch (const std::exception& error) {
        // Any encoding exception becomes audioConversionFailed carrying only its what() text; the
        // original type is lost.
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

}  // namespace sonoscribe
