#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonoscribe {

// The Mandarin pronunciation dictionary: the candidate pinyin readings of single characters (the first is the
// default) and the syllables of whole phrases, as read from "pinyin_single.bin" and "pinyin_phrases.bin".
// Readings are kept as written (tone-mark pinyin). Immutable once built.
//
// Both files are records to the end of the file, no header; integers little-endian, texts UTF-8:
//     singles: scalar (u32), count (u8), count x [length (u8), reading]
//     phrases: length (u16), phrase, count (u8), count x [length (u8), syllable]
// A later record for the same key replaces an earlier one.
class MandarinPinyinDict {
public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<char32_t, std::vector<std::string>>;

    // A record cut short or a text that is not UTF-8; what() is "Mandarin G2P dict <what> is truncated".
    class LoadError : public std::runtime_error {
    public:
        static LoadError truncated(const std::string& what) { return LoadError(what); }
        // "singles", "singles pinyin", ..., "phrases pinyin utf8".
        const std::string& part() const noexcept { return part_; }

    private:
        explicit LoadError(const std::string& part)
            : std::runtime_error("Mandarin G2P dict " + part + " is truncated"), part_(part) {}
        std::string part_;
    };

    static Singles parseSingles(std::string_view bytes);
    static Phrases parsePhrases(std::string_view bytes);
    // Reads and parses the singles file, then the phrases file. A file that cannot be read throws
    // std::filesystem::filesystem_error (the phrases file is not read when the singles file fails).
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

    MandarinPinyinDict(Phrases phrases, Singles singles);

    const Phrases& phrases() const noexcept { return phrases_; }
    const Singles& singles() const noexcept { return singles_; }
    // Characters (grapheme clusters) of the longest phrase; at least 1.
    std::size_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

private:
    Phrases phrases_;
    Singles singles_;
    std::size_t maxPhraseCharCount_ = 1;
};

}  // namespace sonoscribe
