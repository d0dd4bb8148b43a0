#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonoscribe {

// Turns transducer token ids back into text through a vocabulary file: a JSON object from decimal token id
// to piece, word starts marked with U+2581. Immutable after construction, so any thread may share one.
class Tokenizer {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be read, nlohmann::json::exception when it
    // is not JSON (parse_error) or holds a number no double holds (out_of_range), and ASRError::processingFailed
    // when it is JSON but not an object of texts.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces of the known ids joined in order, word-start marks turned into spaces, and blanks other than
    // line breaks trimmed at both ends. Unknown ids are skipped.
    std::string decode(std::span<const std::int64_t> ids) const;
    // The piece as stored (word-start marks included), or none.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }

    // The file's object as read, non-integer names included.
    const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
    const std::unordered_map<std::int64_t, std::string>& idToToken() const noexcept { return idToToken_; }

    // A member name that counts as a token id: an optional sign and ASCII digits, within 64 bits.
    static std::optional<std::int64_t> parseTokenId(std::string_view name) noexcept;
    // Removes spaces, tabs and the other Unicode space separators (not line breaks) at both ends.
    static std::string trimBlanks(std::string_view text);

private:
    std::map<std::string, std::string> vocab_;
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace sonoscribe
