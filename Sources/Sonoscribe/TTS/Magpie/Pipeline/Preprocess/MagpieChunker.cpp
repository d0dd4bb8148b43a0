/*
 * Splits text into chunks whose estimated audio-code count fits maxCodesPerChunk; the estimate is
 * the language's codes-per-grapheme rate times the grapheme count, rounded up. chunk() trims the
 * text, splits it into sentences by locale and greedily merges neighbours. It then passes each
 * merged sentence through splitIfTooLong(), which tries ever finer cuts: at phrase-break
 * punctuation, at the connective nearest the middle, and finally between words. Each chunk carries
 * its estimate and a pause chosen from its last character, and chunk order follows the text.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using Characters = std::vector<std::string>;

// Two sentences that are both long still merge up to three quarters of a chunk.
constexpr std::int64_t kMergeLongCodes = 165;

// These sets are matched against single grapheme clusters, so each entry must be one character.
constexpr std::array<std::string_view, 6> kSentenceFinal{".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
constexpr std::array<std::string_view, 6> kClause{",", ";", ":", "\uFF0C", "\uFF1B", "\uFF1A"};
constexpr std::array<std::string_view, 8> kPhraseBreaks{",",      ";",      ":",      "\u2014",
                                                        "\u2013", "\uFF0C", "\uFF1B", "\uFF1A"};
// The surrounding spaces make only whole words match, against lowercased text. A connective at the
// very start of a piece has no leading space and is not found.
constexpr std::array<std::string_view, 10> kConnectives{" and ",       " but ", " or ",    " because ",  " however ",
                                                        " therefore ", " so ",  " while ", " although ", " though "};

template <std::size_t N>
bool isOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

std::string trimmed(std::string_view text) {
    return std::string(UnicodeText::trimmed(text, UnicodeText::isWhiteSpace));
}

std::string joined(const Characters& characters, std::size_t begin, std::size_t end) {
    std::string text;
    for (std::size_t i = begin; i < end; ++i) text += characters[i];
    return text;
}

// Rounds up, so any non-empty text costs at least one code: 7 graphemes at 2.3 give 16.1, hence
// 17.
std::int64_t estimateOf(std::size_t characters, double rate) {
    return static_cast<std::int64_t>(std::ceil(rate * static_cast<double>(characters)));
}

const char* icuLocale(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::english: return "en";
        case MagpieLanguage::spanish: return "es";
        case MagpieLanguage::german: return "de";
        case MagpieLanguage::french: return "fr";
        case MagpieLanguage::italian: return "it";
        case MagpieLanguage::vietnamese: return "vi";
        case MagpieLanguage::mandarin: return "zh_Hans";
        case MagpieLanguage::hindi: return "hi";
    }
    return "en";
}

std::vector<std::string> splitSentences(std::string_view text, MagpieLanguage language) {
    std::vector<std::string> sentences;
    // Pieces are trimmed and whitespace-only ones are dropped, so later stages see no empty
    // sentences.
    for (const std::string& piece : UnicodeText::sentences(text, icuLocale(language))) {
        std::string sentence = trimmed(piece);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
    }
    return sentences;
}

std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, MagpieLanguage language) {
    std::vector<std::string> merged;
    for (const std::string& sentence : sentences) {
        if (merged.empty()) {
            merged.push_back(sentence);
            continue;
        }
        // merged.back() may already hold several sentences, so its estimate grows as merging goes
        // on, and merging stops once the running total would pass the chunk limit.
        const std::int64_t previous = MagpieChunker::estimate(merged.back(), language);
        const std::int64_t current = MagpieChunker::estimate(sentence, language);
        const std::int64_t sum = previous + current;
        const bool shortOne = previous < MagpieChunker::mergeBelowCodes || current < MagpieChunker::mergeBelowCodes;
        // Merge when the pair fits a chunk and either one is short or together they stay within
        // kMergeLongCodes. For example, 20 and 30 English graphemes estimate 46 and 69, summing to
        // 115, which merges whenever 115 fits the chunk limit.
        if (sum <= MagpieChunker::maxCodesPerChunk && (shortOne || sum <= kMergeLongCodes)) {
            merged.back() += " " + sentence;
        } else {
            merged.push_back(sentence);
        }
    }
    return merged;
}

// Pieces ending at each phrase-break character (which stays with its piece).
std::vector<std::string> splitAtPhraseBreaks(std::string_view sentence) {
    std::vector<std::string> pieces;
    std::string buffer;
    const auto flush = [&] {
        std::string piece = trimmed(buffer);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        buffer.clear();
    };
    // Works on grapheme clusters, so multi-byte punctuation such as the em dash is seen whole. The
    // text after the last break is flushed as a final piece.
    for (const std::string& character : UnicodeText::graphemeClusters(sentence)) {
        buffer += character;
        if (isOneOf(character, kPhraseBreaks)) flush();
    }
    flush();
    return pieces;
}

// One cut at the connective occurrence nearest the middle; the connective begins the right-hand piece, so
// nothing of the text is lost.
std::vector<std::string> splitOnConnective(const std::string& piece) {
    const Characters characters = UnicodeText::graphemeClusters(piece);
    Characters lowered;
    lowered.reserve(characters.size());
    // Matching runs on a lowercased copy, but the halves are cut from the original clusters, so
    // the output keeps its case. Lowercasing per cluster keeps both arrays the same length.
    for (const std::string& character : characters) lowered.push_back(UnicodeText::lowercased(character));

    const std::size_t n = lowered.size();
    std::optional<std::size_t> bestStart;
    std::size_t bestScore = 0;
    for (const std::string_view connective : kConnectives) {
        const Characters pattern = UnicodeText::graphemeClusters(connective);
        std::size_t at = 0;
        while (at + pattern.size() <= n) {
            if (!std::equal(pattern.begin(), pattern.end(), lowered.begin() + static_cast<std::ptrdiff_t>(at))) {
                ++at;
                continue;
            }
            const std::size_t end = at + pattern.size();
            const std::size_t before = at;
            const std::size_t after = n - end;
            // The score is the imbalance in graphemes, and the strict < keeps the first of equal
            // scores. For "red and blue or green" (21 graphemes), " and " at 3 scores |3 − 13| =
            // 10 and " or " at 12 scores |12 − 5| = 7, so the cut falls before "or".
            const std::size_t score = before > after ? before - after : after - before;
            if (!bestStart || score < bestScore) {
                bestStart = at;
                bestScore = score;
            }
            at = end;
        }
    }
    // Without a connective the piece comes back whole; if it is still too long, the whitespace
    // split handles it.
    if (!bestStart) return {piece};
    std::vector<std::string> pieces;
    for (std::string half : {trimmed(joined(characters, 0, *bestStart)), trimmed(joined(characters, *bestStart, n))}) {
        if (!half.empty()) pieces.push_back(std::move(half));
    }
    return pieces;
}

std::vector<std::string> splitOnWhitespace(const std::string& piece, double rate) {
    struct Word {
        std::string text;
        std::size_t characters = 0;
    };
    std::vector<Word> words;
    Word word;
    for (const std::string& character : UnicodeText::graphemeClusters(piece)) {
        if (UnicodeText::isWhiteSpaceCharacter(character)) {
            if (!word.text.empty()) words.push_back(std::move(word));
            word = {};
        } else {
            word.text += character;
            ++word.characters;
        }
    }
    if (!word.text.empty()) words.push_back(std::move(word));
    if (words.empty()) return {piece};

    std::vector<std::string> pieces;
    std::string current;
    std::int64_t running = 0;
    for (const Word& w : words) {
        // Each word is charged one extra grapheme for its separating space, so the running total
        // slightly overestimates the joined text.
        const std::int64_t wordCodes = estimateOf(w.characters + 1, rate);
        // The !current.empty() test means a single word that alone exceeds the limit still becomes
        // one piece of its own instead of being split further.
        if (running + wordCodes > MagpieChunker::maxCodesPerChunk && !current.empty()) {
            pieces.push_back(trimmed(current));
            current.clear();
            running = 0;
        }
        if (!current.empty()) current += ' ';
        current += w.text;
        running += wordCodes;
    }
    std::string last = trimmed(current);
    if (!last.empty()) pieces.push_back(std::move(last));

    // A short tail is folded into the previous piece when both still fit; both are re-estimated
    // from their grapheme counts, spaces included.
    if (pieces.size() >= 2) {
        const std::int64_t lastCodes = estimateOf(UnicodeText::graphemeCount(pieces.back()), rate);
        const std::int64_t previousCodes = estimateOf(UnicodeText::graphemeCount(pieces[pieces.size() - 2]), rate);
        if (lastCodes < MagpieChunker::mergeBelowCodes &&
            lastCodes + previousCodes <= MagpieChunker::maxCodesPerChunk) {
            pieces[pieces.size() - 2] += " " + pieces.back();
            pieces.pop_back();
        }
    }
    return pieces;
}

MagpieTextChunk makeChunk(std::string text, std::int64_t codes) {
    std::int64_t pause = MagpieChunker::pauseDefaultMs;
    const Characters characters = UnicodeText::graphemeClusters(text);
    if (!characters.empty()) {
        const std::string& last = characters.back();
        // The last grapheme is checked in this order: newline, sentence-final, then clause
        // punctuation. Anything else keeps the default pause.
        if (last == "\n") {
            pause = MagpieChunker::pauseParagraphMs;
        } else if (isOneOf(last, kSentenceFinal)) {
            pause = MagpieChunker::pauseSentenceMs;
        } else if (isOneOf(last, kClause)) {
            pause = MagpieChunker::pauseClauseMs;
        }
    }
    return {std::move(text), codes, pause};
}

void splitIfTooLong(const std::string& sentence, MagpieLanguage language, std::vector<MagpieTextChunk>& chunks) {
    const auto fits = [&](const std::string& piece) {
        return MagpieChunker::estimate(piece, language) <= MagpieChunker::maxCodesPerChunk;
    };
    const auto emit = [&](const std::vector<std::string>& pieces) {
        for (const std::string& piece : pieces) {
            chunks.push_back(makeChunk(piece, MagpieChunker::estimate(piece, language)));
        }
    };
    // Splits only the pieces that do not fit, keeping their order; pieces that already fit pass
    // through unchanged.
    const auto refine = [&](const std::vector<std::string>& pieces, auto split) {
        std::vector<std::string> result;
        for (const std::string& piece : pieces) {
            if (fits(piece)) {
                result.push_back(piece);
            } else {
                for (std::string& part : split(piece)) result.push_back(std::move(part));
            }
        }
        return result;
    };

    if (fits(sentence)) {
        emit({sentence});
        return;
    }
    const std::vector<std::string> phrases = splitAtPhraseBreaks(sentence);
    // Each stage is emitted only if every piece fits; otherwise the next, finer stage refines its
    // output.
    if (std::all_of(phrases.begin(), phrases.end(), fits)) {
        emit(phrases);
        return;
    }
    const std::vector<std::string> halves = refine(phrases, splitOnConnective);
    if (std::all_of(halves.begin(), halves.end(), fits)) {
        emit(halves);
        return;
    }
    const double rate = MagpieChunker::codesPerCharacter(language);
    // The last stage is emitted as is, whether or not every piece fits.
    emit(refine(halves, [&](const std::string& piece) { return splitOnWhitespace(piece, rate); }));
}

}  // namespace

double MagpieChunker::codesPerCharacter(MagpieLanguage language) noexcept {
    switch (language) {
        // Per-grapheme code rates: 10 Hindi graphemes estimate 70 codes, against 23 for English
        // and 30 for Vietnamese.
        case MagpieLanguage::vietnamese: return 3.0;
        case MagpieLanguage::mandarin:
        case MagpieLanguage::hindi: return 7.0;
        default: return 2.3;
    }
}

std::int64_t MagpieChunker::estimate(std::string_view text, MagpieLanguage language) {
    return estimateOf(UnicodeText::graphemeCount(text), codesPerCharacter(language));
}

std::vector<MagpieTextChunk> MagpieChunker::chunk(std::string_view text, MagpieLanguage language) {
    std::vector<MagpieTextChunk> chunks;
    const std::string whole = trimmed(text);
    // Empty or whitespace-only text yields no chunks.
    if (whole.empty()) return chunks;
    const std::vector<std::string> sentences = splitSentences(whole, language);
    for (const std::string& sentence : mergeShortSentences(sentences, language)) {
        splitIfTooLong(sentence, language, chunks);
    }
    return chunks;
}

}  // namespace sonoscribe
