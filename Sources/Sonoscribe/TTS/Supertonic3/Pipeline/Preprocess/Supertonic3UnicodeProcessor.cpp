/*
 * Turns raw text into id rows for the Supertonic3 model. preprocess() normalises to NFKD, removes
 * listed scalar ranges, applies fixed replacement tables in order, collapses white space, ensures
 * a closing mark and wraps the result in language tags. encode() preprocesses each text with its
 * language and checks the tagged length against the fixed width textTFixed. It then looks each
 * scalar up in indexer_ and builds a zero-padded id row, plus a mask row per text.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace {

using Replacement = std::pair<std::string_view, std::string_view>;

// Emoji and pictographs, transport symbols, miscellaneous symbols and dingbats, regional indicators.
constexpr std::array<std::pair<char32_t, char32_t>, 4> kRemovedRanges{
    {{0x1F300, 0x1F64F}, {0x1F680, 0x1FAFF}, {0x2600, 0x27BF}, {0x1F1E6, 0x1F1FF}}};

// Applied in table order, each entry over the whole string: typographic dashes and quotes become
// ASCII, and bracket-like separators become spaces.
constexpr std::array<Replacement, 17> kSymbolReplacements{{
    {"\u2013", "-"},
    {"\u2011", "-"},
    {"\u2014", "-"},
    {"_", " "},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
    {"\u00B4", "'"},
    {"`", "'"},
    {"[", " "},
    {"]", " "},
    {"|", " "},
    {"/", " "},
    {"#", " "},
    {"\u2192", " "},
    {"\u2190", " "},
}};

constexpr std::array<std::string_view, 5> kDecorativeSymbols{"\u2665", "\u2606", "\u2661", "\u00A9", "\\"};

// Runs after the symbol table, which leaves "e.g.," and "i.e.," intact since it touches none of
// their characters. "@" gets a space on each side; the extra spaces collapse later.
constexpr std::array<Replacement, 3> kExpressionReplacements{
    {{"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "}}};

// Each occurrence loses one space, so two spaces before a mark leave one behind.
constexpr std::array<Replacement, 7> kSpaceBeforeMark{
    {{" ,", ","}, {" .", "."}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}, {" '", "'"}}};

constexpr std::array<Replacement, 3> kDoubledMarks{{{"\"\"", "\""}, {"''", "'"}, {"``", "`"}}};

bool isRemoved(char32_t scalar) {
    return std::any_of(kRemovedRanges.begin(), kRemovedRanges.end(),
                       [&](const auto& range) { return scalar >= range.first && scalar <= range.second; });
}

std::string withoutRemovedScalars(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char32_t scalar : UnicodeText::scalars(text)) {
        if (!isRemoved(scalar)) kept += UnicodeText::utf8(scalar);
    }
    return kept;
}

template <std::size_t N>
void replaceAll(std::string& text, const std::array<Replacement, N>& table) {
    for (const auto& [target, replacement] : table) text = StringUtils::replacingOccurrences(text, target, replacement);
}

bool endsWithClosingMark(const std::string& text) {
    static const UnicodeText::Regex closingMark(
        u"[.!?;:,'\"\\u201C\\u201D\\u2018\\u2019)\\]}\\u2026\\u3002\\u300D\\u300F\\u3011\\u3009\\u300B\\u203A\\u00BB]"
        u"$");
    return !closingMark.matches(UnicodeText::utf16(text)).empty();
}

}  // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
    std::string processed = withoutRemovedScalars(UnicodeText::normalized(text, UnicodeText::NormalizationForm::nfkd));
    replaceAll(processed, kSymbolReplacements);
    for (std::string_view symbol : kDecorativeSymbols)
        processed = StringUtils::replacingOccurrences(processed, symbol, "");
    replaceAll(processed, kExpressionReplacements);
    replaceAll(processed, kSpaceBeforeMark);
    for (const auto& [pair, mark] : kDoubledMarks) {
        // Repeated until no pair is left, because one pass only halves a run: "''''" becomes "''"
        // and then "'".
        while (processed.find(pair) != std::string::npos) {
            processed = StringUtils::replacingOccurrences(processed, pair, mark);
        }
    }
    // White space is collapsed and trimmed before the closing-mark check, so trailing spaces
    // cannot hide a final mark.
    processed = std::string(UnicodeText::trimmed(UnicodeText::collapsedWhiteSpace(processed), UnicodeText::isWhiteSpace));
    // An empty result gets no period, so text made only of removed symbols ends as bare tags,
    // which encode() rejects.
    if (!processed.empty() && !endsWithClosingMark(processed)) processed += '.';
    const std::string language(lang);
    return "<" + language + ">" + processed + "</" + language + ">";
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
    if (texts.size() != languages.size()) {
        throw std::invalid_argument("Supertonic3UnicodeProcessor: " + std::to_string(texts.size()) + " texts but " +
                                    std::to_string(languages.size()) + " languages");
    }
    constexpr std::int64_t width = Supertonic3Constants::textTFixed;
    std::vector<std::u32string> processed;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& language = languages[i];
        if (!Supertonic3Constants::isAvailableLanguage(language)) {
            throw Supertonic3Error::unsupportedLanguage(language);
        }
        const std::string text = preprocess(texts[i], language);
        // Bare tags are the two copies of the language plus five tag bytes, e.g. 9 bytes for
        // "<en></en>". preprocess() yields exactly that length only when nothing lies between the
        // tags.
        if (text.size() == 2 * language.size() + 5) throw Supertonic3Error::emptyText();  // the bare tags
        std::u32string scalars = UnicodeText::scalars(text);
        // Counted in scalars after tagging, so the tags use up part of textTFixed.
        if (static_cast<std::int64_t>(scalars.size()) > width) {
            throw Supertonic3Error::textTooLong(static_cast<std::int64_t>(scalars.size()), width);
        }
        processed.push_back(std::move(scalars));
    }
    Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (const std::u32string& scalars : processed) {
        std::vector<std::int64_t> ids(static_cast<std::size_t>(width), 0);
        // Scalars past the end of the table get -1; positions after the text keep their initial 0.
        std::transform(scalars.begin(), scalars.end(), ids.begin(),
                       [&](char32_t scalar) { return scalar < indexer_.size() ? indexer_[scalar] : std::int64_t{-1}; });
        encoded.ids.push_back(std::move(ids));
        lengths.push_back(static_cast<std::int64_t>(scalars.size()));
    }
    encoded.mask = mask(lengths, width);
    return encoded;
}

// One 1 × width row per text: 1.0 for the first `length` positions, then 0.0. A negative width
// becomes 0 and lengths are clamped into range, so a length of 3 with maxLen 5 gives 1,1,1,0,0.
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                               std::int64_t maxLen) {
    const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
    std::vector<std::vector<std::vector<float>>> rows;
    rows.reserve(lengths.size());
    for (std::int64_t length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(width), 0.0f);
        std::fill_n(row.begin(), std::clamp<std::int64_t>(length, 0, width), 1.0f);
        rows.push_back({std::move(row)});
    }
    return rows;
}

}  // namespace sonoscribe
