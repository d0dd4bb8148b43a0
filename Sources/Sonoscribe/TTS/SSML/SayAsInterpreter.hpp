#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// Rewrites the content of one SSML say-as tag as the English words to speak: cardinals and ordinals, digit strings
// and telephone numbers digit by digit, dates, clock times and minute-second durations, fractions, and text spelled
// letter by letter. Content a rule cannot read comes back unchanged (trimmed of blanks and tabs), so no text is
// lost. Pure; safe from any thread.
struct SayAsInterpreter {
    // `interpretAs`: "characters" or "spell-out", "cardinal" or "number", "ordinal", "digits", "date" (with
    // `format`, "mdy" by default), "time", "telephone" or "fraction", in any letter case and with blanks or tabs
    // around it; anything else returns `content` exactly as given.
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 const std::optional<std::string>& format);
};

}  // namespace sonoscribe
