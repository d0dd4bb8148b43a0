#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonoscribe {

// Cuts text into the byte-pair-encoding pieces of a CTC model's "tokenizer.json" and returns their ids. It only
// encodes. Pieces are compared by canonical equivalence (equal NFC forms). Immutable after loading, so one instance
// serves any number of threads.
class BpeTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        static Error fileNotFound(const std::filesystem::path& file);
        static Error invalidJSON(const std::string& text);
        static Error missingField(const std::string& fieldPath);
        static Error unsupportedTokenizerType(const std::string& type);

        Kind kind() const noexcept { return kind_; }
        // The file's path, the text, the field path or the type found.
        const std::string& payload() const noexcept { return payload_; }

    private:
        Error(Kind kind, const std::string& description, std::string payload)
            : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
        Kind kind_;
        std::string payload_;
    };

    // Reads "<directory>/tokenizer.json". Throws Error for a missing file and for a structure it cannot use;
    // read errors (std::filesystem::filesystem_error) and JSON errors (nlohmann::json::exception: parse_error, or
    // out_of_range for a number no double holds) reach the caller unchanged.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& directory);

    // The piece ids of `text`: lowercased, NFKC, spaces as U+2581 (one in front with `prependWordBoundary`),
    // user-perceived characters merged pair by pair in rank order. A piece known to neither map gets the id of
    // "<unk>", or 0. `addSpecialTokens` adds nothing; it is kept for callers that pass it.
    std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens, bool prependWordBoundary) const;

    // Piece to id and the added tokens (which win over the vocabulary), both keyed by the pieces' NFC forms;
    // the merge rules in file order, as written.
    const std::unordered_map<std::string, std::int64_t>& vocab() const noexcept { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const noexcept { return merges_; }
    const std::unordered_map<std::string, std::int64_t>& addedTokens() const noexcept { return addedTokens_; }

private:
    BpeTokenizer() = default;

    // The key of a pair of NFC pieces: the length of the first, ":", and both pieces.
    static std::string pairKey(std::string_view first, std::string_view second);
    std::int64_t idOf(const std::string& symbol) const;

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, std::int64_t> addedTokens_;
    std::unordered_map<std::string, std::size_t> mergeRanks_;  // pair key to its first position in merges_
};

}  // namespace sonoscribe
