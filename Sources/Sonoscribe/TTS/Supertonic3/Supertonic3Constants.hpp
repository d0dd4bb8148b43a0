#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sonoscribe {

// Fixed geometry, defaults, chunk limits and languages of the Supertonic3 engine.
struct Supertonic3Constants {
    Supertonic3Constants() = delete;

    static constexpr std::int64_t sampleRate = 44100;       // output samples per second
    static constexpr std::int64_t baseChunkSize = 512;      // output samples per uncompressed latent step
    static constexpr std::int64_t chunkCompressFactor = 6;  // latent steps folded into one model frame
    static constexpr std::int64_t latentDim = 24;           // channels per latent step
    static constexpr std::int64_t ttlStyleTokens = 50;      // "style_ttl" is [1, 50, 256]
    static constexpr std::int64_t ttlStyleDim = 256;
    static constexpr std::int64_t dpStyleTokens = 8;  // "style_dp" is [1, 8, 16]
    static constexpr std::int64_t dpStyleDim = 16;
    static constexpr std::int64_t textEmbDim = 256;
    static constexpr std::int64_t textTFixed = 128;  // positions of one encoded text row

    static constexpr std::int64_t defaultTotalSteps = 8;
    static constexpr float defaultSpeed = 1.05f;
    static constexpr float defaultSilenceDuration = 0.3f;  // seconds between chunks

    static constexpr std::int64_t maxChunkLengthLatin = 110;  // characters per chunk
    static constexpr std::int64_t maxChunkLengthCJK = 90;

    // In the order the unsupported-language message lists them.
    static constexpr std::array<std::string_view, 32> availableLanguages{
        "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
        "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
    static constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

    // Exact, case-sensitive membership tests.
    static bool isAvailableLanguage(std::string_view code) noexcept;
    static bool isCJKLanguage(std::string_view code) noexcept;
};

}  // namespace sonoscribe
