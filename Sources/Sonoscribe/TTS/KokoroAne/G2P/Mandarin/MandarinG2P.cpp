/*
 * Converts Mandarin text into the Kokoro Mandarin symbol string in three passes. phonemize
 * normalizes numbers and punctuation and splits the text into characters. segment cuts them into
 * literal, punctuation and pinyin segments: custom lexicon words first, then dictionary phrases,
 * then per-character readings inside runs optionally split by jiebaHmm_. It records each character
 * whose dictionary reading was ambiguous. With a g2pW model, those positions get bopomofo override
 * segments, and render then merges erhua, applies tone sandhi and spells each run of syllables.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include <algorithm>
#include <unordered_map>

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"

namespace sonoscribe {

namespace {

using Segment = MandarinG2P::Segment;
using Syllable = MandarinPinyinNormalizer::Syllable;

// The two empty fields are the pinyin list and the syllable vector, which text-only kinds leave
// unused.
Segment textSegment(Segment::Kind kind, std::string text) {
    return {kind, {}, {}, std::move(text)};
}

// A character in canonical composition, so that table lookups compare by canonical equivalence.
std::string composed(const std::string& character) {
    // A single-byte character is ASCII and already composed, so NFC is skipped for it.
    return character.size() == 1 ? character : UnicodeText::nfc(character);
}

bool isPunctuation(const std::string& character) {
    return MandarinBopomofoMap::allowedPunctuation().contains(composed(character));
}

}  // namespace

// The dictionary and segmenter are moved into shared const copies; with this constructor the
// custom lexicon stays default-constructed and empty.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr),
      g2pw_(std::move(g2pw)) {}

// This constructor sets no segmenter and no g2pW model. Each Hanzi run is therefore read character
// by character, and polyphones keep their first dictionary reading.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))), customLexicon_(std::move(customLexicon)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (const char32_t scalar : UnicodeText::scalars(text)) {
        // Covers the CJK Unified Ideographs block and Extension A only; other extension blocks are
        // not counted.
        if ((scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF)) {
            return true;
        }
    }
    return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    // Full-width and ideographic marks map onto the ASCII and curly-quote forms in the punctuation
    // set, so segment treats them as punctuation.
    static const std::unordered_map<std::string, std::string_view> replacements{
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "“"}, {"『", "“"}, {"」", "”"}, {"』", "”"},
    };
    std::string result;
    result.reserve(text.size());
    bool inWhiteSpace = false;
    for (const std::string& character : UnicodeText::graphemeClusters(text)) {
        if (UnicodeText::isWhiteSpaceCharacter(character)) {
            // A run of white space becomes one space, and leading white space becomes none because
            // result is still empty; trailing space is trimmed at the end.
            if (!inWhiteSpace && !result.empty()) {
                result += ' ';
            }
            inWhiteSpace = true;
            continue;
        }
        inWhiteSpace = false;
        const auto replacement = replacements.find(composed(character));
        if (replacement != replacements.end()) {
            result += replacement->second;
        } else {
            result += character;
        }
    }
    return std::string(UnicodeText::trimmed(result, UnicodeText::isWhiteSpace));
}

// Keeps token order while grouping: consecutive pinyin tokens become one syllables segment and
// consecutive "@" tokens one literal. So "@ㄏㄤ2 zhang3" gives a literal followed by a one-syllable
// segment.
void MandarinG2P::emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens,
                                 std::vector<Segment>& segments) {
    std::vector<Syllable> syllables;
    std::string symbols;
    for (const MandarinCustomLexicon::Token& token : tokens) {
        if (const std::string* bopomofo = token.bopomofoValue()) {
            if (!syllables.empty()) {
                segments.push_back({Segment::Kind::syllables, {}, std::move(syllables), {}});
                syllables.clear();
            }
            symbols += *bopomofo;
        } else if (const Syllable* syllable = token.syllableValue()) {
            if (!symbols.empty()) {
                segments.push_back(textSegment(Segment::Kind::literal, std::move(symbols)));
                symbols.clear();
            }
            syllables.push_back(*syllable);
        }
    }
    if (!syllables.empty()) {
        segments.push_back({Segment::Kind::syllables, {}, std::move(syllables), {}});
    }
    if (!symbols.empty()) {
        segments.push_back(textSegment(Segment::Kind::literal, std::move(symbols)));
    }
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    SegmentResult result;
    std::vector<Segment>& segments = result.segments;
    std::string literal;
    std::vector<std::string> run;
    std::size_t runStart = 0;
    // At least 2, the shortest phrase length tried below.
    const std::size_t maxLen = std::max<std::size_t>(dict_->maxPhraseCharCount(), 2);
    const MandarinPinyinDict::Phrases& phrases = dict_->phrases();

    const auto flushLiteral = [&] {
        if (!literal.empty()) {
            segments.push_back(textSegment(Segment::Kind::literal, std::move(literal)));
            literal.clear();
        }
    };
    const auto joined = [](auto first, auto last) {
        std::string text;
        for (; first != last; ++first) text += *first;
        return text;
    };
    const auto flushHanziRun = [&] {
        if (run.empty()) {
            return;
        }
        flushLiteral();
        std::vector<std::vector<std::string>> words;
        if (jiebaHmm_) {
            for (const std::string& word : jiebaHmm_->segment(joined(run.begin(), run.end()))) {
                words.push_back(UnicodeText::graphemeClusters(word));
            }
        } else {
            for (const std::string& character : run) words.push_back({character});
        }
        std::size_t offset = 0;
        for (const std::vector<std::string>& word : words) {
            // A one-character word skips the phrase table and goes straight to the per-character
            // readings.
            const auto phrase = word.size() > 1 ? phrases.find(joined(word.begin(), word.end())) : phrases.end();
            if (phrase != phrases.end()) {
                segments.push_back({Segment::Kind::pinyin, phrase->second, {}, {}});
            } else {
                for (std::size_t j = 0; j < word.size(); ++j) {
                    const std::string& character = word[j];
                    const auto readings = dict_->singles().find(UnicodeText::firstScalar(character).value_or(0));
                    if (readings != dict_->singles().end() && !readings->second.empty()) {
                        // Only a character with several readings becomes a target. Its first
                        // reading is emitted for now, and the segment index lets phonemize replace
                        // it later.
                        if (readings->second.size() > 1) {
                            // The character index is the run start, plus the lengths of earlier
                            // words, plus the position within this word: a run starting at 3,
                            // split into words of 2 and 1, puts its third character at 5.
                            result.targets.push_back({segments.size(), runStart + offset + j});
                        }
                        segments.push_back({Segment::Kind::pinyin, {readings->second.front()}, {}, {}});
                    } else {
                        segments.push_back(textSegment(Segment::Kind::literal, character));
                    }
                }
            }
            offset += word.size();
        }
        run.clear();
    };

    std::size_t i = 0;
    while (i < chars.size()) {
        const std::string& character = chars[i];
        // Checked before the ASCII test, so ASCII marks in the set, and the space, become
        // punctuation segments, while other ASCII characters join the literal.
        if (isPunctuation(character)) {
            flushHanziRun();
            flushLiteral();
            segments.push_back(textSegment(Segment::Kind::punctuation, character));
            ++i;
            continue;
        }
        if (UnicodeText::firstScalar(character).value_or(0) <= 0x7F) {
            flushHanziRun();
            literal += character;
            ++i;
            continue;
        }
        // The custom lexicon outranks dictionary phrases, and both outrank the run, so a lexicon
        // word never reaches the segmenter.
        if (std::optional<MandarinCustomLexicon::Match> hit = customLexicon_.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(hit->tokens, segments);
            i += hit->length;
            continue;
        }
        const std::size_t remaining = chars.size() - i;
        bool matched = false;
        if (remaining >= 2 && !phrases.empty()) {
            // Longest first: with maxLen 4 and 10 characters left, lengths 4, 3 and 2 are tried.
            for (std::size_t length = std::min(remaining, maxLen); length >= 2; --length) {
                const auto phrase = phrases.find(joined(chars.begin() + static_cast<std::ptrdiff_t>(i),
                                                        chars.begin() + static_cast<std::ptrdiff_t>(i + length)));
                if (phrase != phrases.end()) {
                    flushHanziRun();
                    flushLiteral();
                    segments.push_back({Segment::Kind::pinyin, phrase->second, {}, {}});
                    i += length;
                    matched = true;
                    break;
                }
            }
        }
        if (matched) {
            continue;
        }
        // Characters that match nothing collect into a run, which flushHanziRun reads as a whole
        // later; runStart is the run's first index in chars.
        if (run.empty()) {
            runStart = i;
        }
        run.push_back(character);
        ++i;
    }
    flushHanziRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::render(const std::vector<Segment>& segments) const {
    std::string output;
    std::vector<Syllable> pending;
    // Erhua is merged before tone sandhi, so a host syllable and its 儿 already count as one
    // syllable when sandhi runs.
    const auto flushPending = [&] {
        if (pending.empty()) {
            return;
        }
        MandarinErhua::merge(pending);
        MandarinToneSandhi::apply(pending);
        for (const Syllable& syllable : pending) {
            if (std::optional<std::string> symbols =
                    MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                output += *symbols;
            } else {
                // The syllable is dropped with a warning, and the rest of the text still renders.
                logger_.warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                std::to_string(syllable.tone) + "'");
            }
        }
        pending.clear();
    };
    for (const Segment& segment : segments) {
        switch (segment.kind) {
            case Segment::Kind::pinyin:
                // Pinyin and syllable segments only add to the pending run. Erhua and sandhi
                // therefore span adjacent dictionary, lexicon and per-character segments until a
                // text segment ends the run.
                for (const std::string& pinyin : segment.pinyin) {
                    pending.push_back(MandarinPinyinNormalizer::normalize(pinyin));
                }
                break;
            case Segment::Kind::syllables:
                pending.insert(pending.end(), segment.syllables.begin(), segment.syllables.end());
                break;
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
            case Segment::Kind::bopomofoOverride:
                flushPending();
                output += segment.text;
                break;
        }
    }
    flushPending();
    return output;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // MandarinNumberNormalizer runs on the raw text, before the punctuation mapping and the
    // character split.
    const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    // Text that normalizes to nothing is rejected here, before segmentation.
    if (normalized.empty()) {
        throw KokoroAneError::inputProcessingFailed("(empty input)");
    }
    const std::vector<std::string> chars = UnicodeText::graphemeClusters(normalized);
    SegmentResult segmented = segment(chars);
    if (g2pw_ && !segmented.targets.empty()) {
        std::vector<std::int64_t> positions;
        positions.reserve(segmented.targets.size());
        for (const PolyphoneTarget& target : segmented.targets) {
            positions.push_back(static_cast<std::int64_t>(target.charPos));
        }
        try {
            // Labels are keyed by character index; a target with no label keeps its dictionary
            // reading.
            const std::map<std::int64_t, std::string> labels = g2pw_->disambiguate(chars, positions);
            for (const PolyphoneTarget& target : segmented.targets) {
                const auto label = labels.find(static_cast<std::int64_t>(target.charPos));
                if (label != labels.end()) {
                    // The override's text is written to the output verbatim and ends the pending
                    // syllable run, so sandhi does not cross it.
                    segmented.segments[target.segmentIdx] = textSegment(
                        Segment::Kind::bopomofoOverride, MandarinPolyphoneCatalog::toneDigitForm(label->second));
                }
            }
        } catch (const std::exception& error) {
            // Any model failure leaves every segment as the dictionary picked it.
            logger_.warning(std::string("g2pW disambiguation failed (") + error.what() +
                            ") — falling back to dict pick");
        }
    }
    std::string rendered = render(segmented.segments);
    // Text made only of syllables that cannot be encoded renders to nothing, and that is reported
    // as an input fault.
    if (rendered.empty()) {
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    std::string(text) + "'");
    }
    return rendered;
}

}  // namespace sonoscribe
