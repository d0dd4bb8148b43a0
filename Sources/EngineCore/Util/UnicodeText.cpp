#include "EngineCore/Util/UnicodeText.hpp"

#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tallowin {

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Calls visit(codePoint, byteStart, byteEnd) for each code point; ill-formed sequences arrive as negative.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (!visit(c, start, offset)) {
            return;
        }
    }
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    bool valid = true;
    forEachCodePoint(text, [&](UChar32 c, std::int32_t, std::int32_t) {
        valid = c >= 0;
        return valid;
    });
    return valid;
}

std::string trimmedWhitespace(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t keep = 0;  // length of result up to and including its last non-space character
    forEachCodePoint(text, [&](UChar32 c, std::int32_t start, std::int32_t end) {
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && result.empty()) {
            return true;
        }
        if (c < 0) {
            char encoded[U8_MAX_LENGTH];
            std::int32_t length = 0;
            U8_APPEND_UNSAFE(encoded, length, kReplacement);
            result.append(encoded, static_cast<std::size_t>(length));
        } else {
            result.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        }
        if (!space) {
            keep = result.size();
        }
        return true;
    });
    result.resize(keep);
    return result;
}

bool holdsLetterOrDigit(std::string_view text) {
    bool found = false;
    forEachCodePoint(text, [&](UChar32 c, std::int32_t, std::int32_t) {
        if (c >= 0) {
            const auto type = static_cast<UCharCategory>(u_charType(c));
            found = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                    type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        }
        return !found;
    });
    return found;
}

}  // namespace tallowin
