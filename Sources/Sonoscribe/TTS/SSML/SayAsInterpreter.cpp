/*
 * Rewrites say-as content as English words. interpret trims both inputs, lower-cases the rule and
 * hands the text to one helper per rule. The helpers break the text into grapheme clusters, digit
 * runs or separator-split pieces, read integers with StringUtils::integerValue, and turn them into
 * words through one shared ICU spell-out formatter kept behind a lock. Each helper returns its
 * input unchanged when it cannot read it. Where the formatter cannot be built or gives empty text,
 * numbers fall back to their digits.
 */
#include "Sonoscribe/TTS/SSML/SayAsInterpreter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Indexed by a digit's value, so '7' - '0' picks "seven".
constexpr std::array<std::string_view, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};
// Slot 0 is a placeholder so that a month number indexes the table directly; monthName rejects 0,
// so that slot is never returned.
constexpr std::array<std::string_view, 13> kMonthNames = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};
// Entry n - 1 is the ordinal of n, for n from 1 to 19.
constexpr std::array<std::string_view, 19> kOrdinalWords = {
    "first",    "second",     "third",      "fourth",     "fifth",     "sixth",       "seventh",
    "eighth",   "ninth",      "tenth",      "eleventh",   "twelfth",   "thirteenth",  "fourteenth",
    "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

// The English spell-out rules of "en_US_POSIX". ICU formatters are not safe for concurrent use: one lock.
std::optional<std::string> spelled(std::int64_t value) {
    static std::mutex mutex;
    // Built once, on first use; a failed construction leaves nullptr, and every later call then
    // returns nullopt.
    static const std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"),
                                                                 status);
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    if (!formatter) return std::nullopt;
    icu::UnicodeString text;
    {
        // Only the format call is locked; the UTF-8 conversion works on the local result and needs
        // no lock.
        std::lock_guard lock(mutex);
        formatter->format(static_cast<int64_t>(value), text);
    }
    std::string result;
    text.toUTF8String(result);
    // An empty spell-out counts as a failure, so callers use their digit or content fallback.
    if (result.empty()) return std::nullopt;
    return result;
}

// When spell-out fails, 42 comes back as "42".
std::string spelledOrDigits(std::int64_t value) { return spelled(value).value_or(std::to_string(value)); }

bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// Called with n >= 0 only.
std::string ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(kOrdinalWords[static_cast<std::size_t>(n - 1)]);
    const auto words = spelled(n);
    if (!words) return std::to_string(n) + "th";
    struct Ending {
        std::string_view ending;
        std::string_view replacement;
    };
    std::optional<Ending> rule;
    // The teens are tested on n % 100 first, so 111 becomes "…eleventh" and not "…first".
    switch (n % 100) {
        case 11: rule = Ending{"eleven", "eleventh"}; break;
        case 12: rule = Ending{"twelve", "twelfth"}; break;
        case 13: rule = Ending{"thirteen", "thirteenth"}; break;
        default:
            switch (n % 10) {
                case 0: rule = Ending{"y", "ieth"}; break;
                case 1: rule = Ending{"one", "first"}; break;
                case 2: rule = Ending{"two", "second"}; break;
                case 3: rule = Ending{"three", "third"}; break;
                case 5: rule = Ending{"five", "fifth"}; break;
                case 8: rule = Ending{"eight", "eighth"}; break;
                case 9: rule = Ending{"nine", "ninth"}; break;
                default: break;
            }
    }
    // When the spelled text does not end as the rule expects (0 is "zero", with no "y"), plain
    // "th" is appended: "zeroth".
    if (rule && endsWith(*words, rule->ending)) {
        return words->substr(0, words->size() - rule->ending.size()) + std::string(rule->replacement);
    }
    return *words + "th";
}

// Years from 1000 to 9999 are read in pairs: 1984 gives "nineteen eighty-four", 1900 "nineteen
// hundred", 2005 "two thousand five", 1905 "nineteen oh five" and 2010 "twenty ten". Other years
// are spelled as one number.
std::string yearWords(std::int64_t year) {
    if (year < 1000 || year > 9999) return spelledOrDigits(year);
    const std::int64_t hi = year / 100;
    const std::int64_t lo = year % 100;
    if (lo == 0) return year == 2000 ? "two thousand" : spelledOrDigits(hi) + " hundred";
    if (year >= 2001 && year <= 2009) return "two thousand " + spelledOrDigits(lo);
    if (lo >= 10) return spelledOrDigits(hi) + " " + spelledOrDigits(lo);
    return spelledOrDigits(hi) + " oh " + spelledOrDigits(lo);
}

std::optional<std::string_view> monthName(std::int64_t month) {
    if (month < 1 || month > 12) return std::nullopt;
    return kMonthNames[static_cast<std::size_t>(month)];
}

// Strips only horizontal white space (blanks and tabs), not line breaks.
std::string_view trimmedBlanks(std::string_view text) {
    return UnicodeText::trimmed(text, UnicodeText::isHorizontalWhiteSpace);
}

bool isNumberCharacter(std::string_view character) { return UnicodeText::isNumberCharacter(character); }

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += separator;
        text += words[i];
    }
    return text;
}

