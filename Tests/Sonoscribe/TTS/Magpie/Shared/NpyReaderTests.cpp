/*
 * Tests NpyReader's parsing of .npy bytes into a shape and float data, using NpyWriter to build
 * well-formed files or raw header/payload pairs with chosen version bytes. FormatFaultMessages
 * maps each malformed input to the exact detail of an invalidNpyFile error tagged with the given
 * name. The other tests cover accepted header variants, the version 1 versus 2/3 length fields,
 * float16 and int32 conversion to float, shape assertion, and reading from disk.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Shared/NpyReader.hpp"
#include "Support/NpyWriter.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::NpyWriter;

namespace {

// Returns the error detail after checking its kind and name, or "parsed" when nothing throws, so a
// missing failure shows as a mismatch.
std::string parseFailure(const std::string& bytes) {
    try {
        NpyReader::parse(bytes, "t.npy");
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.kind(), MagpieError::Kind::invalidNpyFile);
        EXPECT_EQ(error.text(), "t.npy");
        return error.detail();
    }
    return "parsed";
}

// A zeroed little-endian float32 payload of count elements, 4 bytes each.
std::string floats(std::size_t count) { return std::string(count * 4, '\0'); }

// Builds a header in the single-quoted Python-dict form the reader accepts.
std::string header(const std::string& shape, const std::string& descr = "<f4", const std::string& fortran = "False") {
    return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

}  // namespace

TEST(MagpieNpyReader, FormatFaultMessages) {
    // Corrupts byte 5, inside the magic prefix, to hit the per-byte magic check.
    std::string badMagic = NpyWriter::file({1}, {1});
    badMagic[5] = 'X';
    // A valid version-1 file of three floats (12 payload bytes), reused for the magic and
    // payload-size cases.
    const std::string v1 = NpyWriter::raw(header("(3,)"), floats(3));
    // Traces: 9 bytes is too small; version 3 cut to 11 bytes lacks the 4-byte length at offset 8;
    // double-quoted keys are not found because keys are matched in single quotes; shape (3,)
    // declares 12 payload bytes, so 13 or 11 bytes mismatch; 4294967296 squared is 2^64 elements,
    // and 2^62 elements of 4 bytes is 2^64 bytes, both beyond 64 bits.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {std::string(9, '\x93'), "file too small"},
        {NpyWriter::raw("", ""), "missing header key 'descr'"},
        {"x" + v1.substr(1), "bad magic byte 0"},
        {badMagic, "bad magic byte 5"},
        {NpyWriter::raw(header("(3,)"), floats(3), 4, 0), "unsupported NPY version 4.0"},
        {NpyWriter::raw("", "", 3).substr(0, 11), "truncated v2 header"},
        {NpyWriter::raw("{'descr'", "").substr(0, 12), "header out of range"},
        {NpyWriter::raw("{'descr': '\xc3\xa9'", ""), "non-ASCII header"},
        {NpyWriter::raw(R"({"descr": "<f4", "fortran_order": False, "shape": (3,)})", floats(3)),
         "missing header key 'descr'"},
        {NpyWriter::raw("{'descr': }", ""), "missing value for 'descr'"},
        {NpyWriter::raw("{'descr': '<f4", ""), "unterminated value for 'descr'"},
        {NpyWriter::raw("{'descr': '<f4', 'shape': (3,)}", floats(3)), "missing header key 'fortran_order'"},
        {NpyWriter::raw("{'descr': '<f4', 'fortran_order': 0, 'shape': (3,)}", floats(3)),
         "missing bool value for 'fortran_order'"},
        {NpyWriter::raw("{'descr': '<f8', 'fortran_order': False}", ""), "missing 'shape' key"},
        {NpyWriter::raw(header("3,"), ""), "missing '(' in shape"},
        {NpyWriter::raw("{'descr': '<f4', 'fortran_order': False, 'shape': (3,", ""), "missing ')' in shape"},
        {NpyWriter::raw(header("()"), ""), "could not parse shape ''"},
        {NpyWriter::raw(header("(x, +-2)"), ""), "could not parse shape 'x, +-2'"},
        {NpyWriter::raw(header("(3,)", ">f4"), floats(3)), "unsupported dtype '>f4'"},
        {NpyWriter::raw(header("(3,)", "<f8"), floats(6)), "unsupported dtype '<f8'"},
        {NpyWriter::raw(header("(3,)", "<f4", "True"), floats(3)), "Fortran-order arrays are not supported"},
        {v1 + "\x01", "payload size mismatch (expected 12, file has 13)"},
        {v1.substr(0, v1.size() - 1), "payload size mismatch (expected 12, file has 11)"},
        {NpyWriter::raw(header("(2, -3)"), ""), "negative dimension -3 in shape"},
        {NpyWriter::raw(header("(4294967296, 4294967296)"), ""),
         "element count of shape [4294967296, 4294967296] overflows 64 bits"},
        {NpyWriter::raw(header("(4611686018427387904,)"), ""),
         "byte count of shape [4611686018427387904] overflows 64 bits"},
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(parseFailure(bytes), message) << message;
}

TEST(MagpieNpyReader, HeaderFormsAndLengths) {
    // Keys in any order, byte-order marks '|' and '=', a True that comes after False, unparsable pieces skipped.
    const std::string file = NpyWriter::file({3}, {1, 2, 3});
    // The last 12 bytes are the three float32 values, reused as the payload under hand-written
    // headers.
    const std::string payload = file.substr(file.size() - 12);
    for (const std::string& text :
         {std::string("{'shape': (3,), 'fortran_order': False, 'descr': '|f4', 'x': True}"),
          std::string("{'descr': '=f4', 'fortran_order': False, 'shape': ( +3 , x, ), }")}) {
        const NpyReader::Array array = NpyReader::parse(NpyWriter::raw(text, payload), "t.npy");
        EXPECT_EQ(array.shape, (std::vector<std::int64_t>{3})) << text;
        EXPECT_EQ(array.data, (std::vector<float>{1, 2, 3})) << text;
    }
    // Version 1 reads a 16-bit length (0x76 0x00: 118 bytes), versions 2 and 3 a 32-bit one (2^16 bytes).
    const std::string short118 = header("(3,)") + std::string(118 - header("(3,)").size(), ' ');
    ASSERT_EQ(NpyWriter::raw(short118, payload).substr(8, 2), std::string("\x76\x00", 2));
    EXPECT_EQ(NpyReader::parse(NpyWriter::raw(short118, payload), "t.npy").count(), 3u);
    const std::string long65536 = header("(3,)") + std::string(65536 - header("(3,)").size(), ' ');
    for (const std::uint8_t major : {2, 3}) {
        const std::string bytes = NpyWriter::raw(long65536, payload, major);
        ASSERT_EQ(bytes.substr(8, 4), std::string("\x00\x00\x01\x00", 4));
        EXPECT_EQ(NpyReader::parse(bytes, "t.npy").data, (std::vector<float>{1, 2, 3}));
    }
    // A zero dimension gives an empty payload and empty data but keeps the shape.
    const NpyReader::Array empty = NpyReader::parse(NpyWriter::raw(header("(0, 4)"), ""), "t.npy");
    EXPECT_EQ(empty.shape, (std::vector<std::int64_t>{0, 4}));
    EXPECT_TRUE(empty.data.empty());
}

TEST(MagpieNpyReader, ConvertsElementTypes) {
    std::string halves;
    // Each 16-bit pattern is written low byte first: 1.0, the smallest subnormal, a larger
    // subnormal, +inf, -inf, -0 and a NaN.
    for (const std::uint16_t bits : {0x3C00, 0x0001, 0x0200, 0x7C00, 0xFC00, 0x8000, 0x7E01}) {
        halves.push_back(static_cast<char>(bits & 0xFF));
        halves.push_back(static_cast<char>(bits >> 8));
    }
    const NpyReader::Array half = NpyReader::parse(NpyWriter::raw(header("(7,)", "<f2"), halves), "h.npy");
    EXPECT_EQ(half.dtype, NpyReader::DType::float16);
    EXPECT_EQ(half.data[0], 1.0f);
    EXPECT_EQ(half.data[1], std::ldexp(1.0f, -24));
    EXPECT_EQ(half.data[2], std::ldexp(1.0f, -15));
    EXPECT_EQ(half.data[3], std::numeric_limits<float>::infinity());
    EXPECT_EQ(half.data[4], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(half.data[5] == 0.0f && std::signbit(half.data[5]));
    // 0x7E01 keeps its 10-bit mantissa 0x201, shifted left 13 into the 23-bit float field:
    // 0x7F800000 | 0x402000 = 0x7FC02000.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(half.data[6]), 0x7FC02000u);  // NaN payload moved to the top

    // Keeps the leading 128 bytes as the int32 header and swaps in raw little-endian words
    // 0x01000001 (16777217) and -5; 16777217 has no float32 form and becomes 16777216.
    const NpyReader::Array ints =
        NpyReader::parse(NpyWriter::file({2}, {16777217.0f, -5.0f}, "<i4").substr(0, 128) +
                             std::string("\x01\x00\x00\x01\xfb\xff\xff\xff", 8),
                         "i.npy");
    EXPECT_EQ(ints.dtype, NpyReader::DType::int32);
    EXPECT_EQ(ints.data, (std::vector<float>{16777216.0f, -5.0f}));

    const NpyReader::Array matrix = NpyReader::parse(NpyWriter::file({2, 3}, {1, 2, 3, 4, 5, 6}), "m.npy");
    EXPECT_EQ(matrix.dtype, NpyReader::DType::float32);
    EXPECT_EQ(matrix.data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(MagpieNpyReader, ShapeCheckAndFileRead) {
    // 2×768 floats are checked against a matching shape, a transposed shape and an extra-rank
    // shape; the message lists the expected shape before the actual one.
    const NpyReader::Array array = NpyReader::parse(NpyWriter::file({2, 768}, std::vector<float>(1536)), "a.npy");
    EXPECT_NO_THROW(array.assertShape({2, 768}, "a.npy"));
    try {
        array.assertShape({768, 2}, "speaker_0.npy");
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Invalid .npy file at speaker_0.npy: expected shape [768, 2], got [2, 768]");
    }
    EXPECT_THROW(array.assertShape({2, 768, 1}, "a.npy"), MagpieError);

    const tallowin::test::TemporaryDirectory folder;
    // A float16 file on disk reads back as the same floats.
    NpyWriter::write(folder.path() / "x.npy", {3}, {1.0f, 2.0f, 3.0f}, "<f2");
    EXPECT_EQ(NpyReader::read(folder.path() / "x.npy").data, (std::vector<float>{1, 2, 3}));
    // Five bytes is too short to parse, and the error names only the file name, not the full path.
    tallowin::test::writeFile(folder.path() / "bad.npy", "short");
    try {
        NpyReader::read(folder.path() / "bad.npy");
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.text(), "bad.npy");
    }
    // A missing file surfaces as a filesystem error rather than as a MagpieError.
    EXPECT_THROW(NpyReader::read(folder.path() / "absent.npy"), std::filesystem::filesystem_error);
}
