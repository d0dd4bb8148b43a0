/*
 * Tests whether UTF-8 text is written in one script. It decodes the text scalar by scalar and
 * checks each scalar against that script's table of inclusive code-point ranges, stopping at the
 * first failure. withoutWordBoundaries strips the word-boundary mark from a vocabulary piece so
 * that only its visible characters reach that test.
 */
#include "Sonoscribe/Shared/Script.hpp"

#include <cstdint>

namespace sonoscribe {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Each entry is an inclusive range. A scalar is accepted when it falls in any one of its script's
// ranges, so overlapping entries do no harm.
constexpr Range kLatin[] = {{0x20, 0x7F}, {0xA0, 0xFF}, {0x100, 0x24F}, {0x300, 0x36F}, {0x1E00, 0x1EFF}};
constexpr Range kCyrillic[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x400, 0x4FF}};
constexpr Range kGreek[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x300, 0x3FF}, {0x1F00, 0x1FFF}};

template <std::size_t N>
bool inRanges(char32_t scalar, const Range (&ranges)[N]) {
    for (const Range& range : ranges) {
        if (scalar >= range.first && scalar <= range.last) {
            return true;
        }
    }
    return false;
}

// Decodes one scalar at `index`, advancing it; false on malformed input.
bool nextScalar(std::string_view text, std::size_t& index, char32_t& scalar) {
    // The lead byte's high bits give the sequence length and its payload bits. For example, a lead
    // of 0xC3 matches 110xxxxx, which gives length 2 and payload 0x03.
    const auto lead = static_cast<std::uint8_t>(text[index]);
    std::size_t length = 0;
    if (lead < 0x80) {
        scalar = lead;
        length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
        scalar = lead & 0x1F;
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        scalar = lead & 0x0F;
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        scalar = lead & 0x07;
        length = 4;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text counts as malformed instead of being read past the
    // end.
    if (index + length > text.size()) {
        return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<std::uint8_t>(text[index + i]);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        // Each continuation byte must have the form 10xxxxxx and adds six payload bits. For
        // example, 0xC3 followed by 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
        scalar = (scalar << 6) | (next & 0x3F);
    }
    index += length;
    return true;
}

}  // namespace

std::string withoutWordBoundaries(std::string_view piece) {
    constexpr std::string_view mark = "\xE2\x96\x81";
    std::string result;
    result.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size();) {
        // The mark is several bytes long, so it is matched and skipped as a whole sequence. Every
        // other byte is copied unchanged, so malformed input passes through as it is.
        if (piece.substr(i, mark.size()) == mark) {
            i += mark.size();
        } else {
            result.push_back(piece[i++]);
        }
    }
    return result;
}

bool belongsToScript(std::string_view utf8, Script script) {
    std::size_t index = 0;
    while (index < utf8.size()) {
        char32_t scalar = 0;
        // One undecodable sequence rejects the whole text.
        if (!nextScalar(utf8, index, scalar)) {
            return false;
        }
        bool accepted = false;
        switch (script) {
            case Script::latin: accepted = inRanges(scalar, kLatin); break;
            case Script::cyrillic: accepted = inRanges(scalar, kCyrillic); break;
            case Script::greek: accepted = inRanges(scalar, kGreek); break;
        }
        if (!accepted) {
            return false;
        }
    }
    return true;
}

}  // namespace sonoscribe
