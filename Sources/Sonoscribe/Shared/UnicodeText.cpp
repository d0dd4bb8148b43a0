/*
 * Wraps ICU for the program's Unicode work: conversions between UTF-8, UTF-16 and scalars,
 * normalisation, case mapping, grapheme and sentence segmentation, character properties and
 * regular-expression matching. Most entry points convert UTF-8 to an icu::UnicodeString, run one
 * ICU service and convert back. Ill-formed UTF-8 generally becomes U+FFFD rather than an error.
 * Missing ICU data for normalisation or breaking, and a failed matcher, throw std::runtime_error.
 * Regex keeps its compiled ICU pattern in a separately allocated Compiled struct reached through
 * compiled_.
 */
#include "Sonoscribe/Shared/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sonoscribe {

namespace {

icu::UnicodeString unicodeOf(std::string_view text) {
    // Sizes are cast to int32, the length type ICU strings use. fromUTF8 turns ill-formed bytes
    // into U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

icu::UnicodeString unicodeOf(std::u16string_view text) {
    return icu::UnicodeString(text.data(), static_cast<std::int32_t>(text.size()));
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Calls visit(scalar) for each code point; ill-formed sequences arrive as U+FFFD.
template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
    // U8_NEXT advances offset past each sequence and sets c negative for an ill-formed one, which
    // is passed on as U+FFFD. A visit that returns false ends the walk early.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (!visit(static_cast<char32_t>(c < 0 ? 0xFFFD : c))) {
            return;
        }
    }
}

// ICU owns the normaliser singletons, so a reference is returned and nothing is freed. Failure to
// load the data throws instead of handing back a null reference.
const icu::Normalizer2& normalizer(UnicodeText::NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = nullptr;
    switch (form) {
        case UnicodeText::NormalizationForm::nfc: instance = icu::Normalizer2::getNFCInstance(status); break;
        case UnicodeText::NormalizationForm::nfd: instance = icu::Normalizer2::getNFDInstance(status); break;
        case UnicodeText::NormalizationForm::nfkc: instance = icu::Normalizer2::getNFKCInstance(status); break;
        case UnicodeText::NormalizationForm::nfkd: instance = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status) || instance == nullptr) {
        throw std::runtime_error(std::string("UnicodeText: ICU normalisation data unavailable: ") +
                                 u_errorName(status));
    }
    return *instance;
}

icu::UnicodeString normalize(const icu::UnicodeString& unicode, UnicodeText::NormalizationForm form) {
    const icu::Normalizer2& instance = normalizer(form);
    UErrorCode status = U_ZERO_ERROR;
    // Already-normalised text is returned as it is, without a normalising copy. status is reset
    // before the second call because an ICU call does nothing when passed a failed status.
    if (instance.isNormalized(unicode, status) && U_SUCCESS(status)) {
        return unicode;
    }
    status = U_ZERO_ERROR;
    const icu::UnicodeString result = instance.normalize(unicode, status);
    // A failed normalisation returns the input unchanged instead of throwing.
    return U_SUCCESS(status) ? result : unicode;
}

bool inCategories(char32_t scalar, std::uint32_t mask) {
    // U_GET_GC_MASK gives the scalar's general category as a single bit, so one AND tests a whole
    // set of categories.
    return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & mask) != 0;
}

bool hasProperty(char32_t scalar, UProperty property) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), property) != 0;
}

}  // namespace

namespace {

// The text cut at the boundaries of a break iterator that `create` makes; each piece as UTF-8.
template <typename Create>
std::vector<std::string> breakPieces(std::string_view text, Create create) {
    std::vector<std::string> pieces;
    // Empty text yields no pieces and creates no iterator.
    if (text.empty()) {
        return pieces;
    }
    const icu::UnicodeString unicode = unicodeOf(text);
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::BreakIterator> breaks(create(status));
    // The caller owns the iterator that ICU creates. A failure to build it throws.
    if (U_FAILURE(status) || !breaks) {
        throw std::runtime_error(std::string("UnicodeText: ICU break data unavailable: ") + u_errorName(status));
    }
    breaks->setText(unicode);
    std::int32_t start = breaks->first();
    // Boundaries run from first() until DONE, and each consecutive pair bounds one piece in UTF-16
    // offsets. For example, "ab" with character breaks yields "a" then "b".
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        icu::UnicodeString piece;
        unicode.extractBetween(start, end, piece);
        pieces.push_back(utf8Of(piece));
    }
    return pieces;
}

}  // namespace

