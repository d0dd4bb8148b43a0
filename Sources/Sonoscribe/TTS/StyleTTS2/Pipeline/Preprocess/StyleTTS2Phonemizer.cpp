/*
 * Turns text into a space-separated IPA string, then into StyleTTS2 symbol ids. phonemize() trims
 * the text and splits it into words and single other characters. It resolves each item in turn:
 * punctuation passes as is, then lookupLexicon() searches the two tables, whose keys the
 * constructor brought to NFC, then the word model is tried. Lexicon and model results are
 * concatenated and their shorthand letters expanded. Items that nothing resolves pass on as their
 * letters, and the call throws only when not one item was resolved. encode() hands the resulting
 * string to the text cleaner.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2Phonemizer.hpp"

#include <algorithm>
#include <exception>

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/G2P/G2PModel.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonoscribe {

namespace {

// Re-keys the entries whose keys are not in NFC, so lookups of canonical forms find them.
StyleTTS2Phonemizer::Table canonicalKeys(StyleTTS2Phonemizer::Table table) {
    // Keys to change are gathered first, because extracting nodes while iterating the map would
    // invalidate the loop's iterators.
    std::vector<std::string> respelled;
    for (const auto& [key, tokens] : table) {
        if (UnicodeText::nfc(key) != key) respelled.push_back(key);
    }
    for (const std::string& key : respelled) {
        auto node = table.extract(key);
        node.key() = UnicodeText::nfc(node.key());
        // Moving the node keeps its token vector without copying it. When the canonical key is
        // already present, the insert keeps the existing entry and the re-keyed node is discarded.
        table.insert(std::move(node));
    }
    return table;
}

const std::vector<std::string>& punctuationCharacters() {
    // Built once, on the first call, from the cleaner's punctuation string split into NFC grapheme
    // clusters. C++ runs this initialisation once even when several threads make that first call.
    static const std::vector<std::string> characters = [] {
        std::vector<std::string> all;
        for (const std::string& character : UnicodeText::graphemeClusters(StyleTTS2TextCleaner::punctuation)) {
            all.push_back(UnicodeText::nfc(character));
        }
        return all;
    }();
    return characters;
}

bool isPunctuationToken(std::string_view token) {
    const std::vector<std::string>& punctuation = punctuationCharacters();
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(token);
    // True when every grapheme cluster of the token, in NFC, is one of those characters. An empty
    // token would also pass; phonemize() skips empty tokens before calling this.
    return std::all_of(characters.begin(), characters.end(), [&](const std::string& character) {
        return std::find(punctuation.begin(), punctuation.end(), UnicodeText::nfc(character)) != punctuation.end();
    });
}

// Words (letters, numbers, "'" and "-") and single other characters; whitespace separates and is dropped.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> tokens;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        word.clear();
    };
    // For example, "Don't stop-now!" gives "Don't", "stop-now" and "!". Apostrophes and hyphens
    // stay inside words, while "!" ends the word and stands alone.
    for (std::string& character : UnicodeText::graphemeClusters(text)) {
        if (UnicodeText::isWhiteSpaceCharacter(character)) {
            endWord();
        } else if (UnicodeText::isLetterCharacter(character) || UnicodeText::isNumberCharacter(character) ||
                   character == "'" || character == "-") {
            word += character;
        } else {
            endWord();
            tokens.push_back(std::move(character));
        }
    }
    endWord();
    return tokens;
}

// Lower-cased, keeping only letters (with their marks), decimal digits and "'".
std::string normalizeKey(std::string_view word) {
    std::string key;
    // Lower-casing happens before the filter, so "Stop-Now" becomes "stopnow": the hyphen is
    // dropped, while "'" would stay. A word made only of dropped characters, such as "--", gives
    // an empty key.
    for (const char32_t scalar : UnicodeText::scalars(UnicodeText::lowercased(word))) {
        if (UnicodeText::isLetter(scalar) || UnicodeText::isMark(scalar) || UnicodeText::isDecimalDigit(scalar) ||
            scalar == U'\'') {
            key += UnicodeText::utf8(scalar);
        }
    }
    return key;
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string text;
    for (const std::string& token : tokens) text += token;
    return text;
}

// Counts grapheme clusters rather than bytes, so the cut never splits a multi-byte character.
std::string firstCharacters(std::string_view text, std::size_t count) {
    std::string prefix;
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    for (std::size_t i = 0; i < characters.size() && i < count; ++i) prefix += characters[i];
    return prefix;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                                         WordPhonemizer wordModel)
    : wordToPhonemes_(canonicalKeys(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(canonicalKeys(std::move(caseSensitiveWordToPhonemes))),
      wordModel_(wordModel ? std::move(wordModel) : [](std::string_view word) {
          return G2PModel::shared().phonemize(word);
      }) {}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view text) {
    std::string expanded;
    expanded.reserve(text.size() * 2);
    // Only these uppercase single-character clusters are replaced; lowercase letters and clusters
    // carrying marks pass unchanged. So "bOt" becomes "boʊt".
    for (const std::string& character : UnicodeText::graphemeClusters(text)) {
        if (character == "A") {
            expanded += "eɪ";
        } else if (character == "O") {
            expanded += "oʊ";
        } else if (character == "I") {
            expanded += "aɪ";
        } else if (character == "Y") {
            expanded += "ɔɪ";
        } else if (character == "W") {
            expanded += "aʊ";
        } else {
            expanded += character;
        }
    }
    return expanded;
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    // An exact match of the word as written, in NFC, in the case-sensitive table wins over any
    // normalised match.
    if (const auto found = caseSensitiveWordToPhonemes_.find(UnicodeText::nfc(word));
        found != caseSensitiveWordToPhonemes_.end()) {
        return found->second;
    }
    const std::string key = UnicodeText::nfc(normalizeKey(word));
    // A word with no letters, digits or apostrophes gets no lexicon result and goes on to the word
    // model.
    if (key.empty()) return std::nullopt;
    // The normalised key is tried in the case-sensitive table before the general one, so a key
    // found in both takes its case-sensitive entry.
    for (const Table* table : {&caseSensitiveWordToPhonemes_, &wordToPhonemes_}) {
        if (const auto found = table->find(key); found != table->end()) return found->second;
    }
    return std::nullopt;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    // Leading and trailing whitespace is removed. Whitespace-only text returns an empty string
    // without consulting the tables or the model, and without throwing.
    const std::string_view trimmed = UnicodeText::trimmed(text, UnicodeText::isWhiteSpace);
    if (trimmed.empty()) return {};

    const std::vector<std::string> tokens = splitWords(trimmed);
    std::vector<std::string> output;
    std::size_t lexiconHits = 0;
    std::size_t modelFallbacks = 0;
    bool resolved = false;
    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        // Punctuation counts as resolved, so input such as "!" returns "!" instead of throwing.
        if (isPunctuationToken(token)) {
            output.push_back(token);
            resolved = true;
            continue;
        }
        // An entry with no tokens is treated as a miss and falls through to the word model.
        if (const auto entry = lookupLexicon(token); entry && !entry->empty()) {
            output.push_back(expandMisakiShorthand(joined(*entry)));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Any std::exception from the model is caught per word, so one failing word does not stop
        // the rest.
        try {
            const std::optional<std::vector<std::string>> phonemes = wordModel_(token);
            if (phonemes && !phonemes->empty()) {
                output.push_back(expandMisakiShorthand(joined(*phonemes)));
                ++modelFallbacks;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                output.push_back(token);
            }
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for '" + token + "': " + error.what() + "; passing graphemes");
            output.push_back(token);
        }
    }
    // The summary is logged only when the general lexicon table has entries.
    if (!wordToPhonemes_.empty()) {
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens — lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(modelFallbacks));
    }
    // The check comes after the loop, so each failing word is logged before the throw. The message
    // quotes the first 40 characters of the untrimmed input.
    if (!resolved) {
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  firstCharacters(text, 40) + "')");
    }
    std::string ipa;
    // Items are joined with one space each, so "Hi, there" gives the first word's phonemes, then "
    // , ", then the second word's phonemes.
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i > 0) ipa += ' ';
        ipa += output[i];
    }
    return ipa;
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), /*prependPad=*/true);
}

}  // namespace sonoscribe
