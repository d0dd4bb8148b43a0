/*
 * Loads Mandarin's six JSON files: two optional pinyin dictionaries and four required tables,
 * token ids among them. It encodes text by greedy longest match against the phrase dictionary, and
 * otherwise one character at a time through the character dictionary, then the letter dictionary,
 * then the character itself as a token. Syllables from either dictionary go through appendPinyin.
 * It splits off a trailing number as the tone, expands the rest through the pinyin dictionary, and
 * adds the tone's token. At every step a token missing from token2id_ is silently dropped; only
 * override symbols throw.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieMandarinTokenizer.hpp"

#include <algorithm>

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// Any exception while reading or typing the file, a missing file included, gives an empty map, and
// the tokenizer still builds.
MagpieTextMap<std::vector<std::string>> optionalTextArrays(const fs::path& file) {
    try {
        return MagpieTokenizerJson::textArrays(MagpieTokenizerJson::read(file));
    } catch (const std::exception&) {
        return {};  // the pinyin dictionaries only refine; without them characters fall through to the tokens
    }
}

MagpieTokenizerJson::Json requiredFile(const fs::path& file) {
    // Checked before reading, so a missing required file is reported as tokenizerDataMissing for
    // "mandarin" with its file name.
    if (!fs::exists(file)) throw MagpieError::tokenizerDataMissing("mandarin", file.filename().string());
    return MagpieTokenizerJson::read(file);
}

}  // namespace

MagpieMandarinTokenizer::MagpieMandarinTokenizer(const fs::path& tokenizerDir) {
    phraseDict_ = optionalTextArrays(tokenizerDir / "mandarin_pypinyin_phrase_dict.json");
    charDict_ = optionalTextArrays(tokenizerDir / "mandarin_pypinyin_char_dict.json");
    pinyinDict_ = MagpieTokenizerJson::textArrays(requiredFile(tokenizerDir / "mandarin_phoneme_pinyin_dict.json"));
    toneDict_ = MagpieTokenizerJson::texts(requiredFile(tokenizerDir / "mandarin_phoneme_tone_dict.json"));
    asciiLetterDict_ =
        MagpieTokenizerJson::texts(requiredFile(tokenizerDir / "mandarin_phoneme_ascii_letter_dict.json"));
    token2id_ = MagpiePhonemeTokenizer::loadTokenMap(tokenizerDir / "mandarin_phoneme_token2id.json");
    // The longest phrase key, in grapheme clusters, bounds the match in encode. With an empty
    // phrase dictionary it stays 1 and no phrase match is tried.
    for (const auto& entry : phraseDict_.entries()) {
        maxPhraseLength_ =
            std::max(maxPhraseLength_, static_cast<std::int64_t>(UnicodeText::graphemeCount(entry.first)));
    }
}

void MagpieMandarinTokenizer::appendId(std::string_view token, std::vector<std::int32_t>& ids) const {
    if (const std::int32_t* id = token2id_.find(token)) ids.push_back(*id);
}

void MagpieMandarinTokenizer::appendPinyin(const std::vector<std::string>& syllables,
                                           std::vector<std::int32_t>& ids) const {
    for (const std::string& syllable : syllables) {
        // Example: "zhong1" splits into base "zhong" and tone "1". The base's phoneme list is
        // looked up, and "1" is looked up in toneDict_ to get a token whose id is appended.
        std::vector<std::string> characters = UnicodeText::graphemeClusters(syllable);
        std::string tone;
        if (!characters.empty() && UnicodeText::isNumberCharacter(characters.back())) {
            tone = std::move(characters.back());
            characters.pop_back();
        }
        std::string base;
        for (const std::string& character : characters) base += character;
        // A base not in the pinyin dictionary is tried as a token on its own.
        if (const std::vector<std::string>* phonemes = pinyinDict_.find(base)) {
            for (const std::string& phoneme : *phonemes) appendId(phoneme, ids);
        } else {
            appendId(base, ids);
        }
        if (tone.empty()) continue;
        if (const std::string* toneToken = toneDict_.find(tone)) appendId(*toneToken, ids);
    }
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    const std::size_t n = characters.size();
    std::size_t i = 0;
    while (i < n) {
        bool matched = false;
        // The window is capped by the characters left. With maxPhraseLength_ 4 and 3 characters
        // remaining, lengths 3 and then 2 are tried.
        const std::size_t longest = std::min(n - i, static_cast<std::size_t>(maxPhraseLength_));
        // Lengths run from longest down to 2 only, so single characters are left to charDict_.
        // When longest is below 2 the loop does not run, and the unsigned k never goes below 2.
        for (std::size_t k = longest; k >= 2 && !matched; --k) {
            std::string phrase;
            for (std::size_t j = i; j < i + k; ++j) phrase += characters[j];
            if (const std::vector<std::string>* syllables = phraseDict_.find(phrase)) {
                appendPinyin(*syllables, ids);
                i += k;
                matched = true;
            }
        }
        if (matched) continue;

        // i advances before the fallbacks, so each fallback branch consumes exactly one cluster.
        const std::string& character = characters[i++];
        if (const std::vector<std::string>* syllables = charDict_.find(character)) {
            appendPinyin(*syllables, ids);
            continue;
        }
        // The letter path needs both a letter-dictionary entry and an id for its token. Failing
        // either, the character itself is looked up as a token.
        const std::string* letterToken = asciiLetterDict_.find(character);
        const std::int32_t* letterId = letterToken ? token2id_.find(*letterToken) : nullptr;
        if (letterId) {
            ids.push_back(*letterId);
        } else {
            appendId(character, ids);
        }
    }
    return ids;
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encodeIpaTokens(const std::vector<std::string>& symbols) const {
    std::vector<std::int32_t> ids;
    // Override errors always name the map "mandarin".
    appendMagpieIpaIds(token2id_, symbols, "mandarin", ids);
    return ids;
}

}  // namespace sonoscribe
