/*
 * Rewrites the Arabic-digit expressions in Mandarin text as Hanzi readings by running a fixed,
 * ordered list of regex steps. Each step rewrites every match of its pattern through a transform
 * and hands the whole text on to the next step. pipeline() compiles the list once, on first use.
 * normalize() converts the text to UTF-16, passes it through apply() once per step, and converts
 * it back. Order matters: separators, dates, times, currencies, percentages and fractions are
 * consumed before the final decimal and bare-integer steps, which would otherwise read those
 * digits piecemeal. The transforms build on cardinal(), decimal() and digitString(), and
 * fourDigitChunk() spells each group of four digits.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Indexed by digit value, so kDigits[7] is the reading of 7.
constexpr std::array<std::string_view, 10> kDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// kGroupWords[k] follows the k-th group of four digits, counted from the lowest: units, 10^4,
// 10^8, 10^12. The lowest group takes no word.
constexpr std::array<std::string_view, 4> kGroupWords{"", "万", "亿", "兆"};

// A signed 64-bit value of ASCII digits with an optional sign; none on any other text or on overflow.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    // std::from_chars accepts a leading '-' but not a '+', so a '+' is stripped here. "+-5" is
    // refused so that a text cannot carry two signs.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty() || text == "-") {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // On overflow, such as "9223372036854775808", from_chars reports result_out_of_range. On a
    // non-digit, such as the 'a' in "12a", it stops early and end falls short of the text's end.
    // Both cases give none.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Pairs a compiled pattern with the transform that replaces each of its matches.
struct MandarinNumberNormalizer::Step {
    UnicodeText::Regex regex;
    Transform transform;
};

const std::vector<MandarinNumberNormalizer::Step>& MandarinNumberNormalizer::pipeline() {
    // A function-local static, so the patterns are compiled once, on the first call, and the
    // language makes that initialisation thread-safe.
    static const std::vector<Step> steps = [] {
        // The year is read digit by digit and the month as a cardinal: "2024年12月" reads 二零二四年十二月.
        constexpr Transform yearMonthReading = [](const std::vector<std::string>& g) {
            return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月";
        };
        // A closing 号 is read 日.
        constexpr Transform dateReading = [](const std::vector<std::string>& g) {
            // "2024年3月5号" reads 二零二四年三月五日. The groups pass through parseInt64, so "03" and "3"
            // read alike.
            return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
        };
        // A step sees only the text that earlier steps left. The full date comes before
        // year-month, which comes before the bare year. h:m:s comes before h:m, so "12:30:45" is
        // not split. Decimals come before bare integers. "3/4" reads 四分之三, the denominator first.
        const std::vector<std::pair<std::u16string_view, Transform>> table{
            // A number written with thousands separators, standing alone, is read without them.
            {u"(?<!\\d)\\d{1,3}(?:,\\d{3})+(?!\\d)",
             [](const std::vector<std::string>& g) {
                 // "1,234,567" becomes "1234567", which the last step then reads as a cardinal.
                 std::string digits;
                 for (const char c : g[0]) {
                     if (c != ',') digits += c;
                 }
                 return digits;
             }},
            {u"(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]", dateReading},
            {u"(\\d{4})年(\\d{1,2})月", yearMonthReading},
            {u"(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b", dateReading},
            {u"(\\d{4})年", [](const std::vector<std::string>& g) { return digitString(g[1]) + "年"; }},
            {u"(\\d{1,2}):(\\d{2}):(\\d{2})",
             [](const std::vector<std::string>& g) {
                 // Leading zeros vanish because each group is parsed as an integer: "08:05:30"
                 // reads 八点五分三十秒.
                 return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒";
             }},
            {u"(\\d{1,2}):(\\d{2})",
             [](const std::vector<std::string>& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
            {u"[¥￥](\\d+(?:\\.\\d+)?)", [](const std::vector<std::string>& g) { return decimal(g[1]) + "元"; }},
            {u"\\$(\\d+(?:\\.\\d+)?)", [](const std::vector<std::string>& g) { return decimal(g[1]) + "美元"; }},
            {u"€(\\d+(?:\\.\\d+)?)", [](const std::vector<std::string>& g) { return decimal(g[1]) + "欧元"; }},
            {u"£(\\d+(?:\\.\\d+)?)", [](const std::vector<std::string>& g) { return decimal(g[1]) + "英镑"; }},
            {u"(\\d+(?:\\.\\d+)?)%", [](const std::vector<std::string>& g) { return "百分之" + decimal(g[1]); }},
            {u"(\\d+)/(\\d+)",
             [](const std::vector<std::string>& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
            {u"\\d+\\.\\d+", [](const std::vector<std::string>& g) { return decimal(g[0]); }},
            {u"\\d+", [](const std::vector<std::string>& g) { return intToHanzi(g[0]); }},
        };
        std::vector<Step> compiled;
        compiled.reserve(table.size());
        for (const auto& [pattern, transform] : table) {
            // The patterns are constants, so a pattern that UnicodeText::Regex rejects becomes a
            // logic_error that names it, not an error in the input text.
            try {
                compiled.push_back({UnicodeText::Regex(pattern), transform});
            } catch (const std::invalid_argument&) {
                throw std::logic_error("MandarinNumberNormalizer: invalid regex " + UnicodeText::utf8(pattern));
            }
        }
        return compiled;
    }();
    return steps;
}

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    // The regex works on UTF-16, and apply() slices the text by the UTF-16 offsets it reports.
    std::u16string current = UnicodeText::utf16(text);
    for (const Step& step : pipeline()) {
        current = apply(step, current);
    }
    return UnicodeText::utf8(current);
}

std::u16string MandarinNumberNormalizer::apply(const Step& step, const std::u16string& text) {
    // The cursor only moves forward, so the matches must come in ascending, non-overlapping order.
    const std::vector<UnicodeText::Regex::Match> matches = step.regex.matches(text);
    if (matches.empty()) {
        return text;
    }
    std::u16string result;
    result.reserve(text.size() * 2);
    std::size_t cursor = 0;
    std::vector<std::string> captures;
    for (const UnicodeText::Regex::Match& match : matches) {
        // The whole match, group 0, always has a range. Only groups can be absent.
        const auto whole = *match[0];
        // Copies the unmatched text between the previous match and this one unchanged.
        result.append(text, cursor, static_cast<std::size_t>(whole.start) - cursor);
        captures.clear();
        for (const auto& range : match) {
            // A group that took no part becomes "", so the vector's indexes stay equal to the
            // group numbers.
            captures.push_back(range ? UnicodeText::utf8(std::u16string_view(text).substr(
                                           static_cast<std::size_t>(range->start),
                                           static_cast<std::size_t>(range->end - range->start)))
                                     : std::string());
        }
        // Transforms work in UTF-8, so each replacement is converted back to UTF-16 before it is
        // appended.
        result += UnicodeText::utf16(step.transform(captures));
        cursor = static_cast<std::size_t>(whole.end);
    }
    // Copies the text after the last match.
    result.append(text, cursor);
    return result;
}

std::string MandarinNumberNormalizer::intToHanzi(std::string_view digits) {
    const std::optional<std::int64_t> value = parseInt64(digits);
    // Text that is not a 64-bit integer, such as a 20-digit run, is returned unchanged, so its
    // digits stay Arabic.
    return value ? cardinal(*value) : std::string(digits);
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t value) {
    if (value == 0) {
        return std::string(kDigits[0]);
    }
    if (value == std::numeric_limits<std::int64_t>::min()) {
        // Its magnitude has no 64-bit value; read it digit by digit.
        return digitString(std::to_string(value));
    }
    if (value < 0) {
        // Negation cannot overflow here because the minimum was handled above.
        return "负" + cardinal(-value);
    }
    // Four base-10000 groups, lowest first, cover every value below 10^16. A fifth group means the
    // value is 10^16 or more, and it is read digit by digit.
    std::array<int, 4> groups{};
    std::int64_t rest = value;
    std::size_t groupCount = 0;
    while (rest > 0) {
        if (groupCount == groups.size()) {
            return digitString(std::to_string(value));
        }
        groups[groupCount++] = static_cast<int>(rest % 10000);
        rest /= 10000;
    }
    std::string result;
    bool written = false;
    // Groups are written highest first. Zero groups are skipped, and a written group below 1000
    // after another written group gets a 零 for the gap. 100000005 splits into groups [5, 0, 1] and
    // reads 一亿零五. 120030 splits into [30, 12] and reads 十二万零三十.
    for (std::size_t position = groupCount; position-- > 0;) {
        const int group = groups[position];
        if (group == 0) {
            continue;
        }
        if (written && group < 1000) {
            result += kDigits[0];
        }
        result += fourDigitChunk(group, !written);
        result += kGroupWords[position];
        written = true;
    }
    return result;
}

std::string MandarinNumberNormalizer::fourDigitChunk(int value, bool isHighest) {
    // Values outside 1 to 9999 give an empty text.
    if (value <= 0 || value > 9999) {
        return {};
    }
    const int thousands = value / 1000;
    const int hundreds = value / 100 % 10;
    const int tens = value / 10 % 10;
    const int ones = value % 10;
    std::string result;
    const auto tensAndOnes = [&] {
        result += kDigits[static_cast<std::size_t>(tens)];
        result += "十";
        // A zero in the ones place writes no digit: 30 reads 三十.
        if (ones >= 1) result += kDigits[static_cast<std::size_t>(ones)];
    };
    const auto zeroAndOnes = [&] {
        result += kDigits[0];
        result += kDigits[static_cast<std::size_t>(ones)];
    };
    const auto fromHundreds = [&] {
        result += kDigits[static_cast<std::size_t>(hundreds)];
        result += "百";
        if (tens >= 1) {
            tensAndOnes();
        } else if (ones >= 1) {
            zeroAndOnes();
        }
    };
    if (thousands >= 1) {
        result += kDigits[static_cast<std::size_t>(thousands)];
        result += "千";
        if (hundreds >= 1) {
            fromHundreds();
        } else if (tens >= 1) {
            result += kDigits[0];
            tensAndOnes();
        } else if (ones >= 1) {
            zeroAndOnes();
        }
    } else if (hundreds >= 1) {
        fromHundreds();
    } else if (tens == 1 && isHighest) {
        result += "十";
        if (ones >= 1) result += kDigits[static_cast<std::size_t>(ones)];
    } else if (tens >= 1) {
        tensAndOnes();
    } else {
        result += kDigits[static_cast<std::size_t>(ones)];
    }
    return result;
}

std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    const std::size_t point = text.find('.');
    // With no point, substr(0, npos) takes the whole text as the integer part.
    const std::string_view integerPart = text.substr(0, point);
    const std::optional<std::int64_t> integer = parseInt64(integerPart);
    // An integer part beyond 64 bits is read digit by digit, not as a cardinal.
    const std::string integerReading = integer ? cardinal(*integer) : digitString(integerPart);
    if (point == std::string_view::npos) {
        return integerReading;
    }
    std::string_view fraction = text.substr(point + 1);
    // Trailing zeros go, but one character always remains.
    while (fraction.size() >= 2 && fraction.back() == '0' && UnicodeText::graphemeCount(fraction) >= 2) {
        fraction.remove_suffix(1);
    }
    // A text that ends in "." (for example "5."), or whose fraction trims to "0", reads as the
    // integer alone. "12.340" reads 十二点三四.
    if (fraction.empty() || fraction == "0") {
        return integerReading;
    }
    return integerReading + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string result;
    // Each grapheme cluster is read on its own. A cluster whose whole-number value is not a single
    // digit 0 to 9 is dropped, like any other character.
    for (const std::string& character : UnicodeText::graphemeClusters(text)) {
        if (character == "-") {
            result += "负";
        } else if (character == ".") {
            result += "点";
        } else if (const auto value = UnicodeText::wholeNumberValue(character); value && *value >= 0 && *value <= 9) {
            result += kDigits[static_cast<std::size_t>(*value)];
        }
    }
    return result;
}

}  // namespace sonoscribe
