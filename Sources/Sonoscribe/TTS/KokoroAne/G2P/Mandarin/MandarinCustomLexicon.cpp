/*
 * Builds and queries a table of forced pronunciations for Mandarin words. Text goes through load,
 * which checks UTF-8, and parse, which splits lines and fields and catches faults per line.
 * validated then turns each word's token strings into Tokens and rejects any that the bopomofo map
 * cannot spell. The Entries constructor stores the result and caches the longest key length, which
 * bounds the search in longestMatch. merged builds its result through the same constructor, so
 * that cached length is recomputed.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <unordered_set>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"

namespace sonoscribe {

namespace {

// Every fault in this file is raised through here, as inputProcessingFailed with a
// "MandarinCustomLexicon: " prefix.
KokoroAneError failure(const std::string& message) {
    return KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// The Kokoro Mandarin symbol inventory, as NFC characters.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    // Built once, on first use, from the tone digits 1 to 5 plus each character of every symbol in
    // the initial, final and punctuation tables.
    static const std::unordered_set<std::string> allowed = [] {
        std::unordered_set<std::string> characters{"1", "2", "3", "4", "5"};
        const auto addEach = [&](const std::string& symbols) {
            for (const std::string& character : UnicodeText::graphemeClusters(symbols)) {
                characters.insert(UnicodeText::nfc(character));
            }
        };
        for (const auto& entry : MandarinBopomofoMap::initialMap()) addEach(entry.second);
        for (const auto& entry : MandarinBopomofoMap::finalMap()) addEach(entry.second);
        for (const std::string& mark : MandarinBopomofoMap::allowedPunctuation()) addEach(mark);
        return characters;
    }();
    return allowed;
}

MandarinCustomLexicon::Token validateBopomofo(const std::string& symbols, const std::string& word) {
    for (const std::string& character : UnicodeText::graphemeClusters(symbols)) {
        // Characters are compared in NFC on both sides, but the token keeps the symbols exactly as
        // written.
        if (!allowedBopomofoCharSet().contains(UnicodeText::nfc(character))) {
            throw failure("'" + word + "' bopomofo token contains char '" + character +
                          "' that is not in the v1.1-zh vocab");
        }
    }
    return MandarinCustomLexicon::Token::bopomofo(symbols);
}

MandarinCustomLexicon::Token parseToken(const std::string& token, const std::string& word) {
    if (token.empty()) {
        throw failure("'" + word + "' has an empty token");
    }
    // An "@" token is passed through as symbols after the character check, with no pinyin parsing;
    // a bare "@" is rejected.
    if (token.front() == '@') {
        const std::string rest = token.substr(1);
        if (rest.empty()) {
            throw failure("'" + word + "' has a bare '@' token");
        }
        return validateBopomofo(rest, word);
    }
    const std::optional<MandarinPinyinNormalizer::Syllable> syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) {
        throw failure("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    }
    // Checked with erhua off, so a token that parses as base plus tone but whose final has no
    // symbol fails when the lexicon is built, not when it is spoken.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, /*erhua=*/false)) {
        throw failure("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return MandarinCustomLexicon::Token::syllable(*syllable);
}

std::size_t longestKey(const MandarinCustomLexicon::Entries& entries) {
    std::size_t longest = 0;
    for (const auto& entry : entries) {
        // Lengths are counted in grapheme clusters, the same unit as the character vector that
        // longestMatch walks.
        longest = std::max(longest, UnicodeText::graphemeCount(entry.first));
    }
    return longest;
}

}  // namespace

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& location) {
    const std::string contents = readFileContents(location);
    if (!UnicodeText::isValidUTF8(contents)) {
        throw failure("file is not valid UTF-8 at " + location.string());
    }
    return parse(contents);
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::vector<std::pair<std::string, std::vector<std::string>>> raw;
    std::unordered_set<std::string> words;
    std::size_t lineNumber = 0;
    std::size_t lineStart = 0;
    // "<=" lets the piece after the last line feed be read as well. find's npos is clamped to the
    // text size, so that piece ends at the end of the text and lineStart then steps past it.
    while (lineStart <= text.size()) {
        const std::size_t lineFeed = std::min(text.find('\n', lineStart), text.size());
        std::string_view line = text.substr(lineStart, lineFeed - lineStart);
        lineStart = lineFeed + 1;
        ++lineNumber;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const std::string_view trimmed = UnicodeText::trimmed(line, UnicodeText::isHorizontalWhiteSpace);
        // A comment must begin the trimmed line; a "#" later in the line is part of a field.
        if (trimmed.empty() || trimmed.front() == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::string field;
        for (const std::string& character : UnicodeText::graphemeClusters(trimmed)) {
            // Fields split on any white-space character, not only the horizontal ones trimmed
            // above, and a run of them counts as one separator.
            if (UnicodeText::isWhiteSpaceCharacter(character)) {
                if (!field.empty()) fields.push_back(std::move(field));
                field.clear();
            } else {
                field += character;
            }
        }
        if (!field.empty()) fields.push_back(std::move(field));
        if (fields.size() < 2) {
            throw failure("line " + std::to_string(lineNumber) + " has no tokens: '" + std::string(trimmed) + "'");
        }
        // A repeated word fails here even when both lines are identical, before any of its tokens
        // is checked.
        if (!words.insert(fields.front()).second) {
            throw failure("duplicate word '" + fields.front() + "' on line " + std::to_string(lineNumber));
        }
        std::string word = std::move(fields.front());
        fields.erase(fields.begin());
        raw.emplace_back(std::move(word), std::move(fields));
    }
    // Token checks run only after every line has passed, so a line fault is reported even when an
    // earlier line holds a bad token.
    return validated(raw);
}

// RawEntries is an ordered map, so validation, and therefore the first error reported, follows key
// order.
MandarinCustomLexicon::MandarinCustomLexicon(const RawEntries& entries)
    : MandarinCustomLexicon(validated({entries.begin(), entries.end()})) {}

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries)
    : entries_(std::move(entries)), maxKeyCharCount_(longestKey(entries_)) {}

MandarinCustomLexicon MandarinCustomLexicon::validated(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& raw) {
    Entries entries;
    entries.reserve(raw.size());
    for (const auto& [word, tokens] : raw) {
        // Only reachable through the RawEntries constructor; parse never yields an empty word.
        if (word.empty()) {
            throw failure("empty word");
        }
        if (tokens.empty()) {
            throw failure("'" + word + "' has no tokens");
        }
        std::vector<Token> parsed;
        parsed.reserve(tokens.size());
        for (const std::string& token : tokens) {
            parsed.push_back(parseToken(token, word));
        }
        entries[word] = std::move(parsed);
    }
    return MandarinCustomLexicon(std::move(entries));
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(
    const std::vector<std::string>& characters, std::size_t start) const {
    if (entries_.empty() || start >= characters.size()) {
        return std::nullopt;
    }
    // Candidates run from the longest possible length down to one character. With a longest key of
    // 3 and 5 characters left, lengths 3, 2 and 1 are tried, and the first hit wins.
    const std::size_t longest = std::min(characters.size() - start, maxKeyCharCount_);
    std::string candidate;
    for (std::size_t length = longest; length >= 1; --length) {
        candidate.clear();
        for (std::size_t i = start; i < start + length; ++i) {
            candidate += characters[i];
        }
        if (const auto found = entries_.find(candidate); found != entries_.end()) {
            return Match{length, found->second};
        }
    }
    return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries entries = entries_;
    for (const auto& [word, tokens] : other.entries_) {
        entries[word] = tokens;
    }
    return MandarinCustomLexicon(std::move(entries));
}

}  // namespace sonoscribe
