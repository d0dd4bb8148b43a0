/*
 * Parses the polyphone label file into the lookup tables used around the g2pW model. The
 * constructor first collects (character, reading) pairs line by line. It then turns the distinct
 * readings into a sorted label list. A second pass over the pairs gives each character a
 * first-seen index and its list of label indexes. The labels must be complete before that pass,
 * because a label's index is its position in the sorted list. bopomofo() maps an index back to its
 * text, and bopomofoDigitForm() also passes the text through toneDigitForm().
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

struct ToneMarkDigit {
    std::string_view mark;
    char digit;
};

// Tone 1 has no mark, so it has no entry. toneDigitForm() supplies its '1' when no mark matches.
constexpr std::array<ToneMarkDigit, 4> kToneMarks{{{"ˊ", '2'}, {"ˇ", '3'}, {"ˋ", '4'}, {"˙", '5'}}};

}  // namespace

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        // find_first_of returns npos on a final line with no terminator, and min clamps that to
        // the text's end. A CR LF pair leaves an empty line between its two characters, which is
        // skipped as blank.
        const std::size_t lineEnd = std::min(text.find_first_of("\r\n", lineStart), text.size());
        const std::string_view line =
            UnicodeText::trimmed(text.substr(lineStart, lineEnd - lineStart), UnicodeText::isHorizontalWhiteSpace);
        lineStart = lineEnd + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first tab or space splits the line. Everything after it, once trimmed, is the
        // reading, so a reading can keep inner spaces.
        const std::size_t separator = line.find_first_of("\t ");
        if (separator == std::string_view::npos) {
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        }
        const std::string_view character = line.substr(0, separator);
        // One grapheme cluster, not one code point.
        if (UnicodeText::graphemeCount(character) != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + std::string(character) + "'");
        }
        const std::string_view reading =
            UnicodeText::trimmed(line.substr(separator + 1), UnicodeText::isHorizontalWhiteSpace);
        if (reading.empty()) {
            throw LoadError::malformed("empty bopomofo for '" + std::string(character) + "'");
        }
        entries.emplace_back(character, reading);
    }

    const std::set<std::string> distinct = [&] {
        std::set<std::string> readings;
        for (const auto& entry : entries) readings.insert(entry.second);
        return readings;
    }();
    // std::set sorts and removes duplicates. The sorted order lets lower_bound below find each
    // reading's index.
    labels_.assign(distinct.begin(), distinct.end());  // UTF-8 byte order is scalar-value order
    for (const auto& [character, reading] : entries) {
        // emplace inserts only on a character's first line, so charIndex_[c] is always c's
        // position in chars_.
        if (charIndex_.emplace(character, static_cast<std::int64_t>(chars_.size())).second) {
            chars_.push_back(character);
        }
        // Every reading is in labels_, so lower_bound lands on its exact entry.
        const auto label = static_cast<std::int64_t>(
            std::lower_bound(labels_.begin(), labels_.end(), reading) - labels_.begin());
        std::vector<std::int64_t>& candidates = candidatesByChar_[character];
        // A repeated line for the same character and reading adds nothing.
        if (std::find(candidates.begin(), candidates.end(), label) == candidates.end()) {
            candidates.push_back(label);
        }
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    const std::string contents = readFileContents(fileURL);
    // Invalid UTF-8 is reported as a filesystem_error with illegal_byte_sequence, not as a
    // LoadError.
    if (!UnicodeText::isValidUTF8(contents)) {
        throw std::filesystem::filesystem_error("file is not valid UTF-8", fileURL,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return MandarinPolyphoneCatalog(contents);
}

const std::vector<std::int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(std::string(character));
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t label) const {
    // An index outside the label list gives none rather than throwing.
    if (label < 0 || label >= static_cast<std::int64_t>(labels_.size())) {
        return std::nullopt;
    }
    return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::int64_t label) const {
    std::optional<std::string> text = bopomofo(label);
    return text ? std::optional<std::string>(toneDigitForm(*text)) : std::nullopt;
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) {
        return {};
    }
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(label);
    for (const ToneMarkDigit& tone : kToneMarks) {
        // Only the last grapheme cluster is checked: "ㄇㄚˇ" becomes "ㄇㄚ3", and "ㄇㄚ" becomes "ㄇㄚ1".
        if (characters.back() == tone.mark) {
            return std::string(label.substr(0, label.size() - characters.back().size())) + tone.digit;
        }
    }
    return std::string(label) + '1';
}

}  // namespace sonoscribe
