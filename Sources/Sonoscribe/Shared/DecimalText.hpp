#pragma once

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace sonoscribe {

namespace detail {

template <typename Floating>
std::string shortestDecimalText(Floating value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::string result(text, ec == std::errc() ? end : text);
    if (result.find_first_of(".eEn") == std::string::npos) {  // "n": inf and nan stay as they are
        result += ".0";
    }
    return result;
}

}  // namespace detail

// The shortest decimal text that reads back as the same double, always with a fraction or an exponent
// ("48000.0", "0.36281179138321995"), as the library's log lines print rates and ratios.
inline std::string decimalText(double value) { return detail::shortestDecimalText(value); }

// The same for a 32-bit value: the shortest text that reads back as the same float ("4.0", "3.9", "0.35",
// "inf", "nan"), as messages print single-precision durations and distances.
inline std::string floatDecimalText(float value) { return detail::shortestDecimalText(value); }

// The value with a fixed number of decimals, as printf's "%.Nf" writes it ("1.04", "0.5").
inline std::string fixedDecimalText(double value, int decimals) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return length < 0 ? std::string() : std::string(text, std::min<std::size_t>(sizeof text - 1,
                                                                                static_cast<std::size_t>(length)));
}

}  // namespace sonoscribe
