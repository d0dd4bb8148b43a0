#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace sonoscribe {

// One custom-vocabulary term: the text to write in transcripts, its other forms and its token ids. An immutable
// value; its lowercased text is computed once, when it is made.
class CustomVocabularyTerm {
public:
    using TokenIds = std::vector<std::int64_t>;

    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<TokenIds> tokenIds = std::nullopt,
                                  std::optional<TokenIds> ctcTokenIds = std::nullopt);

    // Reads "text" (required), "weight", "aliases", "tokenIds" and "ctcTokenIds" (optional; null counts as
    // absent). Throws nlohmann's type_error or out_of_range naming the key for a missing or mistyped field.
    static CustomVocabularyTerm fromJson(const nlohmann::json& object);
    // "text", then each optional field that is present.
    nlohmann::ordered_json toJson() const;

    const std::string& text() const noexcept { return text_; }
    const std::optional<float>& weight() const noexcept { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const noexcept { return aliases_; }
    const std::optional<TokenIds>& tokenIds() const noexcept { return tokenIds_; }
    // Ids of the text in the CTC spotter model's vocabulary, with a leading word-boundary piece.
    const std::optional<TokenIds>& ctcTokenIds() const noexcept { return ctcTokenIds_; }
    // Full Unicode lowercasing of text().
    const std::string& textLowercased() const noexcept { return textLowercased_; }

    bool operator==(const CustomVocabularyTerm&) const = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<TokenIds> tokenIds_;
    std::optional<TokenIds> ctcTokenIds_;
    std::string textLowercased_;
};

// The root object of a JSON vocabulary file: the terms in file order and the thresholds it sets.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    // "terms" is required; other keys are ignored. Throws nlohmann's errors as CustomVocabularyTerm does.
    static CustomVocabularyConfig fromJson(const nlohmann::json& object);
    // The keys in field order, each optional one only when present.
    nlohmann::ordered_json toJson() const;

    bool operator==(const CustomVocabularyConfig&) const = default;
};

// A loaded custom vocabulary, as the keyword spotter, the rescorer and the BK-tree receive it. A plain value.
// Of the thresholds, the spotting and rescoring read minSimilarity and minTermLength; the others are carried.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    // Shortest term text, in characters, that the spotter and the term-centric rescoring consider.
    std::int64_t minTermLength = 3;

    // A vocabulary with its CTC spotter models, as loadWithCtcTokens returns them.
    struct WithCtcModels;

    // A JSON vocabulary file (CustomVocabularyConfig): every term and alias is sanitised; a term's warnings are
    // logged, and a term left empty is logged and dropped. Throws the read error (filesystem_error) or the
    // decoding error (nlohmann's parse_error, type_error, out_of_range) unchanged.
    static CustomVocabularyContext load(const std::filesystem::path& file);

    // A UTF-8 text file, one term a line: "term" or "term: alias, alias", blank lines and lines beginning with
    // "#" ignored; every term weighs 10.0 and the thresholds take their defaults. Nothing is logged. Throws
    // filesystem_error when the file cannot be read or is not valid UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

    // Downloads and loads the variant's spotter models into their default folder, reads the text file at `path`
    // and gives each term the CTC token ids of its text (a term without any is dropped). The thresholds are the
    // defaults. Errors of each step are thrown unchanged.
    static WithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant variant);

    bool operator==(const CustomVocabularyContext&) const = default;

private:
    // The term cleaned of layout and invisible control characters, with the warnings about it in check order.
    static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view term);
};

struct CustomVocabularyContext::WithCtcModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

}  // namespace sonoscribe
