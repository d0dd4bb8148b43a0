#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneComputeUnits.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneSynthesisResult.hpp"

namespace sonoscribe {

// The Kokoro synthesiser: English or Mandarin text, or a ready phoneme string, to 24 kHz mono speech, as WAV bytes
// or as the detailed result with stage timings. English text is phonemised word by word with the shared English
// G2P model; Mandarin text holding Chinese characters goes through the Mandarin pipeline, other Mandarin-variant
// text is taken as phonemes (bopomofo passes straight through). Nothing splits long input: more than 510 phoneme
// characters or 2000 frames fail, and the caller must chunk.
//
// Calls block and may overlap: they share the store (which serialises its own loads) and nothing else; the
// default voice is read when a call reaches the voice.
class KokoroAneManager {
public:
    using WAVData = std::vector<std::uint8_t>;

    // The default voice is `defaultVoice` or the variant's; a store passed in is used as it is (the folder and
    // compute units then have no effect, and its variant is not compared).
    explicit KokoroAneManager(KokoroAneVariant variant = KokoroAneVariant::english,
                              std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::default_(),
                              std::shared_ptr<KokoroAneModelStore> modelStore = nullptr);

    // Loads the store (with the variant's default voice); for English also fetches the shared G2P assets into the
    // default cache and loads the G2P model; then loads each voice given. The first error passes up; voices
    // loaded before it stay cached.
    void initialize(const std::set<std::string>& preloadVoices = {});

    // Throws KokoroAneError::audioConversionFailed when the samples cannot be encoded; everything else as
    // synthesizeDetailed.
    WAVData synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                       float speed = KokoroAneConstants::defaultSpeed);
    // Throws KokoroAneError::inputProcessingFailed for English text that is blank or yields no phonemes; the G2P
    // model's, store's, pipeline's and chain's errors pass up.
    KokoroAneSynthesisResult synthesizeDetailed(std::string_view text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = KokoroAneConstants::defaultSpeed);
    WAVData synthesizeFromPhonemes(std::string_view phonemes, const std::optional<std::string>& voice = std::nullopt,
                                   float speed = KokoroAneConstants::defaultSpeed);
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = KokoroAneConstants::defaultSpeed);

    // Not checked until a call uses it.
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // The store holds all seven models and the vocabulary.
    bool isAvailable() const;
    void cleanup();

    KokoroAneVariant variant() const noexcept { return variant_; }

private:
    KokoroAneSynthesisResult runChain(std::string_view phonemes, const std::optional<std::string>& voice,
                                      float speed);
    std::string phonemize(std::string_view text) const;
    static WAVData wav(const KokoroAneSynthesisResult& result);

    const AppLogger logger_{"KokoroAneManager"};
    const std::shared_ptr<KokoroAneModelStore> store_;
    const KokoroAneVariant variant_;
    mutable std::mutex mutex_;  // guards defaultVoice_
    std::string defaultVoice_;
};

}  // namespace sonoscribe
