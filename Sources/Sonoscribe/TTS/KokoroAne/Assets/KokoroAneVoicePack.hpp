#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace sonoscribe {

// One Kokoro voice: 510 style rows of 256 float32 values. Columns 0 to 127 of a row are the timbre style of the
// Noise and Vocoder stages, columns 128 to 255 the style of the PostAlbert and Prosody stages. Row r serves phoneme
// strings of r + 1 characters. Immutable once built.
class KokoroAneVoicePack {
public:
    static constexpr std::size_t elementCount = 130560;  // 510 × 256
    static constexpr std::size_t styleLength = 128;

    struct Slice {
        std::vector<float> styleS;       // "style_s"
        std::vector<float> styleTimbre;  // "style_timbre"
    };

    // Throws KokoroAneError::invalidVoicePack unless there are exactly 130560 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // Reads a headerless "<voice>.bin" of little-endian float32 values. Throws KokoroAneError::voicePackMissing when
    // nothing is at the path, invalidVoicePack for a size that is not 522240 bytes; read errors as they come.
    static KokoroAneVoicePack load(const std::filesystem::path& location);

    // The two style vectors of the row for a phoneme string of `phonemeLength` characters: row 0 also serves the
    // empty string, the last row every string longer than 510.
    Slice slice(std::size_t phonemeLength) const;

    const std::vector<float>& storage() const noexcept { return storage_; }

private:
    std::vector<float> storage_;
};

}  // namespace sonoscribe
