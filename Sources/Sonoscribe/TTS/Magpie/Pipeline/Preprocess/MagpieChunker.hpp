#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"

namespace sonoscribe {

// One piece of text synthesised in one pass, with the audio-code estimate that sized it and the silence that
// follows its audio.
struct MagpieTextChunk {
    std::string text;  // trimmed of whitespace and line breaks
    std::int64_t estimatedCodes = 0;
    std::int64_t pauseAfterMs = 0;

    bool operator==(const MagpieTextChunk&) const = default;
};

// Cuts long text into chunks short enough for one pass of the decoder: sentences (ICU's sentence boundaries in
// the language's locale), short ones merged, long ones split at phrase punctuation, then once at the most
// central English connective (which starts the right-hand piece), then at spaces. Lengths are estimated in
// audio codes from the number of characters (grapheme clusters). Stateless.
struct MagpieChunker {
    static constexpr std::int64_t maxCodesPerChunk = 220;
    static constexpr std::int64_t mergeBelowCodes = 30;
    static constexpr std::int64_t pauseSentenceMs = 250;
    static constexpr std::int64_t pauseClauseMs = 80;
    static constexpr std::int64_t pauseParagraphMs = 450;
    static constexpr std::int64_t pauseDefaultMs = 100;

    // The chunks in reading order; none for text that is empty after trimming. Never fails.
    static std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language);

    // Audio codes per character: 3.0 for Vietnamese, 7.0 for Mandarin and Hindi, 2.3 otherwise.
    static double codesPerCharacter(MagpieLanguage language) noexcept;
    // ceil(codes per character × characters).
    static std::int64_t estimate(std::string_view text, MagpieLanguage language);
};

}  // namespace sonoscribe
