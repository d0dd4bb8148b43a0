/*
 * Loads a token-id map and a word-to-phonemes dictionary, plus a heteronym list for German. It
 * splits text into letter runs and single separator characters, and emits phoneme ids for
 * dictionary words and per-character ids for everything else. English and Spanish text is
 * upper-cased before splitting, so lookups use upper-case keys. Every token passes through
 * appendId, which drops tokens with no id.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

bool upperCases(MagpieLanguage language) {
    return language == MagpieLanguage::english || language == MagpieLanguage::spanish;
}

}  // namespace

MagpieTextMap<std::int32_t> MagpiePhonemeTokenizer::loadTokenMap(const fs::path& file) {
    const std::string fileName = file.filename().string();
    // A missing file is reported with its stem as the name, so "<name>_token2id.json" is reported
    // as "<name>_token2id".
    if (!fs::exists(file)) throw MagpieError::tokenizerDataMissing(file.stem().string(), fileName);
    return MagpieTokenizerJson::tokenIds(MagpieTokenizerJson::read(file), fileName);
}

MagpiePhonemeTokenizer::MagpiePhonemeTokenizer(MagpieLanguage language, const fs::path& tokenizerDir)
    : language_(language) {
    const std::string name(MagpieTokenizerFiles::tokenizerName(language));
    token2id_ = loadTokenMap(tokenizerDir / (name + "_token2id.json"));
    const fs::path dictionary = tokenizerDir / (name + "_phoneme_dict.json");
    // Checked before reading, so a missing dictionary surfaces as tokenizerDataMissing rather than
    // as a reader error.
    if (!fs::exists(dictionary)) {
        throw MagpieError::tokenizerDataMissing(dictionary.stem().string(), dictionary.filename().string());
    }
    phonemeDict_ = MagpieTokenizerJson::textArrays(MagpieTokenizerJson::read(dictionary));
    if (language == MagpieLanguage::german) {
        // Any failure, even after some words were inserted, resets the list to empty.
        try {
            for (const std::string& word : MagpieTokenizerJson::textList(
                     MagpieTokenizerJson::read(tokenizerDir / (name + "_heteronyms.json")))) {
                heteronyms_.insert(word, true);
            }
        } catch (const std::exception&) {
            heteronyms_ = {};  // an optional list: without it the dictionary decides
        }
    }
}

// Letter clusters accumulate into a word, and any other cluster closes it and becomes its own
// piece, with whitespace turned into " ". "Hi, Bo" gives "Hi", ",", " " and "Bo".
std::vector<MagpiePhonemeTokenizer::Piece> MagpiePhonemeTokenizer::splitWords(std::string_view text) {
    std::vector<Piece> pieces;
    std::string word;
    for (const std::string& character : UnicodeText::graphemeClusters(text)) {
        if (UnicodeText::isLetterCharacter(character)) {
            word += character;
            continue;
        }
        if (!word.empty()) pieces.push_back({.word = true, .text = std::move(word)});
        word.clear();
        pieces.push_back(
            {.word = false, .text = UnicodeText::isWhiteSpaceCharacter(character) ? std::string(" ") : character});
    }
    if (!word.empty()) pieces.push_back({.word = true, .text = std::move(word)});
    return pieces;
}

void MagpiePhonemeTokenizer::appendId(std::string_view token, std::vector<std::int32_t>& ids) const {
    if (const std::int32_t* id = token2id_.find(token)) ids.push_back(*id);
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    const std::string source = upperCases(language_) ? UnicodeText::uppercased(text) : std::string(text);
    for (const Piece& piece : splitWords(source)) {
        if (!piece.word) {
            appendId(piece.text, ids);
            continue;
        }
        const std::string key = upperCases(language_) ? UnicodeText::uppercased(piece.text) : piece.text;
        const std::vector<std::string>* phonemes = nullptr;
        // A word in the heteronym list skips the dictionary and is spelled letter by letter. For
        // every language but German the list is empty, so the dictionary is always consulted.
        if (heteronyms_.empty() || !heteronyms_.contains(key)) phonemes = phonemeDict_.find(key);
        if (phonemes) {
            for (const std::string& phoneme : *phonemes) appendId(phoneme, ids);
        } else {
            // Each letter without an id is dropped, so a word none of whose letters has an id
            // contributes nothing.
            for (const std::string& character : UnicodeText::graphemeClusters(piece.text)) appendId(character, ids);
        }
    }
    return ids;
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encodeIpaTokens(const std::vector<std::string>& symbols) const {
    std::vector<std::int32_t> ids;
    // The space id, when " " has one, separates the override from the text before it.
    appendId(" ", ids);
    appendMagpieIpaIds(token2id_, symbols, language_.rawValue(), ids);
    return ids;
}

}  // namespace sonoscribe
