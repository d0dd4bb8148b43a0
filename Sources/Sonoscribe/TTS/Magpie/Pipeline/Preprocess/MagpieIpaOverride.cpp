/*
 * Splits text into plain runs and "|"-delimited pronunciation spans by walking its grapheme
 * clusters and switching between the two modes at each bar. symbolsOf turns a closed span's
 * contents into whitespace-separated symbols, and segment collects the runs in reading order.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieIpaOverride.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Non-whitespace clusters build up a symbol, and any whitespace cluster ends it. So "h  ə" gives
// "h" and "ə", and leading or trailing whitespace gives no empty symbol.
std::vector<std::string> symbolsOf(std::string_view span) {
    std::vector<std::string> symbols;
    std::string symbol;
    for (const std::string& character : UnicodeText::graphemeClusters(span)) {
        if (!UnicodeText::isWhiteSpaceCharacter(character)) {
            symbol += character;
        } else if (!symbol.empty()) {
            symbols.push_back(std::move(symbol));
            symbol.clear();
        }
    }
    if (!symbol.empty()) symbols.push_back(std::move(symbol));
    return symbols;
}

}  // namespace

std::vector<MagpieIpaOverride::Segment> MagpieIpaOverride::segment(std::string_view text) {
    std::vector<Segment> segments;
    // Without a bar the whole text is one Text run, and the per-cluster walk is skipped.
    if (text.find('|') == std::string_view::npos) {
        if (!text.empty()) segments.emplace_back(Text{std::string(text)});
        return segments;
    }
    std::string buffer;
    bool insideIpa = false;
    for (const std::string& character : UnicodeText::graphemeClusters(text)) {
        if (character != "|") {
            buffer += character;
            continue;
        }
        // Each bar closes whatever is buffered: inside a span it becomes symbols, outside it
        // becomes text. So "||" gives no segment at all.
        if (insideIpa) {
            std::vector<std::string> symbols = symbolsOf(buffer);
            if (!symbols.empty()) segments.emplace_back(Ipa{std::move(symbols)});
        } else if (!buffer.empty()) {
            segments.emplace_back(Text{buffer});
        }
        buffer.clear();
        insideIpa = !insideIpa;
    }
    // The bar that opened an unclosed span was consumed, so it is put back. "a |b c" gives Text "a
    // " and then Text "|b c".
    if (insideIpa) {
        segments.emplace_back(Text{"|" + buffer});
    } else if (!buffer.empty()) {
        segments.emplace_back(Text{std::move(buffer)});
    }
    return segments;
}

}  // namespace sonoscribe
