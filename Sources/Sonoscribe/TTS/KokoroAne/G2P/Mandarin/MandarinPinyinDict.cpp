/*
 * Parses the two binary pinyin dictionary files into hash maps and builds the dictionary from
 * them. load() reads and parses the singles file, then the phrases file. Each parser walks its
 * buffer record by record with a LittleEndianReader until the end and uses readTexts() for the
 * list of readings. A record cut short or a text that is not UTF-8 throws LoadError, named by the
 * part that failed. The constructor then measures the longest phrase in grapheme clusters.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <algorithm>
#include <cstdint>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/LittleEndianReader.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// `count` texts, each a length byte and that many bytes of UTF-8; `part` names the record kind in errors.
std::vector<std::string> readTexts(LittleEndianReader& reader, std::size_t count, const std::string& part) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each text needs at least its length byte.
        if (reader.atEnd()) {
            throw MandarinPinyinDict::LoadError::truncated(part + " pinyin");
        }
        const std::size_t length = reader.u8();
        // Checked against the remaining bytes so that bytes() never reads past the end of the
        // buffer.
        if (length > reader.remaining()) {
            throw MandarinPinyinDict::LoadError::truncated(part + " pinyin payload");
        }
        const std::string_view text = reader.bytes(length);
        if (!UnicodeText::isValidUTF8(text)) {
            throw MandarinPinyinDict::LoadError::truncated(part + " pinyin utf8");
        }
        texts.emplace_back(text);
    }
    return texts;
}

}  // namespace

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view bytes) {
    Singles singles;
    LittleEndianReader reader(bytes);
    while (!reader.atEnd()) {
        // Five bytes hold the u32 scalar and the u8 count. readTexts() checks the readings that
        // follow.
        if (reader.remaining() < 5) {
            throw LoadError::truncated("singles");
        }
        const char32_t scalar = reader.u32();
        const std::size_t count = reader.u8();
        singles[scalar] = readTexts(reader, count, "singles");
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view bytes) {
    Phrases phrases;
    LittleEndianReader reader(bytes);
    while (!reader.atEnd()) {
        // Three bytes hold the u16 length and the count byte that must follow the phrase.
        if (reader.remaining() < 3) {
            throw LoadError::truncated("phrases");
        }
        const std::size_t length = reader.u16();
        // The + 1 keeps room for the count byte after the phrase: a length of 6 needs 7 remaining
        // bytes.
        if (length + 1 > reader.remaining()) {
            throw LoadError::truncated("phrases payload");
        }
        const std::string_view phrase = reader.bytes(length);
        if (!UnicodeText::isValidUTF8(phrase)) {
            throw LoadError::truncated("phrases utf8");
        }
        const std::size_t count = reader.u8();
        phrases[std::string(phrase)] = readTexts(reader, count, "phrases");
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(readFileContents(singlesURL));
    Phrases phrases = parsePhrases(readFileContents(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    for (const auto& entry : phrases_) {
        // Counted in grapheme clusters, not bytes, so a three-byte Hanzi counts as 1. The field
        // starts at 1, so the result stays at least 1 when there are no phrases.
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, UnicodeText::graphemeCount(entry.first));
    }
}

}  // namespace sonoscribe
