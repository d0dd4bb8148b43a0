/*
 * Reads a NumPy .npy file into float32 values with its shape and stored dtype. parse checks the
 * magic bytes and the version, reads the little-endian header length, and pulls descr,
 * fortran_order and shape out of the ASCII header dict by substring search. It then rejects
 * Fortran order, requires the payload to be exactly count times element size, and widens float16
 * and int32 data to float32. Every failure throws MagpieError::invalidNpyFile with the file name
 * or the caller's label.
 */
#include "Sonoscribe/TTS/Magpie/Shared/NpyReader.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/LittleEndianReader.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

namespace {

using DType = NpyReader::DType;

// Counts and byte sizes are capped at the largest int64, so they stay representable as signed
// sizes.
constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::array<std::uint8_t, 6> kMagic{0x93, 'N', 'U', 'M', 'P', 'Y'};

struct Header {
    DType dtype;
    std::vector<std::int64_t> shape;
    bool fortranOrder;
};

class HeaderParser {
public:
    HeaderParser(std::string_view text, const std::string& label) : text_(text), label_(label) {}

    // Returns the text between the first two single quotes after the key; for example, "'descr':
    // '<f4'" gives "<f4".
    std::string extractString(std::string_view key) const {
        const std::string_view rest = afterKey(key);
        const std::size_t open = rest.find('\'');
        if (open == std::string_view::npos) fail("missing value for '" + std::string(key) + "'");
        const std::size_t close = rest.find('\'', open + 1);
        if (close == std::string_view::npos) fail("unterminated value for '" + std::string(key) + "'");
        return std::string(rest.substr(open + 1, close - open - 1));
    }

    // Searches everything after the key, and whichever word occurs earlier decides the result.
    bool extractBool(std::string_view key) const {
        const std::string_view rest = afterKey(key);
        const std::size_t trueAt = rest.find("True");
        const std::size_t falseAt = rest.find("False");
        if (trueAt == std::string_view::npos && falseAt == std::string_view::npos) {
            fail("missing bool value for '" + std::string(key) + "'");
        }
        return trueAt < falseAt;  // npos is the largest position, so a missing word always loses
    }

    // For example, "(3, 4,)" splits into "3", " 4" and "", and empty pieces are skipped, so the
    // shape is [3, 4]. An empty "()" yields no dimensions and fails.
    std::vector<std::int64_t> extractShape() const {
        const std::size_t at = text_.find("'shape'");
        if (at == std::string_view::npos) fail("missing 'shape' key");
        const std::string_view rest = text_.substr(at + 7);
        const std::size_t open = rest.find('(');
        if (open == std::string_view::npos) fail("missing '(' in shape");
        const std::size_t close = rest.find(')', open + 1);
        if (close == std::string_view::npos) fail("missing ')' in shape");
        const std::string_view inner = rest.substr(open + 1, close - open - 1);
        std::vector<std::int64_t> shape;
        std::size_t start = 0;
        // Using <= lets the piece after the last comma be examined, with comma clamped to the end
        // of the text.
        while (start <= inner.size()) {
            const std::size_t comma = std::min(inner.find(',', start), inner.size());
            if (const std::optional<std::int64_t> dimension = parseDimension(inner.substr(start, comma - start))) {
                shape.push_back(*dimension);
            }
            start = comma + 1;
        }
        if (shape.empty()) fail("could not parse shape '" + std::string(inner) + "'");
        return shape;
    }

    [[noreturn]] void fail(const std::string& message) const { throw MagpieError::invalidNpyFile(label_, message); }

private:
    // Matching the key with its quotes keeps, for example, "shape" inside other text from matching
    // 'shape'.
    std::string_view afterKey(std::string_view key) const {
        const std::string quoted = std::string("'").append(key).append("'");
        const std::size_t at = text_.find(quoted);
        if (at == std::string_view::npos) fail("missing header key '" + std::string(key) + "'");
        return text_.substr(at + quoted.size());
    }

    // A decimal integer with an optional sign, trimmed of spaces and tabs; none for anything else.
    static std::optional<std::int64_t> parseDimension(std::string_view piece) {
        const std::size_t first = piece.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::nullopt;
        piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
        // from_chars takes a leading minus but not a plus, so a plus is stripped here and "+-3" is
        // refused. A negative dimension such as "-3" parses and is rejected later in parse.
        if (piece.front() == '+') {
            piece.remove_prefix(1);
            if (piece.empty() || piece.front() == '-') return std::nullopt;
        }
        std::int64_t value = 0;
        // Trailing characters make the piece unparseable; for example, "3L" gives none.
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        return value;
    }

