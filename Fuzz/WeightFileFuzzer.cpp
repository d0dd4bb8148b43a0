// libFuzzer target: weight files and metadata.json are read or refused, never out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/CoreML/Runtime/WeightFile.hpp"

using namespace sonoscribe::mil;

std::uint8_t gSink = 0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return 0;
    // The first 10 bytes choose a record: offset (8 bytes), element type, element count scale.
    std::uint64_t offset;
    std::memcpy(&offset, data, sizeof offset);
    const auto type = static_cast<DataType>(data[8] % (static_cast<int>(DataType::UInt64) + 1));
    const std::uint64_t count = data[9] * 7u;
    try {
        const auto file = WeightFile::fromMemory(data + 10, size - 10, "fuzz.bin");
        const WeightFile::Blob blob = file->blob(offset % (size + 64), type, count);
        // Touch every payload byte so that the sanitizer sees a read past the buffer.
        for (std::size_t i = 0; i < blob.sizeInBytes; ++i) {
            gSink = static_cast<std::uint8_t>(gSink + static_cast<const std::uint8_t*>(blob.data)[i]);
        }
    } catch (const RuntimeError&) {
    }
    try {
        ModelBundle::parseMetadata(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const RuntimeError&) {
    }
    return 0;
}
