#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace sonoscribe {

// A language Magpie speaks; converts to its case, so languages compare and switch like an enumeration.
class MagpieLanguage {
public:
    enum Case : std::uint8_t { english, spanish, german, french, italian, vietnamese, mandarin, hindi };

    constexpr MagpieLanguage(Case value) noexcept : value_(value) {}  // NOLINT: a language is its case
    constexpr operator Case() const noexcept { return value_; }

    // In declaration order: en, es, de, fr, it, vi, zh, hi.
    static constexpr std::array<Case, 8> allCases{english, spanish, german, french, italian, vietnamese, mandarin,
                                                  hindi};

    // Exact, case-sensitive match of the code; none for any other text.
    static std::optional<MagpieLanguage> fromRawValue(std::string_view rawValue) noexcept;
    // The two-letter code ("en", "es", "de", "fr", "it", "vi", "zh", "hi").
    std::string_view rawValue() const noexcept;

private:
    Case value_;
};

// One of the five built-in speakers; the raw value is the index of its embedding in the constants.
class MagpieSpeaker {
public:
    enum Case : std::int8_t { speaker0, speaker1, speaker2, speaker3, speaker4 };

    constexpr MagpieSpeaker(Case value) noexcept : value_(value) {}  // NOLINT: a speaker is its case
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<Case, 5> allCases{speaker0, speaker1, speaker2, speaker3, speaker4};

    // Exactly 0 to 4; none for every other integer.
    static std::optional<MagpieSpeaker> fromRawValue(std::int64_t rawValue) noexcept;
    std::int64_t rawValue() const noexcept { return value_; }
    // "Speaker 0" ... "Speaker 4", for display only.
    std::string_view displayName() const noexcept;

private:
    Case value_;
};

// The options of one synthesis call; stored as given, the sampler and frame loop give odd values their meaning.
struct MagpieSynthesisOptions {
    float temperature = 0.6f;            // at or below 1e-8 acts as 1e-8; NaN takes the largest logit
    std::int64_t topK = 80;              // 0 or less, or at least the number of codes, keeps every logit
    std::int64_t maxSteps = 500;         // frames at most per chunk
    std::int64_t minFrames = 4;          // frames per chunk before end of speech is allowed
    float cfgScale = 1.0f;               // exactly 1 switches guidance off
    std::optional<std::uint64_t> seed;   // none: a fresh random seed per chunk
    bool peakNormalize = true;           // scale the finished audio to a peak of 0.9
    bool allowIpaOverride = true;        // text between "|" characters is IPA

    // The defaults above, built once.
    static const MagpieSynthesisOptions& default_();
};

// Text already turned into token ids by a language's tokenizer.
struct MagpiePhonemeTokens {
    std::vector<std::int32_t> tokenIds;
    MagpieLanguage language;
};

// Wall-clock seconds per stage, summed over the chunks of a call.
struct MagpieSynthesisTimings {
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
    double nanocodecSeconds = 0;
};

struct MagpieSynthesisResult {
    std::vector<float> samples;  // mono
    std::int64_t sampleRate = 0;
    std::int64_t codeCount = 0;  // audio-code frames over all chunks
    bool finishedOnEos = false;  // the last chunk's
    MagpieSynthesisTimings timings;

    // 0 for a sample rate below 1.
    double durationSeconds() const noexcept;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::MagpieLanguage> {
    std::size_t operator()(sonoscribe::MagpieLanguage language) const noexcept {
        return static_cast<std::size_t>(static_cast<sonoscribe::MagpieLanguage::Case>(language));
    }
};

template <>
struct std::hash<sonoscribe::MagpieSpeaker> {
    std::size_t operator()(sonoscribe::MagpieSpeaker speaker) const noexcept {
        return static_cast<std::size_t>(speaker.rawValue());
    }
};
