#pragma once

#include <string_view>

namespace tallowin {

// A broken programming contract: logs the reason and aborts. Never used for outside input.
[[noreturn]] void preconditionFailure(std::string_view what);

inline void precondition(bool holds, std::string_view what) {
    if (!holds) {
        preconditionFailure(what);
    }
}

}  // namespace tallowin
