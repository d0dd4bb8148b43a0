#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Rewrites the Arabic-digit expressions of Mandarin text (dates, clock times, currency amounts, percentages,
// fractions, decimals, integers) as Hanzi numerals. Pure functions; nothing is thrown for any input.
struct MandarinNumberNormalizer {
    // Runs the steps in order over the whole text, each on the output of the one before.
    static std::string normalize(std::string_view text);
    // "零", "负…", grouped by 万, 亿 and 兆; a value of 10^16 or more, and the most negative value, read digit by digit.
    static std::string cardinal(std::int64_t value);
    // A digit text with at most one point: 3.05 reads 三点零五, 3.00 reads 三.
    static std::string decimal(std::string_view text);
    // Digit by digit: any decimal digit, "-" as 负 and "." as 点; every other character is dropped.
    static std::string digitString(std::string_view text);

private:
    // Transforms receive the whole match at index 0 and capture group k at index k (empty when it took no part).
    using Transform = std::string (*)(const std::vector<std::string>& captures);
    struct Step;

    static const std::vector<Step>& pipeline();
    static std::u16string apply(const Step& step, const std::u16string& text);
    // The cardinal reading of a signed 64-bit decimal text; any other text unchanged.
    static std::string intToHanzi(std::string_view digits);
    // One group of four digits, 1 to 9999; 10 to 19 read 十… when it is the highest group written.
    static std::string fourDigitChunk(int value, bool isHighest);
};

}  // namespace sonoscribe
