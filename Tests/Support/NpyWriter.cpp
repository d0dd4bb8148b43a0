/*
 * Builds NumPy .npy files in memory and on disk. dictionary() spells the header text, file() pads
 * that text and encodes the values, raw() adds the magic, version and length, and write() saves
 * file()'s bytes. Multi-byte numbers are stored little-endian on any host.
 */
#include "Support/NpyWriter.hpp"

#include <bit>
#include <stdexcept>

#include "Platform/CoreML/Float16.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace {

// Emits the low `width` bytes of `value`, least significant first; width 2 keeps only the low 16
// bits.
void appendLittleEndian(std::string& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string NpyWriter::dictionary(const std::vector<std::int64_t>& shape, std::string_view descr) {
    std::string text = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    // Python writes a one-element tuple with a trailing comma, so shape {5} gives "(5,)"; an empty
    // shape gives "()".
    if (shape.size() == 1) text += ",";
    return text + "), }";
}

std::string NpyWriter::raw(std::string_view header, std::string_view payload, std::uint8_t major,
                           std::uint8_t minor) {
    std::string bytes = "\x93NUMPY";
    bytes.push_back(static_cast<char>(major));
    bytes.push_back(static_cast<char>(minor));
    appendLittleEndian(bytes, static_cast<std::uint32_t>(header.size()), major == 1 ? 2 : 4);
    bytes += header;
    bytes += payload;
    return bytes;
}

std::string NpyWriter::file(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                            std::string_view descr) {
    std::string header = dictionary(shape, descr);
    // Ten bytes come before the header (6 magic, 2 version, 2 length) and one after it (the
    // newline). For example, a 70-character dictionary gives 81, so 47 spaces bring the total to
    // 128.
    const std::size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string payload;
    for (const float value : values) {
        if (descr == "<f4") {
            appendLittleEndian(payload, std::bit_cast<std::uint32_t>(value), 4);
        } else if (descr == "<f2") {
            appendLittleEndian(payload, floatToHalf(value), 2);
        } else if (descr == "<i4") {
            // The float is truncated toward zero before its two's-complement bits are stored, so
            // -1.7 is written as -1, i.e. 0xFFFFFFFF.
            appendLittleEndian(payload, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4);
        } else {
            throw std::invalid_argument("NpyWriter: no writer for descr " + std::string(descr));
        }
    }
    return raw(header, payload);
}

void NpyWriter::write(const std::filesystem::path& path, const std::vector<std::int64_t>& shape,
                      const std::vector<float>& values, std::string_view descr) {
    tallowin::test::writeFile(path, file(shape, values, descr));
}

}  // namespace sonoscribe::test
