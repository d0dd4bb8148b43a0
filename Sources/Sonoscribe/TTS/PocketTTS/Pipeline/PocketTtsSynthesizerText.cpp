// The text side of PocketTtsSynthesizer: chunking, normalisation, embeddings and the latent inputs.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonoscribe {

namespace {

using Chunk = PocketTtsSynthesizer::TextChunk;

constexpr std::size_t kRowWidth = PocketTtsConstants::embeddingDim;
constexpr std::size_t kLatentValues = PocketTtsConstants::latentDim;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Trims spaces and tabs; trimWhiteSpace also line breaks.
std::string trimSpaces(std::string_view text) {
    return std::string(UnicodeText::trimmed(text, UnicodeText::isHorizontalWhiteSpace));
}

std::string trimWhiteSpace(std::string_view text) {
    return std::string(UnicodeText::trimmed(text, UnicodeText::isWhiteSpace));
}

// Words between single spaces; runs of spaces give no empty words.
std::vector<std::string> words(std::string_view text) {
    // Only a " " grapheme separates words, so tabs and other white space stay inside a word. For
    // example, "a  b" gives ["a", "b"].
    std::vector<std::string> result;
    std::string word;
    for (const std::string& character : UnicodeText::graphemeClusters(text)) {
        if (character != " ") {
            word += character;
        } else if (!word.empty()) {
            result.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) result.push_back(std::move(word));
    return result;
}

std::string joinedCharacters(const std::vector<std::string>& characters) {
    std::string text;
    for (const std::string& character : characters) text += character;
    return text;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    // Parts are joined with single spaces: ["a", "b"] gives "a b".
    for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

using Strings = std::vector<std::string>;

// The text cut after every character where ends(characters, index, text so far) holds, each piece trimmed of
// spaces and kept when not empty.
template <typename Ends>
Strings cutAfter(std::string_view text, Ends&& ends) {
    // The predicate sees `current` before it is trimmed, including character i. The last
    // `finish()` keeps any trailing text that had no ending character.
    const Strings characters = UnicodeText::graphemeClusters(text);
    Strings pieces;
    std::string current;
    const auto finish = [&] {
        std::string piece = trimSpaces(current);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        current += characters[i];
        if (ends(characters, i, current)) finish();
    }
    finish();
    return pieces;
}

int tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    // Empty text counts as 0 tokens without calling the tokenizer.
    return text.empty() ? 0 : static_cast<int>(tokenizer.encode(text).size());
}

// Typographic quotes become plain ones; French also gets guillemets as quotes and no-break spaces as spaces.
std::string straightened(std::string_view text, PocketTtsLanguage language) {
    std::string result = StringUtils::replacingOccurrences(text, "\u2018", "'");
    result = StringUtils::replacingOccurrences(result, "\u2019", "'");
    result = StringUtils::replacingOccurrences(result, "\u201C", "\"");
    result = StringUtils::replacingOccurrences(result, "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        result = StringUtils::replacingOccurrences(result, "\u00AB", "\"");
        result = StringUtils::replacingOccurrences(result, "\u00BB", "\"");
        result = StringUtils::replacingOccurrences(result, "\u00A0", " ");
        result = StringUtils::replacingOccurrences(result, "\u202F", " ");
    }
    return result;
}

bool isOneOf(const std::string& character, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

std::shared_ptr<MLMultiArray> latentArray(std::vector<std::int64_t> shape, std::span<const float> values,
                                          std::string_view what) {
    // At least `kLatentValues` values are required. Exactly that many are copied and the rest are
    // ignored.
    if (values.size() < kLatentValues) {
        throw PocketTTSError::processingFailed(std::string(what) + " holds " + std::to_string(values.size()) +
                                               " values, expected " + std::to_string(kLatentValues));
    }
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    std::memcpy(array->dataPointer(), values.data(), kLatentValues * sizeof(float));
    return array;
}

}  // namespace

const std::unordered_set<std::string>& PocketTtsSynthesizer::abbreviations() {
    // Matched, lowercased, against the word just before a "." in `splitSentences`.
    static const std::unordered_set<std::string> set = {
        "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",  "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep",
    };
    return set;
}

const std::unordered_set<std::string>& PocketTtsSynthesizer::frenchAbbreviations() {
    static const std::unordered_set<std::string> set = {
        "m",  "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",  "prs", "me",
        "mes", "st", "ste", "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb", "p",
        "pp", "vol", "chap", "tome", "fig", "av",    "bd",   "bld",   "rte", "no",  "nos",
    };
    return set;
}

std::vector<Chunk> PocketTtsSynthesizer::chunkTextWithMetadata(std::string_view text,
                                                               const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                               PocketTtsLanguage language) {
    const std::string cleaned = straightened(trimWhiteSpace(text), language);
    // Text whose cleaned form fits in `maxTokens` comes back as a single whole-sentence chunk,
    // without any splitting.
    if (tokenCount(cleaned, tokenizer) <= maxTokens) return {{.text = cleaned, .isMidSentence = false}};

    std::vector<Chunk> pieces;
    for (const std::string& sentence : splitSentences(cleaned, language)) {
        if (tokenCount(sentence, tokenizer) <= maxTokens) {
            pieces.push_back({.text = sentence, .isMidSentence = false});
            continue;
        }
        const std::vector<std::string> parts = splitOversizedSentence(sentence, tokenizer, maxTokens);
        // Only the first part of a split sentence is marked as a sentence start; its later parts
        // are marked mid-sentence.
        for (std::size_t i = 0; i < parts.size(); ++i) pieces.push_back({.text = parts[i], .isMidSentence = i > 0});
    }
    if (pieces.empty()) return {{.text = cleaned, .isMidSentence = false}};

    // Neighbours of one kind join while they fit; a sentence's later parts never join its first part.
    std::vector<Chunk> chunks;
    Chunk current = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const Chunk& next = pieces[i];
        // For pieces A, B1, B2(mid), B3(mid), C, the part B1 may join A, B3 may join B2, and C
        // never joins B3. Joining stops at the first pair that goes over `maxTokens`.
        if (next.isMidSentence != current.isMidSentence) {
            chunks.push_back(std::exchange(current, next));
            continue;
        }
        std::string candidate = current.text + " " + next.text;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            chunks.push_back(std::exchange(current, next));
        } else {
            current.text = std::move(candidate);
        }
    }
    chunks.push_back(std::move(current));
    return chunks;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text, PocketTtsLanguage language) {
    const auto& known = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    // A cut follows every "!" or "?". A cut follows "." too, unless the word before it is a known
    // abbreviation or a single uppercase letter, or a digit comes next. "Dr. Smith left. It was
    // 3.5 km." gives ["Dr. Smith left.", "It was 3.5 km."].
    return cutAfter(text, [&](const Strings& characters, std::size_t i, const std::string& current) {
        const std::string& character = characters[i];
        if (character == "!" || character == "?") return true;
        if (character != ".") return false;
        std::string rest = trimSpaces(current);
        // `current` ends with the "." just added, and trimming spaces cannot remove it, so
        // `pop_back` always drops that character.
        rest.pop_back();  // the "." itself
        const std::vector<std::string> restWords = words(rest);
        // A lone "." leaves `rest` empty, so the last word is empty and is neither an abbreviation
        // nor an initial.
        const std::string lastWord = restWords.empty() ? rest : restWords.back();
        const bool abbreviation = known.contains(UnicodeText::lowercased(lastWord));
        const bool initial =
            UnicodeText::graphemeClusters(lastWord).size() == 1 && UnicodeText::isUppercaseCharacter(lastWord);
        const bool decimalPoint = i + 1 < characters.size() && UnicodeText::isNumberCharacter(characters[i + 1]);
        return !abbreviation && !initial && !decimalPoint;
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
    // A cut follows every ";" and ":", and any "," that is not between two digits. "1,000 items,
    // then more" gives ["1,000 items,", "then more"].
    return cutAfter(text, [](const Strings& characters, std::size_t i, const std::string&) {
        const std::string& character = characters[i];
        if (character == ";" || character == ":") return true;
        if (character != ",") return false;
        // A comma between digits separates thousands.
        return !(i > 0 && i + 1 < characters.size() && UnicodeText::isNumberCharacter(characters[i - 1]) &&
                 UnicodeText::isNumberCharacter(characters[i + 1]));
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens) {
    // Clauses are packed greedily, joined by single spaces, while the result stays within
    // `maxTokens`. A clause that is over the limit on its own is split by words, and those pieces
    // are added as they are. The result is never empty, because the whole sentence is returned
    // when no part is kept.
    std::vector<std::string> parts;
    std::string current;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        std::string candidate = current.empty() ? clause : current + " " + clause;
        if (tokenCount(candidate, tokenizer) <= maxTokens) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) parts.push_back(current);
        if (tokenCount(clause, tokenizer) > maxTokens) {
            for (std::string& part : splitAtWordBoundaries(clause, tokenizer, maxTokens)) {
                parts.push_back(std::move(part));
            }
            current.clear();
        } else {
            current = clause;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    if (parts.empty()) return {std::string(sentence)};
    return parts;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens) {
    const std::vector<std::string> all = words(text);
    // A text of fewer than two words comes back whole, whatever its token count.
    if (all.size() < 2) return {std::string(text)};  // one over-long word is never cut
    std::vector<std::vector<std::string>> parts;
    std::vector<std::string> current;
    for (const std::string& word : all) {
        std::vector<std::string> candidate = current;
        candidate.push_back(word);
        // The `!current.empty()` test lets a single word that is over the limit start a part of
        // its own rather than looping.
        if (tokenCount(joined(candidate), tokenizer) > maxTokens && !current.empty()) {
            parts.push_back(std::exchange(current, {word}));
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    // A lone last word takes the previous part's last word along, even past the limit.
    if (parts.size() > 1 && parts.back().size() == 1 && parts[parts.size() - 2].size() > 1) {
        std::vector<std::string>& previous = parts[parts.size() - 2];
        parts.back().insert(parts.back().begin(), previous.back());
        previous.pop_back();
    }
    std::vector<std::string> result;
    for (const auto& part : parts) result.push_back(joined(part));
    return result;
}

PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view text, bool isMidSentence,
                                                                         PocketTtsLanguage language) {
    std::string result = straightened(trimWhiteSpace(text), language);
    result = UnicodeText::collapsedWhiteSpace(result);
    // Only text that starts a sentence is reshaped. Trailing ",", ";" and ":" are dropped, a
    // leading letter is uppercased, and "." is added unless the text already ends in ".", "!" or
    // "?". For example, "hello world," becomes "Hello world.".
    if (!isMidSentence) {
        std::vector<std::string> characters = UnicodeText::graphemeClusters(result);
        while (!characters.empty() && isOneOf(characters.back(), {",", ";", ":"})) characters.pop_back();
        characters = UnicodeText::graphemeClusters(trimSpaces(joinedCharacters(characters)));
        if (!characters.empty() && UnicodeText::isLetterCharacter(characters.front())) {
            characters.front() = UnicodeText::uppercased(characters.front());
        }
        if (!characters.empty() && !isOneOf(characters.back(), {".", "!", "?"})) characters.emplace_back(".");
        result = joinedCharacters(characters);
    }
    // Words are counted after normalization. The eight leading spaces below are added after this
    // count, so they do not change it.
    const auto wordCount = static_cast<int>(words(result).size());
    if (isMidSentence || wordCount >= PocketTtsConstants::shortTextWordThreshold) {
        return {std::move(result), PocketTtsConstants::longTextExtraFrames};
    }
    return {"        " + result, PocketTtsConstants::shortTextPadFrames};
}

int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    // Each word counts for 12.5 frames, with two words added, and the result is truncated. Three
    // words give 62.5, truncated to 62. Empty text gives 25.
    return static_cast<int>((static_cast<double>(words(text).size()) + 2.0) * 12.5);
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(std::span<const std::int64_t> tokenIds,
                                                                  const PocketTtsConstantsBundle& constants) {
    const std::vector<float>& table = constants.textEmbedTable;
    // The row count is the table size divided by the row width, and any remainder is ignored. With
    // an empty table and no IDs, the result is empty.
    const auto rows = static_cast<std::int64_t>(table.size() / kRowWidth);
    if (rows == 0 && !tokenIds.empty()) throw PocketTTSError::processingFailed("text embedding table has no rows");
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(tokenIds.size());
    for (const std::int64_t id : tokenIds) {
        std::int64_t row = id;
        // Out-of-range IDs are logged and clamped, so -1 reads row 0 and `rows` + 5 reads the last
        // row.
        if (id < 0 || id >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            row = std::clamp<std::int64_t>(id, 0, rows - 1);
        }
        const auto begin = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * kRowWidth);
        embeddings.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(kRowWidth));
    }
    return embeddings;
}

std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createNaNSequence() {
    // A [1, 1, latent] array with every element set to one fixed bit pattern.
    auto array = MLMultiArray::make({1, 1, static_cast<std::int64_t>(kLatentValues)}, MLMultiArrayDataType::float32);
    std::ranges::fill(array->storage<float>(), std::bit_cast<float>(std::uint32_t{0x7FC00000}));
    return array;
}

std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createSequenceFromLatent(std::span<const float> latent) {
    // Shaped [1, 1, latent], while `createBosEmbedding` makes a flat [latent] array. Both use the
    // first `kLatentValues` values.
    return latentArray({1, 1, static_cast<std::int64_t>(kLatentValues)}, latent, "latent");
}

std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createBosEmbedding(std::span<const float> bosEmbedding) {
    return latentArray({static_cast<std::int64_t>(kLatentValues)}, bosEmbedding, "bos embedding");
}

}  // namespace sonoscribe
