#pragma once

#include <string>
#include <string_view>

namespace tallowin {

bool isValidUtf8(std::string_view text);

// text without Unicode white space (line ends included) at either end. Ill-formed UTF-8 sequences become
// U+FFFD, so the result is always valid UTF-8.
std::string trimmedWhitespace(std::string_view text);

// Whether any character is a letter (Unicode Alphabetic) or a number (Nd, Nl, No).
bool holdsLetterOrDigit(std::string_view text);

}  // namespace tallowin
