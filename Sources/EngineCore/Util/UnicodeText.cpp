/*
 * Thin adapters over sonoscribe::UnicodeText for validity checks, whitespace trimming and
 * letter-or-digit detection.
 */
#include "EngineCore/Util/UnicodeText.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace tallowin {

using sonoscribe::UnicodeText;

bool isValidUtf8(std::string_view text) { return UnicodeText::isValidUTF8(text); }

std::string trimmedWhitespace(std::string_view text) {
    // Repaired first, so trimming always works on valid UTF-8.
    const std::string valid = UnicodeText::validUTF8(text);
    return std::string(UnicodeText::trimmed(valid, UnicodeText::isWhiteSpace));
}

bool holdsLetterOrDigit(std::string_view text) {
    // Stops at the first letter or number; empty text gives false.
    for (const char32_t c : UnicodeText::scalars(text)) {
        if (UnicodeText::isAlphabetic(c) || UnicodeText::isNumber(c)) {
            return true;
        }
    }
    return false;
}

}  // namespace tallowin
