/*
 * Builds the symbol table and its NFC-keyed lookup once, on first use, and turns text into ids by
 * splitting it into grapheme clusters and looking each one up. The ids come from the order in
 * symbols(); dictionary() is built from symbols(), and encode() reads dictionary().
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
    // The pad goes in first so that it gets index 0. Each string is then split into clusters, so a
    // base character with a combining mark becomes one symbol.
    static const std::vector<std::string> table = [] {
        std::vector<std::string> all{std::string(padSymbol)};
        for (const std::string_view part : {punctuation, letters, ipaLetters}) {
            for (std::string& character : UnicodeText::graphemeClusters(part)) all.push_back(std::move(character));
        }
        return all;
    }();
    return table;
}

const std::unordered_map<std::string, std::int32_t>& StyleTTS2TextCleaner::dictionary() {
    static const std::unordered_map<std::string, std::int32_t> table = [] {
        std::unordered_map<std::string, std::int32_t> ids;
        const std::vector<std::string>& all = symbols();
        // Keys are stored in NFC so that encode's NFC lookups match however the input was written.
        // If two symbols normalize to the same key, the later index replaces the earlier one.
        for (std::size_t i = 0; i < all.size(); ++i) ids[UnicodeText::nfc(all[i])] = static_cast<std::int32_t>(i);
        return ids;
    }();
    return table;
}

std::vector<std::int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
    const std::unordered_map<std::string, std::int32_t>& ids = dictionary();
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    std::vector<std::int32_t> encoded;
    encoded.reserve(characters.size() + (prependPad ? 1 : 0));
    // Id 0 is the pad's index in symbols().
    if (prependPad) encoded.push_back(0);
    for (const std::string& character : characters) {
        // A cluster with no entry is skipped, so the result can be shorter than the text and is
        // empty when nothing matches.
        if (const auto found = ids.find(UnicodeText::nfc(character)); found != ids.end()) encoded.push_back(found->second);
    }
    return encoded;
}

}  // namespace sonoscribe
