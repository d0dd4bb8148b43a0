/*
 * Answers the language membership tests by a linear search of the fixed arrays; a code must equal
 * a listed one exactly, so "EN" or "en-US" is not available.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

namespace sonoscribe {

bool Supertonic3Constants::isAvailableLanguage(std::string_view code) noexcept {
    return std::find(availableLanguages.begin(), availableLanguages.end(), code) != availableLanguages.end();
}

bool Supertonic3Constants::isCJKLanguage(std::string_view code) noexcept {
    return std::find(cjkLanguages.begin(), cjkLanguages.end(), code) != cjkLanguages.end();
}

}  // namespace sonoscribe
