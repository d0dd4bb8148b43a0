/*
 * Logs the broken contract with a "fatal: " prefix, then aborts without unwinding.
 */
#include "EngineCore/Util/Precondition.hpp"

#include <cstdlib>
#include <string>

#include "EngineCore/Util/Log.hpp"

namespace tallowin {

void preconditionFailure(std::string_view what) {
    log(std::string("fatal: ") + std::string(what));
    std::abort();
}

}  // namespace tallowin
