#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// English text to the IPA that the StyleTTS2 symbol table encodes. Each word is looked up in the case-sensitive
// lexicon table, then by its normalised key in both tables; words the lexicon lacks go to the word model (the
// shared English G2P model unless another is given). The five diphthong shorthand letters that lexicon and model
// emit are expanded, punctuation stands as its own item, and the items are joined with single spaces. Words
// nobody can pronounce pass on as their letters.
//
// Immutable after construction; phonemize() may run on any thread (the shared G2P model serialises its words).
class StyleTTS2Phonemizer {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    // The phoneme tokens of one word as written; none when the model cannot pronounce it. May throw.
    using WordPhonemizer = std::function<std::optional<std::vector<std::string>>(std::string_view word)>;

    // Table keys compare under canonical equivalence.
    StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, WordPhonemizer wordModel = {});

    // Throws StyleTTS2Error::phonemizationFailed when no item was punctuation, a lexicon entry or a model result.
    // Whitespace alone gives "". Model errors are logged and the word passes on as written.
    std::string phonemize(std::string_view text) const;
    // The symbol ids of phonemize(text), after the pad id.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // Every "A", "O", "I", "Y" and "W" replaced by "eɪ", "oʊ", "aɪ", "ɔɪ" and "aʊ".
    static std::string expandMisakiShorthand(std::string_view text);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;

    AppLogger logger_{"StyleTTS2Phonemizer"};
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    WordPhonemizer wordModel_;
};

}  // namespace sonoscribe
