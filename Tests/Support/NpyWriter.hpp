#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe::test {

// NumPy ".npy" files for tests, written the way numpy.save writes them.
struct NpyWriter {
    // A version-1 file: the header dictionary padded with spaces and a newline so the payload starts on a
    // 64-byte boundary, then the values stored as `descr` ("<f4", "<f2" or "<i4", little-endian).
    static std::string file(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                            std::string_view descr = "<f4");
    // Any header text (unpadded) and payload bytes, for malformed files: magic, the version bytes, the header
    // length (2 bytes for version 1, else 4) and the text.
    static std::string raw(std::string_view header, std::string_view payload, std::uint8_t major = 1,
                           std::uint8_t minor = 0);
    // The header dictionary as numpy.save spells it: {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }.
    static std::string dictionary(const std::vector<std::int64_t>& shape, std::string_view descr = "<f4");

    // file(), written to `path` (parent folders created).
    static void write(const std::filesystem::path& path, const std::vector<std::int64_t>& shape,
                      const std::vector<float>& values, std::string_view descr = "<f4");
};

}  // namespace sonoscribe::test