    std::string_view text_;
    const std::string& label_;
};

// Accepts little-endian '<', not-applicable '|' or native '=' byte order, with only the f2, f4 and
// i4 types; any other descr, including big-endian '>', is unsupported.
std::optional<DType> dtypeOf(std::string_view descr) {
    if (descr.size() != 3 || (descr[0] != '<' && descr[0] != '|' && descr[0] != '=')) return std::nullopt;
    const std::string_view type = descr.substr(1);
    if (type == "f2") return DType::float16;
    if (type == "f4") return DType::float32;
    if (type == "i4") return DType::int32;
    return std::nullopt;
}

Header parseHeader(std::string_view text, const std::string& label) {
    const HeaderParser parser(text, label);
    const std::string descr = parser.extractString("descr");
    const bool fortranOrder = parser.extractBool("fortran_order");
    std::vector<std::int64_t> shape = parser.extractShape();
    const std::optional<DType> dtype = dtypeOf(descr);
    if (!dtype) parser.fail("unsupported dtype '" + descr + "'");
    return {*dtype, std::move(shape), fortranOrder};
}

// float32 data is read straight through. The other two types fill a count-sized vector element by
// element, with int32 words reinterpreted as signed before conversion.
std::vector<float> convertToFloat32(std::string_view payload, std::size_t count, DType dtype) {
    LittleEndianReader reader(payload);
    std::vector<float> values(dtype == DType::float32 ? 0 : count);
    switch (dtype) {
        case DType::float32:
            return reader.f32s(count);
        case DType::int32:
            for (float& value : values) value = static_cast<float>(static_cast<std::int32_t>(reader.u32()));
            break;
        case DType::float16:
            for (float& value : values) value = halfToFloat(reader.u16());
            break;
    }
    return values;
}

}  // namespace

// The comparison is exact, so both the rank and every dimension must match.
void NpyReader::Array::assertShape(const std::vector<std::int64_t>& expected, const std::string& label) const {
    if (shape != expected) {
        throw MagpieError::invalidNpyFile(
            label, "expected shape " + describeShape(expected) + ", got " + describeShape(shape));
    }
}

NpyReader::Array NpyReader::read(const std::filesystem::path& file) {
    return parse(readFileContents(file), file.filename().string());
}

NpyReader::Array NpyReader::parse(std::string_view data, const std::string& sourceLabel) {
    const auto fail = [&](const std::string& message) { return MagpieError::invalidNpyFile(sourceLabel, message); };
    // Ten bytes is the shortest version-1 preamble: 6 magic bytes, 2 version bytes and a 2-byte
    // header length.
    if (data.size() < 10) throw fail("file too small");
    for (std::size_t i = 0; i < kMagic.size(); ++i) {
        if (static_cast<std::uint8_t>(data[i]) != kMagic[i]) throw fail("bad magic byte " + std::to_string(i));
    }
    LittleEndianReader reader(data.substr(6));
    const unsigned major = reader.u8();
    const unsigned minor = reader.u8();
    std::uint64_t headerLength = 0;
    std::uint64_t headerStart = 0;
    // Version 1 stores a 2-byte header length and versions 2 and 3 a 4-byte one, so the header
    // starts at byte 10 or 12.
    if (major == 1) {
        headerLength = reader.u16();
        headerStart = 10;
    } else if (major == 2 || major == 3) {
        if (data.size() < 12) throw fail("truncated v2 header");
        headerLength = reader.u32();
        headerStart = 12;
    } else {
        throw fail("unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor));
    }
    const std::uint64_t headerEnd = headerStart + headerLength;
    if (data.size() < headerEnd) throw fail("header out of range");
    const std::string_view text = data.substr(headerStart, headerLength);
    // The header must be pure ASCII.
    for (const char byte : text) {
        if (static_cast<unsigned char>(byte) > 0x7F) throw fail("non-ASCII header");
    }

    Header header = parseHeader(text, sourceLabel);
    if (header.fortranOrder) throw fail("Fortran-order arrays are not supported");

    // Refused before the size check: a negative dimension or a count past 64 bits would wrap the arithmetic.
    std::uint64_t count = 1;
    for (const std::int64_t dimension : header.shape) {
        if (dimension < 0) throw fail("negative dimension " + std::to_string(dimension) + " in shape");
        // For example, a shape of (2^32, 2^32) overflows here before any size arithmetic can wrap.
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dimension), &count) ||
            count > kMaxCount) {
            throw fail("element count of shape " + describeShape(header.shape) + " overflows 64 bits");
        }
    }
    std::uint64_t byteCount = 0;
    if (__builtin_mul_overflow(count, bytesPerElement(header.dtype), &byteCount) ||
        byteCount > kMaxCount) {
        throw fail("byte count of shape " + describeShape(header.shape) + " overflows 64 bits");
    }
    // The payload must match exactly, so both trailing bytes and a short payload are refused.
    const std::uint64_t payloadBytes = data.size() - headerEnd;
    if (payloadBytes != byteCount) {
        throw fail("payload size mismatch (expected " + std::to_string(byteCount) + ", file has " +
                   std::to_string(payloadBytes) + ")");
    }
    Array array;
    array.data = convertToFloat32(data.substr(headerEnd), static_cast<std::size_t>(count), header.dtype);
    array.shape = std::move(header.shape);
    array.dtype = header.dtype;
    return array;
}

}  // namespace sonoscribe
