#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonoscribe {

// The symbol table of the StyleTTS2 text encoder: the characters the model knows and their ids, and the encoding
// of IPA (or plain) text into ids. Characters are user-perceived characters compared under canonical equivalence,
// so "'" followed by U+0329 is one symbol and "ç" matches however it is written. Built once, on first use.
struct StyleTTS2TextCleaner {
    static constexpr std::string_view padSymbol = "$";  // id 0
    static constexpr std::string_view punctuation = ";:,.!?¡¿—…\"«»“” ";
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static constexpr std::string_view ipaLetters =
        "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘ"
        "ɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'̩'ᵻ";

    StyleTTS2TextCleaner() = delete;

    // The pad, the punctuation, the letters and the IPA letters, one character each; a symbol's id is its index.
    static const std::vector<std::string>& symbols();
    // Symbol (in NFC) to id.
    static const std::unordered_map<std::string, std::int32_t>& dictionary();
    static std::size_t vocabularySize() { return symbols().size(); }

    // The ids of the text's known characters in order, after a pad id when asked; unknown characters are
    // dropped whole, a base letter with a mark that makes it another character included.
    static std::vector<std::int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace sonoscribe
