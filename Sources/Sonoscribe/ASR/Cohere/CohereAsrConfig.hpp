#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace sonoscribe {

// The Cohere recogniser's fixed numbers: audio windows, model sizes, the front end it was trained with, its
// control tokens and the languages it accepts.
struct CohereAsrConfig {
    static constexpr int sampleRate = 16000;
    static constexpr float maxAudioSeconds = 35.0f;
    static constexpr int maxSamples = 560000;  // one recognition window
    static constexpr float chunkOverlapSeconds = 5.0f;
    static constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
    static constexpr int vocabSize = 16384;
    static constexpr int encoderHiddenSize = 1280;
    static constexpr int decoderHiddenSize = 1024;
    static constexpr int numEncoderLayers = 48;
    static constexpr int numDecoderLayers = 8;  // one key and one value cache per layer
    static constexpr int numDecoderHeads = 8;
    static constexpr int headDim = 128;
    static constexpr int maxSeqLen = 108;  // decoder positions the caches hold: prompt plus generated tokens
    static constexpr int numMelBins = 128;

    // The log-mel front end the model expects (10 ms hop: 3,500 frames per window).
    struct MelSpec {
        static constexpr int nFFT = 512;
        static constexpr int hopLength = 160;
        static constexpr int nMels = 128;
        static constexpr float fMin = 0.0f;
        static constexpr float fMax = 8000.0f;
        static constexpr float preemphasis = 0.97f;
    };

    struct SpecialTokens {
        static constexpr std::int64_t unkToken = 0;
        static constexpr std::int64_t noSpeechToken = 1;
        static constexpr std::int64_t padToken = 2;
        static constexpr std::int64_t eosToken = 3;
        static constexpr std::int64_t startToken = 4;
        static constexpr std::int64_t pnc = 5;
        static constexpr std::int64_t startOfContext = 7;
        static constexpr std::int64_t noitn = 9;
        static constexpr std::int64_t notimestamp = 11;
        static constexpr std::int64_t nodiarize = 13;
        static constexpr std::int64_t emoUndefined = 16;
        static constexpr std::int64_t wordBoundary = 13764;
    };

    // The 14 languages the model accepts; a language is its case, compared and hashed by its code.
    class Language {
    public:
        enum Value : std::uint8_t {
            english,
            french,
            german,
            spanish,
            italian,
            portuguese,
            dutch,
            polish,
            greek,
            arabic,
            japanese,
            chinese,
            vietnamese,
            korean,
        };
        static constexpr std::size_t caseCount = 14;

        constexpr Language(Value value) : value_(value) {}  // NOLINT: a language is its case
        constexpr operator Value() const { return value_; }

        // The case whose two-letter code is exactly `rawValue` (case-sensitive), else none.
        static std::optional<Language> fromRawValue(std::string_view rawValue);
        // Declaration order.
        static const std::array<Language, caseCount>& allCases();

        std::string_view rawValue() const;     // "en"
        std::string_view englishName() const;  // "English"
        std::int64_t tokenId() const;          // the language token of the vocabulary
        // The ten-token task prompt: 13764, 7, 4, 16, L, L, 5, 9, 11, 13 for language token L.
        std::vector<std::int64_t> promptSequence() const;

    private:
        Value value_;
    };
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::CohereAsrConfig::Language> {
    std::size_t operator()(sonoscribe::CohereAsrConfig::Language language) const noexcept {
        return std::hash<std::string_view>{}(language.rawValue());
    }
};