// Empty pieces are skipped, so "12::30" gives "12" and "30", and an empty text gives none. Capping
// a missing separator (npos) at the text's size ends the last piece there, and start then passes
// the size, which ends the loop.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

enum class MinusSign { keep, drop };

// Keeps only number characters, and the ASCII "-" when asked, so a signed integer survives the
// parse while other characters fall away.
std::string keptCharacters(std::string_view content, MinusSign minus) {
    std::string kept;
    for (const std::string& character : UnicodeText::graphemeClusters(content)) {
        if (isNumberCharacter(character) || (minus == MinusSign::keep && character == "-")) kept += character;
    }
    return kept;
}

// Where a sign counts: a minus right before a number character; a decimal point between two of them.
enum class SignPlace { beforeNumber, betweenNumbers };

// In "3.5" the "." at index 1 has number characters on both sides, so betweenNumbers is true. In
// ".5" it has nothing before it, so betweenNumbers is false.
bool hasNumberSign(std::string_view content, std::string_view sign, SignPlace place) {
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(content);
    for (std::size_t i = 0; i + 1 < characters.size(); ++i) {
        if (characters[i] != sign || !isNumberCharacter(characters[i + 1])) continue;
        if (place == SignPlace::beforeNumber || (i > 0 && isNumberCharacter(characters[i - 1]))) return true;
    }
    return false;
}

// The ASCII minus is kept, so "-12" parses as a negative value and is spelled as one.
std::string cardinal(const std::string& content) {
    // A decimal number would read as one integer of all its digits ("3.5" as thirty-five): leave it unread.
    if (hasNumberSign(content, ".", SignPlace::betweenNumbers)) return content;
    const auto value = StringUtils::integerValue(keptCharacters(content, MinusSign::keep));
    if (!value) return content;
    return spelled(*value).value_or(content);
}

// Both signs are dropped before parsing, so the value is never negative, as ordinalWord needs.
std::string ordinal(const std::string& content) {
    // "-3" has no ordinal; dropping the sign would read it as "third".
    if (hasNumberSign(content, "-", SignPlace::beforeNumber) ||
        hasNumberSign(content, "\u2212", SignPlace::beforeNumber)) return content;
    const auto value = StringUtils::integerValue(keptCharacters(content, MinusSign::drop));
    return value ? ordinalWord(*value) : content;
}

// Only single-byte ASCII digits are read; every other cluster is skipped, so "4-1" reads "four
// one".
std::string digits(std::string_view content) {
    std::vector<std::string> words;
    for (const std::string& character : UnicodeText::graphemeClusters(content)) {
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            words.emplace_back(kDigitWords[static_cast<std::size_t>(character[0] - '0')]);
        }
    }
    return joined(words);
}

// The range counts UTF-16 code units of subject; the slice goes back to UTF-8 for the integer
// parse.
std::optional<std::int64_t> integerIn(std::u16string_view subject, const UnicodeText::Regex::Range& range) {
    const auto start = static_cast<std::size_t>(range.start);
    const auto length = static_cast<std::size_t>(range.end - range.start);
    return StringUtils::integerValue(UnicodeText::utf8(subject.substr(start, length)));
}

// The integer of group 1 of the first match; none when there is no match or it is no integer.
std::optional<std::int64_t> integerOfFirstMatch(const UnicodeText::Regex& regex, std::u16string_view subject) {
    const auto matches = regex.matches(subject);
    if (matches.empty() || matches.front().size() < 2 || !matches.front()[1]) return std::nullopt;
    return integerIn(subject, *matches.front()[1]);
}

// Every digit run becomes one component, and separators do not matter. With the default "mdy",
// "12/25/2023" gives 12, 25 and 2023, which read as "December twenty-fifth twenty twenty-three".
// Components beyond the order's length are ignored. Digit runs carry no sign, so each day value is
// at least 0.
std::string date(const std::string& content, const std::optional<std::string>& format) {
    static const UnicodeText::Regex digitRuns(u"\\d+");
    const std::u16string subject = UnicodeText::utf16(content);
    std::vector<std::int64_t> c;
    for (const auto& match : digitRuns.matches(subject)) {
        if (const auto value = integerIn(subject, *match.front())) c.push_back(*value);
    }
    if (c.empty()) return content;

    enum class Part { month, day, year };
    struct Order {
        std::string_view name;
        std::vector<Part> parts;  // component i is read as parts[i]
    };
    static const std::array<Order, 8> orders = {{{"mdy", {Part::month, Part::day, Part::year}},
                                                 {"dmy", {Part::day, Part::month, Part::year}},
                                                 {"ymd", {Part::year, Part::month, Part::day}},
                                                 {"md", {Part::month, Part::day}},
                                                 {"dm", {Part::day, Part::month}},
                                                 {"y", {Part::year}},
                                                 {"m", {Part::month}},
                                                 {"d", {Part::day}}}};
    // The format is lower-cased but not trimmed; an unknown name falls back to the first order,
    // "mdy".
    const std::string name = format ? UnicodeText::lowercased(*format) : "mdy";
    const auto found = std::ranges::find(orders, std::string_view(name), &Order::name);
    const Order& order = found != orders.end() ? *found : orders.front();
    // Too few numbers for the order leaves the content unread.
    if (c.size() < order.parts.size()) return content;

    std::vector<std::string> words;
    for (std::size_t i = 0; i < order.parts.size(); ++i) {
        switch (order.parts[i]) {
            case Part::month: {
                const auto month = monthName(c[i]);
                if (!month) return content;
                words.emplace_back(*month);
                break;
            }
            case Part::day: words.push_back(ordinalWord(c[i])); break;
            case Part::year: words.push_back(yearWords(c[i])); break;
        }
    }
    return joined(words);
}

