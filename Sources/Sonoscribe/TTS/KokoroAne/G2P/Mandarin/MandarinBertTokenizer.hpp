#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonoscribe {

// Character-level BERT token ids for the g2pW model: [CLS], one id per character, [SEP], then [PAD] up to the
// sequence length. No sub-word splitting and no lower-casing. Immutable.
class MandarinBertTokenizer {
public:
    using Vocabulary = std::unordered_map<std::string, std::int32_t>;

    static constexpr std::size_t defaultMaxLength = 512;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        // "BERT vocab is missing required special token '<token>'"
        static LoadError missingSpecialToken(const std::string& token);
        // "BERT vocab at <path> is empty"
        static LoadError emptyVocab(const std::filesystem::path& location);
        Kind kind() const noexcept { return kind_; }

    private:
        LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;       // maxLength ids
        std::vector<std::int32_t> attentionMask;  // 1 for real tokens, 0 for padding
        std::vector<std::int32_t> tokenTypeIds;   // all 0
        std::vector<std::size_t> tokenPositionForChar;  // index in inputIds of each kept character

        bool operator==(const Encoded&) const = default;
    };

    // "vocab.txt": one token per line, the id being the 0-based line number (empty lines count); one carriage
    // return at a line's end is dropped; a later line wins for a repeated token. An unreadable or non-UTF-8 file
    // throws std::filesystem::filesystem_error.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);
    // Throws LoadError::missingSpecialToken for the first of [CLS], [SEP], [PAD], [UNK] that is missing.
    explicit MandarinBertTokenizer(Vocabulary vocab);

    // Keeps the first maxLength - 2 characters; a character missing from the vocabulary is [UNK].
    // Throws std::invalid_argument for a length below 2.
    Encoded encode(const std::vector<std::string>& chars, std::size_t maxLength = defaultMaxLength) const;

    const Vocabulary& vocab() const noexcept { return vocab_; }
    std::int32_t clsId() const noexcept { return clsId_; }
    std::int32_t sepId() const noexcept { return sepId_; }
    std::int32_t padId() const noexcept { return padId_; }
    std::int32_t unkId() const noexcept { return unkId_; }

private:
    Vocabulary vocab_;
    std::int32_t clsId_ = 0;
    std::int32_t sepId_ = 0;
    std::int32_t padId_ = 0;
    std::int32_t unkId_ = 0;
};

}  // namespace sonoscribe
