#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonoscribe {

// The label space of the g2pW polyphone model, read from "POLYPHONIC_CHARS.txt": one "<hanzi><tab or
// space><reading>" per line, a character with several readings on several lines. A reading (label) is a bopomofo
// syllable with an optional trailing tone mark (ˊ 2, ˇ 3, ˋ 4, ˙ 5; none is tone 1). Immutable once built.
class MandarinPolyphoneCatalog {
public:
    // "POLYPHONIC_CHARS.txt parse error: <detail>"
    class LoadError : public std::runtime_error {
    public:
        static LoadError malformed(const std::string& detail) { return LoadError(detail); }

    private:
        explicit LoadError(const std::string& detail)
            : std::runtime_error("POLYPHONIC_CHARS.txt parse error: " + detail) {}
    };

    MandarinPolyphoneCatalog() = default;
    // Lines end at CR, LF or CR LF; blank lines and "#" comments are skipped. Throws LoadError at the first bad
    // line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Reads the file as UTF-8; an unreadable file throws std::filesystem::filesystem_error.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    // Every character, once, in order of first appearance.
    const std::vector<std::string>& chars() const noexcept { return chars_; }
    // Every distinct reading sorted by scalar values; a label's index is the model's class index.
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const std::unordered_map<std::string, std::vector<std::int64_t>>& candidatesByChar() const noexcept {
        return candidatesByChar_;
    }
    const std::unordered_map<std::string, std::int64_t>& charIndex() const noexcept { return charIndex_; }

    // The character's label indexes, each once, in order of first appearance; none for a character not listed.
    const std::vector<std::int64_t>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(std::int64_t label) const;
    std::optional<std::string> bopomofoDigitForm(std::int64_t label) const;
    // A trailing tone mark becomes its digit; an unmarked label gets "1"; the empty label stays empty.
    static std::string toneDigitForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<std::int64_t>> candidatesByChar_;
    std::unordered_map<std::string, std::int64_t> charIndex_;
};

}  // namespace sonoscribe
