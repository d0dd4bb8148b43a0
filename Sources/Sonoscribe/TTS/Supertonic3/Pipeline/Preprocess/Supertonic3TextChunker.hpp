#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Cuts raw text into chunks of at most `maxLen` characters (extended grapheme clusters) where the text allows
// it, at the most natural boundary available: blank lines, then sentence ends (not after a known
// abbreviation), then commas (which are dropped at a cut), then white space between words. A word longer than
// `maxLen` stays whole as a chunk of its own. Paragraphs that fit stay as written, single line breaks included.
struct Supertonic3TextChunker {
    Supertonic3TextChunker() = delete;

    // The chunks in text order; none for a text of only white space.
    static std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen);
};

}  // namespace sonoscribe