// Minutes are the first digits before "'" and seconds the first digits before '"': "3'15\"" gives
// "three minutes fifteen seconds". When both are zero or absent, the content comes back.
std::string duration(const std::string& content) {
    static const UnicodeText::Regex minutesPattern(u"(\\d+)'");
    static const UnicodeText::Regex secondsPattern(u"(\\d+)\\\"");
    const std::u16string subject = UnicodeText::utf16(content);
    const std::int64_t minutes = integerOfFirstMatch(minutesPattern, subject).value_or(0);
    const std::int64_t seconds = integerOfFirstMatch(secondsPattern, subject).value_or(0);
    std::vector<std::string> parts;
    if (minutes >= 1) parts.push_back(spelledOrDigits(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(spelledOrDigits(seconds) + (seconds == 1 ? " second" : " seconds"));
    return parts.empty() ? content : joined(parts);
}

// Only the first two readable pieces count, as hours and minutes: "12:00" gives "twelve o'clock",
// "9:05" "nine oh five" and "10:30" "ten thirty". Pieces that are not integers are skipped.
std::string clock(const std::string& content) {
    std::vector<std::int64_t> values;
    for (const std::string& piece : split(content, ':')) {
        if (const auto value = StringUtils::integerValue(trimmedBlanks(piece))) values.push_back(*value);
    }
    if (values.size() < 2) return content;
    const std::int64_t h = values[0];
    const std::int64_t m = values[1];
    if (m == 0) return spelledOrDigits(h) + " o'clock";
    if (m >= 1 && m <= 9) return spelledOrDigits(h) + " oh " + spelledOrDigits(m);
    return spelledOrDigits(h) + " " + spelledOrDigits(m);
}

// Quote marks are checked first, so text holding both a quote mark and a colon reads as a
// duration.
std::string time(const std::string& content) {
    if (content.find_first_of("'\"") != std::string::npos) return duration(content);
    if (content.find(':') != std::string::npos) return clock(content);
    return content;
}

// "1/2" gives "one half", "3/4" "three quarters" and "2/3" "two thirds". A denominator below 1 is
// rejected, which also keeps ordinalWord's argument non-negative. Text such as "/3" splits into
// one piece and is rejected.
std::optional<std::string> fractionWords(std::string_view text) {
    const std::vector<std::string> pieces = split(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto a = StringUtils::integerValue(trimmedBlanks(pieces[0]));
    const auto b = StringUtils::integerValue(trimmedBlanks(pieces[1]));
    if (!a || !b || *b < 1) return std::nullopt;
    if (*b == 2) return *a == 1 ? "one half" : spelledOrDigits(*a) + " halves";
    if (*b == 4) return *a == 1 ? "one quarter" : spelledOrDigits(*a) + " quarters";
    return spelledOrDigits(*a) + " " + ordinalWord(*b) + (*a == 1 ? "" : "s");
}

// "+" counts as a space, so "1+1/2" and "1 1/2" both give "one and one half". When that mixed form
// fails, the original content is tried as a plain fraction.
std::string fraction(const std::string& content) {
    std::string spaced = content;
    for (char& c : spaced) {
        if (c == '+') c = ' ';
    }
    const std::vector<std::string> pieces = split(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = StringUtils::integerValue(pieces[0]);
        const auto part = fractionWords(pieces[1]);
        if (whole && part) return spelledOrDigits(*whole) + " and " + *part;
    }
    return fractionWords(content).value_or(content);
}

}  // namespace

// Every known rule receives the trimmed text; an unknown rule returns the content untouched,
// blanks included.
std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
    const std::string rule = UnicodeText::lowercased(trimmedBlanks(interpretAs));
    const std::string text(trimmedBlanks(content));
    // Clusters are joined with spaces, so "abc" is read as "a b c".
    if (rule == "characters" || rule == "spell-out") return joined(UnicodeText::graphemeClusters(text));
    if (rule == "cardinal" || rule == "number") return cardinal(text);
    if (rule == "ordinal") return ordinal(text);
    if (rule == "digits") return digits(text);
    if (rule == "date") return date(text, format);
    if (rule == "time") return time(text);
    // Dropping the minus and every non-number character first means "555-1234" reads digit by
    // digit.
    if (rule == "telephone") return digits(keptCharacters(text, MinusSign::drop));
    if (rule == "fraction") return fraction(text);
    return std::string(content);
}

}  // namespace sonoscribe
