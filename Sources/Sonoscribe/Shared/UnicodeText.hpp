#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Unicode text services over ICU, for UTF-8 texts. Ill-formed UTF-8 reads as U+FFFD throughout.
struct UnicodeText {
    // The text's extended grapheme clusters ("characters"), each as UTF-8.
    static std::vector<std::string> graphemeClusters(std::string_view text);
    static std::size_t graphemeCount(std::string_view text);
    // The text cut at ICU's sentence boundaries for an ICU locale ("en", "zh_Hans"), each piece as UTF-8 with its
    // trailing spaces and line breaks; together the pieces are the whole text.
    static std::vector<std::string> sentences(std::string_view text, const char* locale);

    // The text's Unicode scalar values; one scalar as UTF-8.
    static std::u32string scalars(std::string_view text);
    static std::string utf8(char32_t scalar);
    static std::optional<char32_t> firstScalar(std::string_view text);
    // Whether the bytes are well-formed UTF-8.
    static bool isValidUTF8(std::string_view text);
    // The text with each ill-formed sequence replaced by U+FFFD.
    static std::string validUTF8(std::string_view text);

    static std::u16string utf16(std::string_view text);
    static std::string utf8(std::u16string_view text);

    // The text without the leading and trailing scalars for which `drop` is true.
    static std::string_view trimmed(std::string_view text, bool (*drop)(char32_t));
    // Every run of white space as regular expressions read it (\s+) replaced by one space.
    static std::string collapsedWhiteSpace(std::string_view text);

    // Canonical composition (NFC); equality of NFC forms is canonical equivalence.
    static std::string nfc(std::string_view text);
    static bool canonicallyEquivalent(std::string_view a, std::string_view b);

    enum class NormalizationForm { nfc, nfd, nfkc, nfkd };
    // NFKC turns a full-width "Ａ" into "A" and the ligature "ﬁ" into "fi".
    static std::string normalized(std::string_view text, NormalizationForm form);
    // Diacritic-insensitive folding: the canonical decomposition without its nonspacing marks (Mn), recomposed;
    // "café" becomes "cafe". Letters without a decomposition ("ø", "ł") stay.
    static std::string diacriticFolded(std::string_view text);

    // Full lowercase mapping in the root locale ("ÜBER" becomes "über").
    static std::string lowercased(std::string_view text);
    // Full uppercase mapping in the root locale ("ß" becomes "SS").
    static std::string uppercased(std::string_view text);
    // Full default case folding, for caseless comparison ("Straße" and "STRASSE" fold alike).
    static std::string caseFolded(std::string_view text);

    // The White_Space property (spaces, tabs and line breaks).
    static bool isWhiteSpace(char32_t scalar);
    // Spaces and tabs without line breaks: general category Zs and U+0009.
    static bool isHorizontalWhiteSpace(char32_t scalar);
    // General categories: L*, M*, N*, Nd, L*/M*/N*, Cc or Cf, P*, S*, Zs.
    static bool isLetter(char32_t scalar);
    static bool isMark(char32_t scalar);
    static bool isNumber(char32_t scalar);
    static bool isDecimalDigit(char32_t scalar);
    static bool isAlphanumeric(char32_t scalar);
    static bool isControl(char32_t scalar);
    // General category Cf alone (format characters such as joiners); Cc alone is isControl without these.
    static bool isFormat(char32_t scalar);
    static bool isPunctuation(char32_t scalar);
    static bool isSymbol(char32_t scalar);
    static bool isSpaceSeparator(char32_t scalar);
    // Binary properties: Alphabetic, Uppercase, Lowercase, Emoji (digits and "#" included), Emoji_Presentation.
    static bool isAlphabetic(char32_t scalar);
    static bool isUppercase(char32_t scalar);
    static bool isLowercase(char32_t scalar);
    static bool isEmoji(char32_t scalar);
    static bool isEmojiPresentation(char32_t scalar);
    // A character (one grapheme cluster) whose first scalar is White_Space, as in "\r\n" or a space with a mark.
    static bool isWhiteSpaceCharacter(std::string_view character);

    // The whole-number value of a character of one scalar (Unicode Numeric_Value when integral): "7" and "７"
    // give 7, "万" gives 10000; none for "½", letters and texts of several scalars.
    static std::optional<std::int64_t> wholeNumberValue(std::string_view character);

    // Character classes of a character (one grapheme cluster) read from its first scalar, as the platform's
    // Character.isLetter and isNumber do: the Alphabetic property; a Numeric_Type ("7", "½", "٣", "万").
    static bool isLetterCharacter(std::string_view character);
    static bool isNumberCharacter(std::string_view character);
    // Character.isUppercase: a lone Uppercase scalar, or a cased character that upper-casing leaves as it is
    // ("J", "É" written with a combining accent); not "j" or "1".
    static bool isUppercaseCharacter(std::string_view character);
    // Character.isLowercase: a lone Lowercase scalar, or a cased character that lower-casing leaves as it is
    // ("j", "é" written with a combining accent); not "J" or "1".
    static bool isLowercaseCharacter(std::string_view character);

    // A compiled regular expression in ICU syntax (that of NSRegularExpression: Unicode \d, \w and \b). Positions
    // are UTF-16 offsets into the searched text. Immutable; any number of threads may search with it at once.
    class Regex {
    public:
        // A capture range [start, end) in UTF-16 units; none for a group that took no part in the match.
        struct Range {
            std::int32_t start = 0;
            std::int32_t end = 0;
            bool operator==(const Range&) const = default;
        };
        // Index 0 is the whole match, index k capture group k.
        using Match = std::vector<std::optional<Range>>;

        // Throws std::invalid_argument naming the pattern when it does not compile.
        explicit Regex(std::u16string_view pattern, bool caseInsensitive = false);
        ~Regex();
        Regex(Regex&&) noexcept;
        Regex& operator=(Regex&&) noexcept;

        // Every match over the whole text, left to right and non-overlapping.
        std::vector<Match> matches(std::u16string_view text) const;

    private:
        struct Compiled;  // the ICU pattern
        std::unique_ptr<Compiled> compiled_;
    };
};

}  // namespace sonoscribe
