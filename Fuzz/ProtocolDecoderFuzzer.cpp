// libFuzzer target: host and engine protocol lines are decoded or refused with a short error, and whatever
// decodes encodes again and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "EngineCore/IPC/Wire.hpp"
#include "FuzzInput.hpp"

using tallowin::Wire;

namespace {

// A quoted token is cut to 200 bytes; an error text much longer than that quotes its input whole.
void checkShort(const std::exception& error) {
    if (std::string_view(error.what()).size() > 1024) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = fuzz::text(data, size);
    try {
        const tallowin::CoreMessage message = Wire::decodeCore(line);
        if (Wire::decodeCore(Wire::encode(message)) != message) std::abort();
    } catch (const tallowin::WireError& error) {
        checkShort(error);
    }
    try {
        const tallowin::EngineMessage message = Wire::decodeEngine(line);
        if (Wire::decodeEngine(Wire::encode(message)) != message) std::abort();
    } catch (const tallowin::WireError& error) {
        checkShort(error);
    }
    return 0;
}
