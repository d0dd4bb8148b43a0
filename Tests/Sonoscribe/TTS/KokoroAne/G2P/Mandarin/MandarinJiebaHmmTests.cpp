/*
 * Checks the Jieba-style hidden Markov segmenter and its tables. segment picks word boundaries
 * from per-character emission scores, start scores and state transitions. fromData decodes three
 * little-endian float32 blobs, encoded writes them back, and load reads them from fixed file names
 * in a folder. The helpers below build those blobs byte by byte, so the tests set every value the
 * loader sees. Each score vector has four states; the last test shows that index 2 is the end
 * state.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using Words = std::vector<std::string>;
using Vector = MandarinJiebaHmmTables::Vector;

// Writes each float's IEEE bit pattern lowest byte first, four bytes per value; -0.5F, for
// example, becomes 00 00 00 BF.
std::string float32Bytes(std::initializer_list<float> values) {
    std::string bytes;
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift & 0xFF));
    }
    return bytes;
}

// Builds one 20-byte emission record: bit_cast passes the code point's integer bits through
// unchanged, so they land as a little-endian uint32, and the four float scores follow.
std::string emitRecord(std::uint32_t codePoint, std::initializer_list<float> values) {
    return float32Bytes({std::bit_cast<float>(codePoint)}) + float32Bytes(values);
}

TEST(KokoroMandarinJiebaHmm, segmentsByEmissionsStartAndTransitions) {
    // 你 begins a word, 好 ends one, 吗 stands alone.
    MandarinJiebaHmmTables tables;
    // Each character scores 0 in one state and -10 in the others, which pins 你 to begin, 好 to end
    // and 吗 to single.
    tables.emit = {{"你", Vector{0, -10, -10, -10}}, {"好", Vector{-10, -10, 0, -10}}, {"吗", Vector{-10, -10, -10, 0}}};
    const MandarinJiebaHmm hmm{tables};
    EXPECT_EQ(hmm.segment("你好吗"), (Words{"你好", "吗"}));
    EXPECT_TRUE(hmm.segment("").empty());
    // x followed by the combining acute accent is two code points, yet it comes back whole as one
    // word.
    EXPECT_EQ(hmm.segment("x\u0301"), Words{"x\u0301"});  // one character, without the model

    // Characters the table lacks score alike, so start and transitions decide, and ties keep the first choice:
    // two characters end a word on an end/single tie; for three, end after begin beats end after middle.
    const MandarinJiebaHmm unknown{MandarinJiebaHmmTables{}};
    EXPECT_EQ(unknown.segment("甲乙"), Words{"甲乙"});
    EXPECT_EQ(unknown.segment("甲乙丙"), (Words{"甲", "乙丙"}));
    // (Unknown emissions are so large that small start and transition differences vanish beside them.)
    MandarinJiebaHmmTables favourSingles;
    // Known characters with empty vectors let the start and transition scores alone steer the
    // path: every state but single starts at -5, and from single (row 3) only another single costs
    // nothing.
    favourSingles.emit = {{"甲", Vector{}}, {"乙", Vector{}}, {"丙", Vector{}}};
    favourSingles.start = {-5, -5, -5, 0};
    favourSingles.trans[3] = {-5, -5, -5, 0};
    EXPECT_EQ(MandarinJiebaHmm{favourSingles}.segment("甲乙丙"), (Words{"甲", "乙", "丙"}));
}

TEST(KokoroMandarinJiebaHmm, loadErrorsAndRoundTrip) {
    // Middle and end start at -3.14e38, close to the most negative float32, and the round trip
    // must reproduce that bit for bit.
    const std::string start = float32Bytes({-0.5F, -3.14e38F, -3.14e38F, -1.25F});
    std::string trans;
    // Sixteen transition values 0, -0.25, …, -3.75 in row-major order; entry [1][2] is index 1 × 4
    // + 2 = 6, giving -6 / 4 = -1.5.
    for (int i = 0; i < 16; ++i) trans += float32Bytes({static_cast<float>(-i) / 4});
    const std::string emit = emitRecord(0x597D, {-1, -2, -3, -4}) + emitRecord(0x4F60, {-5, -6, -7, -8}) +
                             emitRecord(0x597D, {-9, -10, -11, -12});

    const MandarinJiebaHmmTables tables = MandarinJiebaHmmTables::fromData(start, trans, emit);
    EXPECT_EQ(tables.start[3], -1.25);
    EXPECT_EQ(tables.trans[1][2], -1.5);  // row-major: from middle to end is the seventh value
    ASSERT_EQ(tables.emit.size(), 2u);
    EXPECT_EQ(tables.emit.at("好"), (Vector{-9, -10, -11, -12}));  // the later record wins
    // Re-encoding writes one record per character in ascending code point order, so the duplicate
    // 0x597D record is gone and 0x4F60 comes first.
    const MandarinJiebaHmmTables::Encoded encoded = tables.encoded();
    EXPECT_EQ(encoded.start, start);
    EXPECT_EQ(encoded.trans, trans);
    EXPECT_EQ(encoded.emit, emitRecord(0x4F60, {-5, -6, -7, -8}) + emitRecord(0x597D, {-9, -10, -11, -12}));
    // An empty emission blob is a valid table with no records.
    EXPECT_TRUE(MandarinJiebaHmmTables::fromData(start, trans, "").emit.empty());

    // Start must be exactly 16 bytes and trans exactly 64 (4 and 16 floats), emit a whole number
    // of 20-byte records, and each code point a Unicode scalar. The surrogate 0xD800 and 0x110000,
    // one past the last scalar, are both rejected, with the value printed in lowercase hex.
    const struct {
        std::string start, trans, emit;
        const char* text;
    } cases[] = {
        {start.substr(0, 12), "", "", "Jieba HMM table start has size 12 bytes, expected 16"},
        {start, trans.substr(0, 60), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
        {start, trans, emit + "x", "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, emitRecord(0xD800, {0, 0, 0, 0}), "Jieba HMM table emit codepoint U+d800 is truncated"},
        {start, trans, emit + emitRecord(0x110000, {0, 0, 0, 0}),
         "Jieba HMM table emit codepoint U+110000 is truncated"},
    };
    for (const auto& c : cases) {
        try {
            MandarinJiebaHmmTables::fromData(c.start, c.trans, c.emit);
            ADD_FAILURE() << "loaded: " << c.text;
        } catch (const MandarinJiebaHmmTables::LoadError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }

    // With only start and trans written, load fails on the missing emission file with a filesystem
    // error rather than a LoadError.
    const tallowin::test::TemporaryDirectory folder;
    tallowin::test::writeFile(folder.path() / "jieba_hmm_start.bin", encoded.start);
    tallowin::test::writeFile(folder.path() / "jieba_hmm_trans.bin", encoded.trans);
    EXPECT_THROW(MandarinJiebaHmmTables::load(folder.path()), std::filesystem::filesystem_error);
    tallowin::test::writeFile(folder.path() / "jieba_hmm_emit.bin", encoded.emit);
    const MandarinJiebaHmmTables loaded = MandarinJiebaHmmTables::load(folder.path());
    EXPECT_EQ(loaded.trans, tables.trans);
    EXPECT_EQ(loaded.emit, tables.emit);
}

// Raw value 2 is the end state; 4 and -1 name no state and give nullopt.
TEST(KokoroMandarinJiebaHmm, statesByRawValue) {
    EXPECT_EQ(jiebaHmmStateFromRawValue(2), JiebaHmmState::end);
    EXPECT_FALSE(jiebaHmmStateFromRawValue(4).has_value());
    EXPECT_FALSE(jiebaHmmStateFromRawValue(-1).has_value());
}

}  // namespace
}  // namespace sonoscribe
