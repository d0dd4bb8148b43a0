// libFuzzer target: MIL program text must parse or fail with RuntimeError, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/CoreML/Runtime/MILParser.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        sonoscribe::mil::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const sonoscribe::mil::RuntimeError&) {
    }
    return 0;
}
