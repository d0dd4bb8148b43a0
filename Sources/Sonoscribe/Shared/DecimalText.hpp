#pragma once

#include <algorithm>
#include <charconv>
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

// The value with a fixed number of decimals, as printf's "%.Nf" writes it ("1.04", "0.5"), but always with a
// full stop: to_chars ignores the locale a host process may have set.
inline std::string fixedDecimalText(double value, int decimals) {
    char text[512];  // the largest double has 309 integral digits
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, std::clamp(decimals, 0, 100));
    return ec == std::errc() ? std::string(text, end) : std::string();
}

}  // namespace sonoscribe
