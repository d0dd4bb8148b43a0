// libFuzzer target: an audio file of any format libsndfile knows is decoded or refused, never out of bounds.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.hpp"
#include "Platform/Audio/AudioFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::writeScratchFile("input.audio", fuzz::text(data, size));
    try {
        sonoscribe::AudioFile file(path);
        sonoscribe::PCMBuffer buffer(file.processingFormat(), 4096);
        // A header may claim any length; what is read is bounded by the file itself.
        for (int chunk = 0; chunk < 256 && file.read(buffer, 4096) > 0; ++chunk) {
        }
    } catch (const sonoscribe::AudioFileError&) {
    }
    return 0;
}
