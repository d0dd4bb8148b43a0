#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Turns one chunk of text and its language code into the models' text input: the text normalised and wrapped in
// language tags ("<en>Hello world.</en>"), one token id per Unicode scalar through the character table of
// "unicode_indexer.json", padded to 128 positions, and the matching mask. Immutable; any thread may use it.
class Supertonic3UnicodeProcessor {
public:
    // Per text: 128 ids (the processed text's scalars, then zeros) and a mask of one row of 128 (1 where a scalar
    // stands, 0 for padding).
    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids;
        std::vector<std::vector<std::vector<float>>> mask;
    };

    // `indexer[v]` is the token id of the scalar whose value is v.
    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer) : indexer_(std::move(indexer)) {}

    const std::vector<std::int64_t>& indexer() const noexcept { return indexer_; }

    // Compatibility decomposition, emoji and symbol removal, fixed replacements, spacing, a closing full stop
    // when no closing mark ends the text, and the language tags. Never fails.
    static std::string preprocess(std::string_view text, std::string_view lang);

    // Texts and languages pair up by position (std::invalid_argument when the counts differ). Throws
    // Supertonic3Error::unsupportedLanguage for a code outside the table, emptyText for a text that normalises
    // to nothing, and textTooLong when a processed text holds more than 128 scalars (nothing is dropped). A
    // scalar beyond the end of the table gets the id -1.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // [count][1][maxLen]: 1.0 at the first min(length, maxLen) positions of each row, 0.0 elsewhere.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths,
                                                             std::int64_t maxLen);

private:
    std::vector<std::int64_t> indexer_;
};

}  // namespace sonoscribe
