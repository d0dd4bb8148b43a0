#include "Platform/Foundation/TextExcerpt.hpp"

namespace sonoscribe {

std::string textExcerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t end = limit;
    // Step back over continuation bytes to the lead byte of the character that the cut would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string jsonErrorExcerpt(std::string_view what, std::size_t limit) {
    // A syntax error quotes the token read last, a number too large for a double the number itself.
    std::size_t start = std::string_view::npos;
    for (const std::string_view marker : {std::string_view("last read: '"), std::string_view("overflow parsing '")}) {
        if (const std::size_t quote = what.find(marker); quote != std::string_view::npos) {
            start = quote + marker.size();
            break;
        }
    }
    if (start == std::string_view::npos) {
        return textExcerpt(what, limit + 200);  // a message without a quote is short; bound it all the same
    }
    // The quoted token runs to the message's last apostrophe unless an "expected" clause follows it.
    std::string_view rest = what.substr(start);
    std::string_view tail;
    if (const std::size_t expected = rest.rfind("'; expected "); expected != std::string_view::npos &&
                                                                rest.size() - expected < 64) {
        tail = rest.substr(expected);
        rest = rest.substr(0, expected);
    } else if (rest.ends_with('\'')) {
        tail = rest.substr(rest.size() - 1);
        rest.remove_suffix(1);
    }
    return std::string(what.substr(0, start)) + textExcerpt(rest, limit) + std::string(tail);
}

}  // namespace sonoscribe