std::vector<std::string> UnicodeText::graphemeClusters(std::string_view text) {
    return breakPieces(text, [](UErrorCode& status) {
        // The root locale gives the default extended grapheme cluster rules.
        return icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    });
}

std::vector<std::string> UnicodeText::sentences(std::string_view text, const char* locale) {
    return breakPieces(text, [locale](UErrorCode& status) {
        return icu::BreakIterator::createSentenceInstance(icu::Locale(locale), status);
    });
}

std::size_t UnicodeText::graphemeCount(std::string_view text) {
    // Counts by building every cluster, so it costs as much as graphemeClusters.
    return graphemeClusters(text).size();
}

std::u32string UnicodeText::scalars(std::string_view text) {
    std::u32string result;
    forEachScalar(text, [&](char32_t c) {
        result.push_back(c);
        return true;
    });
    return result;
}

std::string UnicodeText::utf8(char32_t scalar) {
    // encoded holds the longest UTF-8 sequence, so the unchecked append cannot overrun. Surrogates
    // and values above 0x10FFFF are encoded as U+FFFD instead.
    char encoded[U8_MAX_LENGTH];
    std::int32_t length = 0;
    const bool valid = scalar <= 0x10FFFF && (scalar < 0xD800 || scalar > 0xDFFF);
    U8_APPEND_UNSAFE(encoded, length, valid ? static_cast<UChar32>(scalar) : 0xFFFD);
    return std::string(encoded, static_cast<std::size_t>(length));
}

std::optional<char32_t> UnicodeText::firstScalar(std::string_view text) {
    std::optional<char32_t> first;
    forEachScalar(text, [&](char32_t c) {
        first = c;
        // Returning false after the first scalar stops the walk, so only one sequence is decoded.
        // Empty text gives none.
        return false;
    });
    return first;
}

bool UnicodeText::isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // Any ill-formed sequence, a truncated one at the end included, makes the whole text
        // invalid.
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string UnicodeText::validUTF8(std::string_view text) {
    // Valid text is copied as it is. Otherwise each scalar is re-encoded, so ill-formed sequences
    // come out as U+FFFD.
    if (isValidUTF8(text)) {
        return std::string(text);
    }
    std::string result;
    forEachScalar(text, [&](char32_t c) {
        result += utf8(c);
        return true;
    });
    return result;
}

std::string_view UnicodeText::trimmed(std::string_view text, bool (*drop)(char32_t)) {
    // Walks every scalar, keeping the byte start of the first kept one and the byte end of the
    // last kept one, so dropped scalars inside the text stay. When every scalar is dropped, begin
    // stays at size and end at 0, giving an empty view. For example, dropping white space from " a
    // b " keeps bytes 1 to 4, "a b". The result views text, so it lives only as long as text's
    // storage.
    std::size_t begin = text.size();
    std::size_t end = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (!drop(static_cast<char32_t>(c < 0 ? 0xFFFD : c))) {
            begin = std::min(begin, static_cast<std::size_t>(start));
            end = static_cast<std::size_t>(offset);
        }
    }
    return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

std::string UnicodeText::collapsedWhiteSpace(std::string_view text) {
    // The pattern is compiled once, on first use. Each run of white space that ICU's \s matches
    // becomes one space; runs at either end are collapsed too, not trimmed.
    static const Regex whiteSpace(u"\\s+");
    const std::u16string units = utf16(text);
    std::u16string result;
    result.reserve(units.size());
    std::size_t copied = 0;
    for (const Regex::Match& match : whiteSpace.matches(units)) {
        const auto start = static_cast<std::size_t>(match[0]->start);
        // Match offsets are UTF-16 indices, so the copying works on the UTF-16 form. Text between
        // matches is copied unchanged, so "a \t b" becomes "a b".
        result.append(units, copied, start - copied).push_back(u' ');
        copied = static_cast<std::size_t>(match[0]->end);
    }
    result.append(units, copied);
    return utf8(result);
}

std::u16string UnicodeText::utf16(std::string_view text) {
    const icu::UnicodeString unicode = unicodeOf(text);
    // Copies the UnicodeString's UTF-16 buffer so the result outlives the temporary.
    return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

std::string UnicodeText::utf8(std::u16string_view text) {
    return utf8Of(unicodeOf(text));
}

std::string UnicodeText::nfc(std::string_view text) { return normalized(text, NormalizationForm::nfc); }

std::string UnicodeText::normalized(std::string_view text, NormalizationForm form) {
    // ASCII is left as it is by every form, and makes up most keys and characters looked up.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(text);
    }
    return utf8Of(normalize(unicodeOf(text), form));
}

