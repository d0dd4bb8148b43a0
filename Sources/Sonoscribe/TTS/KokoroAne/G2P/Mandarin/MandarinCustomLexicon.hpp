#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonoscribe {

// Pronunciations a caller forces on chosen Mandarin words, validated completely when built. Every failure is
// KokoroAneError::inputProcessingFailed. Immutable; may be shared between threads.
//
// Text format, one word per line:
//     # a comment (whole lines only)
//     重庆    chong2 qing4
//     行长    @ㄏㄤ2 zhang3
// Fields are separated by white space; the first is the word, the rest its tokens: pinyin with a tone digit, or
// "@" followed by Kokoro Mandarin ("v1.1-zh") symbols taken over verbatim. Lines end at line feeds; one carriage
// return before a line feed is dropped, so CRLF files read like LF files.
class MandarinCustomLexicon {
public:
    class Token {
    public:
        static Token syllable(MandarinPinyinNormalizer::Syllable syllable) { return Token(std::move(syllable)); }
        static Token bopomofo(std::string symbols) { return Token(std::move(symbols)); }

        const MandarinPinyinNormalizer::Syllable* syllableValue() const {
            return std::get_if<MandarinPinyinNormalizer::Syllable>(&value_);
        }
        const std::string* bopomofoValue() const { return std::get_if<std::string>(&value_); }

        bool operator==(const Token&) const = default;

    private:
        explicit Token(MandarinPinyinNormalizer::Syllable syllable) : value_(std::move(syllable)) {}
        explicit Token(std::string symbols) : value_(std::move(symbols)) {}
        std::variant<MandarinPinyinNormalizer::Syllable, std::string> value_;
    };

    using Entries = std::unordered_map<std::string, std::vector<Token>>;
    using RawEntries = std::map<std::string, std::vector<std::string>>;

    struct Match {
        std::size_t length;  // characters matched
        std::vector<Token> tokens;
    };

    static const MandarinCustomLexicon& empty();
    // Reads the file as UTF-8 and parses it; an unreadable file throws std::filesystem::filesystem_error.
    static MandarinCustomLexicon load(const std::filesystem::path& location);
    // Line faults (no tokens, a repeated word) are reported, with their line number, before token faults.
    static MandarinCustomLexicon parse(std::string_view text);

    MandarinCustomLexicon() = default;
    // Validates and converts raw token texts, word by word; throws at the first fault.
    explicit MandarinCustomLexicon(const RawEntries& entries);
    explicit MandarinCustomLexicon(Entries entries);

    const Entries& entries() const noexcept { return entries_; }
    // Characters (grapheme clusters) of the longest word; 0 when empty.
    std::size_t maxKeyCharCount() const noexcept { return maxKeyCharCount_; }
    std::size_t count() const noexcept { return entries_.size(); }
    bool isEmpty() const noexcept { return entries_.empty(); }

    // The longest word that the characters from `start` on begin with, and its tokens.
    std::optional<Match> longestMatch(const std::vector<std::string>& characters, std::size_t start) const;
    // Both lexicons' words; the argument's tokens win for a word in both.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    static MandarinCustomLexicon validated(const std::vector<std::pair<std::string, std::vector<std::string>>>& raw);

    Entries entries_;
    std::size_t maxKeyCharCount_ = 0;
};

}  // namespace sonoscribe
