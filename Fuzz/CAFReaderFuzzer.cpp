// libFuzzer target: a Core Audio Format file of packets is read or refused, never out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "FuzzInput.hpp"
#include "Platform/Audio/CAFFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::writeScratchFile("input.caf", fuzz::text(data, size));
    try {
        const sonoscribe::CAFReader reader(path);
        std::size_t bytes = reader.magicCookie().size();
        for (const auto& packet : reader.packets()) bytes += packet.size();
        if (bytes > size) std::abort();  // every byte read came from the file
    } catch (const std::runtime_error&) {
    }
    return 0;
}
