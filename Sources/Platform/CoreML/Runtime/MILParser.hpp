#pragma once

#include <string_view>

#include "Platform/CoreML/Runtime/MILProgram.hpp"

namespace sonoscribe::mil {

// Parses the MIL text of a compiled ML Program (model.mil) in either printed dialect: program(1.0)
// with tensor<T, []>(...) scalars and program(1.3) with bare T(...) scalars; both spellings are
// accepted anywhere. Throws RuntimeError whose message starts with "line L, column C: ".
Program parseProgram(std::string_view text);

}  // namespace sonoscribe::mil
