/*
 * Reads, writes and cleans custom-vocabulary lists. Terms and configs go to and from JSON;
 * optional fields that are absent stay unset on reading and are left out on writing. load reads a
 * JSON config, runs each term and alias through sanitizeVocabularyTerm, drops terms that end up
 * empty and fills unset thresholds from a default context. loadFromSimpleFormat reads a plain text
 * list of "term: alias, alias" lines with '#' comment lines. loadWithCtcTokens loads the CTC
 * models and attaches the CTC tokenizer's ids to each term of such a list.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <algorithm>
#include <system_error>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/JSONFields.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using JSON = nlohmann::json;  // what is read; records are written as ordered_json, keys in field order

// Every simple-format term gets this weight; JSON terms keep their own weight or none.
constexpr float simpleFormatWeight = 10.0f;

// A key that isPresent rejects gives nullopt without calling `read`; what happens on a present key
// of the wrong type is up to `read`.
template <typename T, typename Read>
std::optional<T> optionalField(const JSON& object, std::string_view key, Read read) {
    if (!JSONFields::isPresent(object, key)) return std::nullopt;
    return read(object, key);
}

constexpr auto readFloat = JSONFields::readFloat<JSON>;
constexpr auto readStrings = JSONFields::readStringArray<JSON>;
constexpr auto readIntegers = JSONFields::readIntegerArray<JSON>;

// The separator goes only between parts, e.g. {"a", "b"} with ", " gives "a, b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

// Control scalars that are not format characters: the ones sanitization removes outright.
bool isCc(char32_t scalar) { return UnicodeText::isControl(scalar) && !UnicodeText::isFormat(scalar); }

// Letters, marks, horizontal white space, '-' and '\''. Any other scalar, digits included, raises
// the "unusual characters" warning.
bool isUsualCharacter(char32_t scalar) {
    return UnicodeText::isLetter(scalar) || UnicodeText::isMark(scalar) ||
           UnicodeText::isHorizontalWhiteSpace(scalar) || scalar == U'-' || scalar == U'\'';
}

// Line trimming drops every White_Space character, line breaks included; part trimming drops only
// horizontal white space.
std::string_view trimmedLine(std::string_view text) { return UnicodeText::trimmed(text, UnicodeText::isWhiteSpace); }
std::string_view trimmedPart(std::string_view text) {
    return UnicodeText::trimmed(text, UnicodeText::isHorizontalWhiteSpace);
}

// The lines of a UTF-8 text, split at every line break (LF, VT, FF, CR, CR LF, NEL, LS, PS); empty lines dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t at = 0;
    // The pending line is kept only if it has bytes, and then the break's own `length` bytes are
    // skipped.
    auto breakLine = [&](std::size_t length) {
        if (at > start) lines.push_back(text.substr(start, at - start));
        at += length;
        start = at;
    };
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::string_view rest = text.substr(at);
        if (byte == '\n' || byte == '\v' || byte == '\f') {
            breakLine(1);
        } else if (byte == '\r') {
            // CR LF counts as one break, so it yields no empty line between its two bytes.
            breakLine(rest.starts_with("\r\n") ? 2 : 1);
        } else if (rest.starts_with("\u0085")) {
            breakLine(2);
        } else if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
            breakLine(3);
        } else {
            ++at;
        }
    }
    // A length of 0 flushes the text after the last break. E.g. "a\r\n\nb" gives "a" and "b".
    breakLine(0);
    return lines;
}

}  // namespace

// The lowercased text is computed once here, from the text as given.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<TokenIds> tokenIds, std::optional<TokenIds> ctcTokenIds)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      textLowercased_(UnicodeText::lowercased(text_)) {}

// "text" is required and read through readString; each other field is read only when present.
CustomVocabularyTerm CustomVocabularyTerm::fromJson(const JSON& object) {
    return CustomVocabularyTerm(JSONFields::readString(object, "text"),
                                optionalField<float>(object, "weight", readFloat),
                                optionalField<std::vector<std::string>>(object, "aliases", readStrings),
                                optionalField<TokenIds>(object, "tokenIds", readIntegers),
                                optionalField<TokenIds>(object, "ctcTokenIds", readIntegers));
}

// Unset fields are left out, so a term read back from this object has the same fields set.
nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["text"] = text_;
    if (weight_) object["weight"] = *weight_;
    if (aliases_) object["aliases"] = *aliases_;
    if (tokenIds_) object["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) object["ctcTokenIds"] = *ctcTokenIds_;
    return object;
}

// "terms" must be an array; the thresholds stay unset here so that load can fill them from its
// defaults.
CustomVocabularyConfig CustomVocabularyConfig::fromJson(const JSON& object) {
    CustomVocabularyConfig config;
    config.alpha = optionalField<float>(object, "alpha", readFloat);
    for (const JSON& term : JSONFields::requireArray(object, "terms", "an array of terms")) {
        config.terms.push_back(CustomVocabularyTerm::fromJson(term));
    }
    config.minCtcScore = optionalField<float>(object, "minCtcScore", readFloat);
    config.minSimilarity = optionalField<float>(object, "minSimilarity", readFloat);
    config.minCombinedConfidence = optionalField<float>(object, "minCombinedConfidence", readFloat);
    config.minTermLength = optionalField<std::int64_t>(object, "minTermLength", JSONFields::readInteger<JSON>);
    return config;
}

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (alpha) object["alpha"] = *alpha;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const CustomVocabularyTerm& term : terms) array.push_back(term.toJson());
    object["terms"] = std::move(array);
    if (minCtcScore) object["minCtcScore"] = *minCtcScore;
    if (minSimilarity) object["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) object["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) object["minTermLength"] = *minTermLength;
    return object;
}

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(
    std::string_view term) {
    std::vector<std::string> warnings;
    std::string text(term);
    const std::u32string scalars = UnicodeText::scalars(term);
    // Text is rebuilt only when a control scalar is present; otherwise it is kept as given,
    // untrimmed.
    if (std::any_of(scalars.begin(), scalars.end(), UnicodeText::isControl)) {
        warnings.emplace_back("contains control characters");
        // Layout characters become word breaks so that "a<tab>b" keeps two words; other controls (NUL, ESC) go,
        // format characters such as joiners stay, since they shape the letters around them.
        std::string rebuilt;
        for (const std::string& character : UnicodeText::graphemeClusters(text)) {
            // Each white-space cluster becomes one space, e.g. "a\tb" becomes "a b".
            if (UnicodeText::isWhiteSpaceCharacter(character)) {
                rebuilt += ' ';
            } else if (!isCc(UnicodeText::firstScalar(character).value_or(U' '))) {
                rebuilt += character;
            }
        }
        // Trimming after the rebuild drops spaces that controls at either end turned into.
        text = trimmedLine(rebuilt);
    }
    // A text that changes under diacritic folding gets this warning; the text itself is not
    // folded.
    if (UnicodeText::diacriticFolded(text) != text) {
        warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    const std::u32string cleaned = UnicodeText::scalars(text);
    if (std::any_of(cleaned.begin(), cleaned.end(), UnicodeText::isDecimalDigit)) {
        warnings.emplace_back("contains numbers");
    }
    // An empty text passes all_of, so it gets no "unusual characters" warning.
    if (!std::all_of(cleaned.begin(), cleaned.end(), isUsualCharacter)) {
        warnings.emplace_back("contains unusual characters");
    }
    return {std::move(text), std::move(warnings)};
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    const CustomVocabularyConfig config =
        CustomVocabularyConfig::fromJson(JSONDocument::parse(readFileContents(file), file.string()));
    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        auto [text, warnings] = sanitizeVocabularyTerm(term.text());
        // Warnings are only logged; a term with warnings is still kept unless its text is empty.
        if (!warnings.empty()) {
            logger.warning("Term '" + term.text() + "': " + joined(warnings, ", "));
        }
        if (text.empty()) {
            logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        std::vector<std::string> aliases;
        // Aliases are sanitized without logging their warnings, and any alias that comes out empty
        // is dropped.
        for (const std::string& alias : term.aliases().value_or(std::vector<std::string>{})) {
            std::string sanitized = sanitizeVocabularyTerm(alias).first;
            if (!sanitized.empty()) aliases.push_back(std::move(sanitized));
        }
        // Only the text is replaced by its sanitized form. Weight and both id lists pass through
        // unchanged, and no aliases becomes nullopt, not an empty list.
        context.terms.emplace_back(std::move(text), term.weight(),
                                   aliases.empty() ? std::nullopt : std::optional(std::move(aliases)),
                                   term.tokenIds(), term.ctcTokenIds());
    }
    // A default-constructed context supplies the value of each threshold the file leaves unset.
    const CustomVocabularyContext defaults;
    context.alpha = config.alpha.value_or(defaults.alpha);
    context.minCtcScore = config.minCtcScore.value_or(defaults.minCtcScore);
    context.minSimilarity = config.minSimilarity.value_or(defaults.minSimilarity);
    context.minCombinedConfidence = config.minCombinedConfidence.value_or(defaults.minCombinedConfidence);
    context.minTermLength = config.minTermLength.value_or(defaults.minTermLength);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const std::string contents = readFileContents(file);
    // Invalid UTF-8 throws filesystem_error with illegal_byte_sequence, naming the file.
    if (!UnicodeText::isValidUTF8(contents)) {
        throw std::filesystem::filesystem_error("not UTF-8 text", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    CustomVocabularyContext context;
    for (const std::string_view rawLine : nonEmptyLines(contents)) {
        const std::string_view line = trimmedLine(rawLine);
        // '#' is tested after trimming, so an indented '#' line is also a comment.
        if (line.empty() || line.starts_with('#')) continue;
        // Only the first colon splits. A line without one is a term alone, since substr(0, npos)
        // takes the whole line.
        const std::size_t colon = line.find(':');
        std::string text = sanitizeVocabularyTerm(trimmedPart(line.substr(0, colon))).first;
        if (text.empty()) continue;
        std::vector<std::string> aliases;
        if (colon != std::string_view::npos) {
            std::string_view rest = line.substr(colon + 1);
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                const std::string_view piece = trimmedPart(rest.substr(0, comma));
                // `rest` moves on before any `continue`, so empty pieces cannot loop. E.g.
                // "colour: color, , kolor" gives the aliases "color" and "kolor".
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                if (piece.empty()) continue;
                std::string alias = sanitizeVocabularyTerm(piece).first;
                if (!alias.empty()) aliases.push_back(std::move(alias));
            }
        }
        context.terms.emplace_back(std::move(text), simpleFormatWeight,
                                   aliases.empty() ? std::nullopt : std::optional(std::move(aliases)));
    }
    return context;
}

CustomVocabularyContext::WithCtcModels CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                  CtcModelVariant variant) {
    // The models are downloaded and loaded first and returned with the vocabulary, so the caller
    // keeps the set the ids belong to.
    const std::filesystem::path directory = CtcModels::download(/*directory=*/std::nullopt, variant);
    CtcModels models = CtcModels::load(directory, variant);
    const CustomVocabularyContext source = loadFromSimpleFormat(path);
    const std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load(models.directory);
    CustomVocabularyContext vocab;
    for (const CustomVocabularyTerm& term : source.terms) {
        // Only the sanitized term text is encoded; aliases and weight are copied as they are, and
        // tokenIds is left unset.
        CustomVocabularyTerm::TokenIds ids = tokenizer->encode(term.text());
        // A term the tokenizer encodes to no ids is dropped.
        if (ids.empty()) continue;
        vocab.terms.emplace_back(term.text(), term.weight(), term.aliases(), /*tokenIds=*/std::nullopt,
                                 /*ctcTokenIds=*/std::move(ids));
    }
    return {std::move(vocab), std::move(models)};
}

}  // namespace sonoscribe
