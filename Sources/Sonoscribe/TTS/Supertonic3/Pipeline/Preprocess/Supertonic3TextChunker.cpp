/*
 * Splits text in levels. chunk() cuts at blank-line runs and hands each paragraph that is too long
 * to packSentences(). Each level packs its pieces greedily through pack() and passes any single
 * piece that is still too long to the next finer level: sentences, then commas, then words. Every
 * level appends to one shared chunk list, so text order is kept. Lengths are counted in grapheme
 * clusters, but regex positions are UTF-16 offsets, so cutting works on a UTF-16 copy and converts
 * each piece back to UTF-8.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include <array>
#include <functional>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using Chunks = std::vector<std::string>;
using Regex = UnicodeText::Regex;

// Matched case-sensitively as suffixes of a sentence candidate, so any word ending in these
// letters also counts; a word ending in "co." suppresses a sentence end just as "Co." does.
constexpr std::array<std::string_view, 21> kAbbreviations{"Dr.", "Mr.",   "Mrs.", "Ms.",   "Prof.", "Sr.",  "Jr.",
                                                          "St.", "Ave.",  "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                                          "Co.", "Corp.", "etc.", "vs.",   "i.e.",  "e.g.", "Ph.D."};

std::string trimmedLines(std::string_view text) {
    return std::string(UnicodeText::trimmed(text, UnicodeText::isWhiteSpace));
}

std::int64_t length(std::string_view text) {
    return static_cast<std::int64_t>(UnicodeText::graphemeCount(text));
}

// begin and end are UTF-16 code-unit offsets taken from regex matches; end must not precede begin.
std::u16string_view slice(std::u16string_view text, std::int32_t begin, std::int32_t end) {
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The pieces cut so far, then the text after `start` if any; the whole text alone when that makes none.
std::vector<std::string> withRest(std::vector<std::string> pieces, std::u16string_view units, std::int32_t start,
                                  std::string_view whole) {
    if (start < static_cast<std::int32_t>(units.size())) {
        pieces.push_back(UnicodeText::utf8(units.substr(static_cast<std::size_t>(start))));
    }
    if (pieces.empty()) pieces.emplace_back(whole);
    return pieces;
}

// A newline, any white space including further newlines, then another newline. Separators are
// dropped, so "a\n\n\nb" gives "a" and "b".
std::vector<std::string> splitParagraphs(std::string_view text) {
    static const Regex separator(u"\\n\\s*\\n");
    const std::u16string units = UnicodeText::utf16(text);
    std::vector<std::string> paragraphs;
    std::int32_t start = 0;
    for (const Regex::Match& match : separator.matches(units)) {
        paragraphs.push_back(UnicodeText::utf8(slice(units, start, match[0]->start)));
        start = match[0]->end;
    }
    return withRest(std::move(paragraphs), units, start, text);
}

bool endsWithAbbreviation(std::string_view candidate) {
    for (std::string_view abbreviation : kAbbreviations) {
        if (candidate.ends_with(abbreviation)) return true;
    }
    return false;
}

// A mark followed by white space ends a sentence unless the trimmed text before it plus the mark
// ends with an abbreviation. When it does, start stays put, so the next real end takes the
// abbreviation in: "Dr. Smith left. He" gives "Dr. Smith left. " and "He". Pieces keep their
// trailing white space, which trimmedNonEmpty() removes.
std::vector<std::string> splitSentences(std::string_view paragraph) {
    static const Regex sentenceEnd(u"([.!?])\\s+");
    const std::u16string units = UnicodeText::utf16(paragraph);
    std::vector<std::string> sentences;
    std::int32_t start = 0;
    for (const Regex::Match& match : sentenceEnd.matches(units)) {
        const std::string before = UnicodeText::utf8(slice(units, start, match[0]->start));
        std::string candidate(UnicodeText::trimmed(before, UnicodeText::isHorizontalWhiteSpace));
        candidate += static_cast<char>(units[static_cast<std::size_t>(match[0]->start)]);  // the ASCII mark
        if (endsWithAbbreviation(candidate)) continue;
        sentences.push_back(UnicodeText::utf8(slice(units, start, match[0]->end)));
        start = match[0]->end;
    }
    return withRest(std::move(sentences), units, start, paragraph);
}

// Greedy packing shared by the three levels: items are joined with `separator` while the joined chunk stays
// within `maxLen`; an item longer than `maxLen` closes the current chunk and goes to `tooLong`.
void pack(const std::vector<std::string>& items, std::string_view separator, std::int64_t maxLen, Chunks& chunks,
          const std::function<void(const std::string&)>& tooLong) {
    const auto separatorLength = static_cast<std::int64_t>(separator.size());
    std::string current;
    // Trims what has been gathered and drops it when empty, so a flush with nothing pending adds
    // no chunk.
    const auto flush = [&] {
        std::string finished = trimmedLines(current);
        if (!finished.empty()) chunks.push_back(std::move(finished));
        current.clear();
    };
    for (const std::string& item : items) {
        const std::int64_t itemLength = length(item);
        // The pending chunk is flushed before an overlong item goes on, which keeps chunks in text
        // order.
        if (itemLength > maxLen) {
            flush();
            tooLong(item);
            continue;
        }
        // The separator counts only when current is non-empty. With maxLen 10, "abcd" plus "efgh"
        // plus " " gives 9 and joins; a following "ij" would give 9 + 2 + 1 = 12, so current is
        // flushed first.
        if (!current.empty() && length(current) + itemLength + separatorLength > maxLen) flush();
        if (!current.empty()) current += separator;
        current += item;
    }
    flush();
}

std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& pieces) {
    std::vector<std::string> items;
    for (const std::string& piece : pieces) {
        std::string item = trimmedLines(piece);
        if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
}

// Splits at white-space grapheme clusters, so runs of white space make no empty words, and an
// empty last word is dropped. A word still longer than maxLen is pushed whole, so such a chunk can
// exceed maxLen.
void packWords(const std::string& part, std::int64_t maxLen, Chunks& chunks) {
    std::vector<std::string> words(1);
    for (const std::string& character : UnicodeText::graphemeClusters(part)) {
        if (!UnicodeText::isWhiteSpaceCharacter(character)) {
            words.back() += character;
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    }
    if (words.back().empty()) words.pop_back();
    pack(words, " ", maxLen, chunks, [&](const std::string& word) { chunks.push_back(word); });
}

// Cuts at every comma byte; a comma is one UTF-8 byte, so no character is split. Parts are
// rejoined with ", ". Empty parts, as between ",,", are dropped by trimmedNonEmpty().
void packCommas(const std::string& sentence, std::int64_t maxLen, Chunks& chunks) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma = sentence.find(','); comma != std::string::npos; comma = sentence.find(',', start)) {
        parts.push_back(sentence.substr(start, comma - start));
        start = comma + 1;
    }
    parts.push_back(sentence.substr(start));
    pack(trimmedNonEmpty(parts), ", ", maxLen, chunks,
         [&](const std::string& part) { packWords(part, maxLen, chunks); });
}

// Sentences are trimmed and emptied ones dropped before packing; a sentence longer than maxLen
// goes on to the comma level.
void packSentences(const std::string& paragraph, std::int64_t maxLen, Chunks& chunks) {
    pack(trimmedNonEmpty(splitSentences(paragraph)), " ", maxLen, chunks,
         [&](const std::string& sentence) { packCommas(sentence, maxLen, chunks); });
}

}  // namespace

// The whole text is trimmed first, so input of only white space returns no chunks. Each paragraph
// is measured after its own trim.
std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, std::int64_t maxLen) {
    const std::string trimmed = trimmedLines(text);
    Chunks chunks;
    if (trimmed.empty()) return chunks;
    for (const std::string& piece : splitParagraphs(trimmed)) {
        std::string paragraph = trimmedLines(piece);
        if (paragraph.empty()) continue;
        if (length(paragraph) > maxLen) {
            packSentences(paragraph, maxLen, chunks);
        } else {
            chunks.push_back(std::move(paragraph));
        }
    }
    return chunks;
}

}  // namespace sonoscribe
