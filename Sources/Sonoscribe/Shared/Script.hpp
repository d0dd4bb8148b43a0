#pragma once

#include <string>
#include <string_view>

namespace sonoscribe {

// The writing systems a language hint can ask recognised text to be in.
enum class Script { latin, cyrillic, greek };

// Whether every Unicode scalar of a UTF-8 text lies in the script's accepted ranges. Empty text belongs to
// every script; malformed UTF-8 belongs to none.
bool belongsToScript(std::string_view utf8, Script script);

// A vocabulary piece without its word-boundary marks (U+2581), as the script tests see it.
std::string withoutWordBoundaries(std::string_view piece);

}  // namespace sonoscribe