std::string UnicodeText::diacriticFolded(std::string_view text) {
    // Decomposes, drops non-spacing marks (category Mn) and recomposes. For example, "é" becomes
    // "e" plus U+0301, loses the accent and comes back as "e". Marks of other categories, spacing
    // or enclosing, are kept.
    const icu::UnicodeString decomposed = normalize(unicodeOf(text), NormalizationForm::nfd);
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) {
            kept.append(c);
        }
    }
    return utf8Of(normalize(kept, NormalizationForm::nfc));
}

bool UnicodeText::canonicallyEquivalent(std::string_view a, std::string_view b) {
    // Byte-equal texts skip normalisation. Otherwise, equal NFC forms mean canonical equivalence.
    return a == b || nfc(a) == nfc(b);
}

std::string UnicodeText::lowercased(std::string_view text) {
    icu::UnicodeString unicode = unicodeOf(text);
    // Uses root locale mappings, so no language-specific rules such as the Turkish dotted i apply;
    // uppercased does the same.
    unicode.toLower(icu::Locale::getRoot());
    return utf8Of(unicode);
}

std::string UnicodeText::uppercased(std::string_view text) {
    icu::UnicodeString unicode = unicodeOf(text);
    unicode.toUpper(icu::Locale::getRoot());
    return utf8Of(unicode);
}

std::string UnicodeText::caseFolded(std::string_view text) {
    icu::UnicodeString unicode = unicodeOf(text);
    // Default folding, meant for caseless comparison rather than for display.
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    return utf8Of(unicode);
}

bool UnicodeText::isLetter(char32_t scalar) { return inCategories(scalar, U_GC_L_MASK); }
bool UnicodeText::isMark(char32_t scalar) { return inCategories(scalar, U_GC_M_MASK); }
bool UnicodeText::isNumber(char32_t scalar) { return inCategories(scalar, U_GC_N_MASK); }
bool UnicodeText::isDecimalDigit(char32_t scalar) { return inCategories(scalar, U_GC_ND_MASK); }
bool UnicodeText::isAlphanumeric(char32_t scalar) {
    return inCategories(scalar, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK);
}
// Counts format characters (Cf) as control, as well as Cc.
bool UnicodeText::isControl(char32_t scalar) { return inCategories(scalar, U_GC_CC_MASK | U_GC_CF_MASK); }
bool UnicodeText::isFormat(char32_t scalar) { return inCategories(scalar, U_GC_CF_MASK); }
bool UnicodeText::isPunctuation(char32_t scalar) { return inCategories(scalar, U_GC_P_MASK); }
bool UnicodeText::isSymbol(char32_t scalar) { return inCategories(scalar, U_GC_S_MASK); }
bool UnicodeText::isSpaceSeparator(char32_t scalar) { return inCategories(scalar, U_GC_ZS_MASK); }
bool UnicodeText::isAlphabetic(char32_t scalar) { return hasProperty(scalar, UCHAR_ALPHABETIC); }
bool UnicodeText::isUppercase(char32_t scalar) { return hasProperty(scalar, UCHAR_UPPERCASE); }
bool UnicodeText::isLowercase(char32_t scalar) { return hasProperty(scalar, UCHAR_LOWERCASE); }
bool UnicodeText::isEmoji(char32_t scalar) { return hasProperty(scalar, UCHAR_EMOJI); }
bool UnicodeText::isEmojiPresentation(char32_t scalar) { return hasProperty(scalar, UCHAR_EMOJI_PRESENTATION); }

bool UnicodeText::isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

