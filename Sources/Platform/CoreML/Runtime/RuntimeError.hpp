#pragma once

#include <stdexcept>
#include <string>

namespace sonoscribe::mil {

// Any failure of the model runtime: a bundle that cannot be read or prepared, or a prediction whose
// inputs do not fit the program. The message names the bundle, operation or feature concerned.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace sonoscribe::mil
