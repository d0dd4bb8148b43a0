/*
 * Turns sample rates and AudioFormat values into text for log lines.
 */
#include "Platform/Audio/AudioFormat.hpp"

#include <charconv>

namespace sonoscribe {

std::string formatSampleRate(double rate) {
    char text[64];
    // Without a format argument, to_chars writes the shortest text that reads back as the same
    // double, so 48000 becomes "48000".
    const auto result = std::to_chars(text, text + sizeof text, rate);
    std::string formatted(text, result.ptr);
    // A point, an exponent, or the 'n' in "inf" or "nan" means the text is not a bare integer, so
    // ".0" is appended only to values such as "48000".
    if (formatted.find_first_of(".eEn") == std::string::npos) {
        formatted += ".0";
    }
    return formatted;
}

std::string AudioFormat::description() const {
    return formatSampleRate(sampleRate) + " Hz, " + std::to_string(channelCount) + " ch, " +
           (sampleFormat == SampleFormat::float32 ? "float32" : "int16") +
           (interleaved ? ", interleaved" : ", non-interleaved");
}

}  // namespace sonoscribe