bool UnicodeText::isHorizontalWhiteSpace(char32_t scalar) {
    // Only tab and space separators (Zs) count, so line breaks are not horizontal white space.
    return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

bool UnicodeText::isWhiteSpaceCharacter(std::string_view character) {
    const std::optional<char32_t> first = firstScalar(character);
    return first && isWhiteSpace(*first);
}

std::optional<std::int64_t> UnicodeText::wholeNumberValue(std::string_view character) {
    const std::u32string all = scalars(character);
    // Only a character made of one scalar can have a value here. Fractions such as "½" and scalars
    // with no numeric value give none.
    if (all.size() != 1) {
        return std::nullopt;
    }
    const double value = u_getNumericValue(static_cast<UChar32>(all[0]));
    if (value == U_NO_NUMERIC_VALUE || value != std::floor(value)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

bool UnicodeText::isLetterCharacter(std::string_view character) {
    const std::optional<char32_t> first = firstScalar(character);
    return first && isAlphabetic(*first);
}

bool UnicodeText::isNumberCharacter(std::string_view character) {
    const std::optional<char32_t> first = firstScalar(character);
    // Any numeric type counts (decimal, digit or numeric), so the character need not be a decimal
    // digit.
    return first && u_getIntPropertyValue(static_cast<UChar32>(*first), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

// Character.isUppercase / isLowercase: a lone scalar with the case property, or a cased character that mapping
// to that case leaves as it is.
enum class LetterCase { upper, lower };

bool isCharacterOfCase(std::string_view character, LetterCase letterCase) {
    const bool upper = letterCase == LetterCase::upper;
    const std::u32string all = UnicodeText::scalars(character);
    if (all.empty()) return false;
    if (all.size() == 1 && (upper ? UnicodeText::isUppercase(all[0]) : UnicodeText::isLowercase(all[0]))) {
        return true;
    }
    // For longer characters, such as a letter with a combining mark, mapping to the case must
    // leave the character canonically equivalent, and the character must be cased. It is cased
    // when either mapping changes it or its lone scalar has the cased property. For example, "A"
    // plus U+0301 is kept by uppercasing and changed by lowercasing, so it is uppercase. "1" is
    // kept by both mappings and is not cased, so it is neither.
    const bool keptByUppercasing = UnicodeText::canonicallyEquivalent(UnicodeText::uppercased(character), character);
    const bool keptByLowercasing = UnicodeText::canonicallyEquivalent(UnicodeText::lowercased(character), character);
    const bool cased = (all.size() == 1 && hasProperty(all[0], UCHAR_CASED)) || !keptByUppercasing ||
                       !keptByLowercasing;
    return (upper ? keptByUppercasing : keptByLowercasing) && cased;
}

}  // namespace

bool UnicodeText::isUppercaseCharacter(std::string_view character) {
    return isCharacterOfCase(character, LetterCase::upper);
}

bool UnicodeText::isLowercaseCharacter(std::string_view character) {
    return isCharacterOfCase(character, LetterCase::lower);
}

struct UnicodeText::Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

UnicodeText::Regex::Regex(std::u16string_view pattern, bool caseInsensitive) : compiled_(new Compiled) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    // The only flags are case-insensitive or none. The parse position in where is not reported;
    // only the status name is.
    compiled_->pattern.reset(icu::RegexPattern::compile(
        unicodeOf(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, where, status));
    if (U_FAILURE(status) || !compiled_->pattern) {
        // An invalid pattern throws std::invalid_argument carrying the pattern and ICU's error
        // name.
        throw std::invalid_argument("invalid regular expression " + UnicodeText::utf8(pattern) + " (" +
                                    u_errorName(status) + ")");
    }
}

UnicodeText::Regex::~Regex() = default;
UnicodeText::Regex::Regex(Regex&&) noexcept = default;
UnicodeText::Regex& UnicodeText::Regex::operator=(Regex&&) noexcept = default;

std::vector<UnicodeText::Regex::Match> UnicodeText::Regex::matches(std::u16string_view text) const {
    // subject is declared before the matcher, so it outlives the matcher, which refers to it while
    // searching.
    const icu::UnicodeString subject = unicodeOf(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) {
        throw std::runtime_error(std::string("UnicodeText: regular expression matcher failed: ") +
                                 u_errorName(status));
    }
    const std::int32_t groups = matcher->groupCount();
    std::vector<Match> found;
    // Each find continues after the previous match. Each Match holds group 0 (the whole match) and
    // then each capture group, as UTF-16 offsets into text.
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match match;
        match.reserve(static_cast<std::size_t>(groups) + 1);
        for (std::int32_t g = 0; g <= groups; ++g) {
            const std::int32_t start = matcher->start(g, status);
            const std::int32_t end = matcher->end(g, status);
            // A group that took no part in the match reports -1 and is stored as none.
            if (start < 0 || end < 0) {
                match.emplace_back(std::nullopt);
            } else {
                match.emplace_back(Range{start, end});
            }
        }
        found.push_back(std::move(match));
    }
    // An error during the search throws instead of returning the matches found so far.
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("UnicodeText: regular expression search failed: ") + u_errorName(status));
    }
    return found;
}

}  // namespace sonoscribe
