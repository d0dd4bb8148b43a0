/*
 * Checks that a voice pack of 510 rows × 256 fp32 values loads at exactly 522240 bytes and refuses
 * the other sizes tried. It also checks that slice picks one row by phoneme length and splits it
 * into its first and second 128-value halves.
 */
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/KokoroFixtures.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

// Values are row × 256 + column.
std::vector<float> rowPart(std::size_t row, std::size_t firstColumn) {
    // Holds 128 consecutive values, half of one 256-value row, starting at firstColumn.
    std::vector<float> values(128);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(row * 256 + firstColumn + i);
    return values;
}

TEST(KokoroAneVoicePack, sliceTakesTheRowOfThePhonemeLength) {
    TemporaryDirectory folder;
    writeFile(folder.path() / "af_heart.bin", test::kokoroVoicePackFile());
    const KokoroAneVoicePack pack = KokoroAneVoicePack::load(folder.path() / "af_heart.bin");
    const struct {
        std::size_t length;
        std::size_t row;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {13, 12}, {509, 508}, {510, 509}, {5000, 509}};
    for (const auto& c : cases) {
        const KokoroAneVoicePack::Slice slice = pack.slice(c.length);
        EXPECT_EQ(slice.styleTimbre, rowPart(c.row, 0)) << c.length;
        EXPECT_EQ(slice.styleS, rowPart(c.row, 128)) << c.length;
    }
}

TEST(KokoroAneVoicePack, sizesOtherThan522240BytesAreRefused) {
    TemporaryDirectory folder;
    const auto location = folder.path() / "voices" / "zf_001.bin";
    // Rewrites the same file with the given bytes and returns the load error's message, or
    // "loaded" if none is thrown.
    const auto failure = [&](const std::string& bytes) -> std::string {
        writeFile(location, bytes);
        try {
            KokoroAneVoicePack::load(location);
        } catch (const KokoroAneError& error) {
            return error.what();
        }
        return "loaded";
    };
    EXPECT_EQ(failure(""), "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0");
    // Divisibility by 4 is checked before the element count, so 3 bytes report the remainder
    // rather than a count.
    EXPECT_EQ(failure("abc"), "KokoroAne voice pack is invalid: file size 3 is not a multiple of sizeof(Float)=4");
    EXPECT_EQ(failure(test::kokoroVoicePackFile() + "x"),
              "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4");
    // Four extra bytes are one whole extra float: 522244 / 4 = 130561.
    EXPECT_EQ(failure(test::kokoroVoicePackFile() + "abcd"),
              "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130561");
    EXPECT_EQ(failure(test::kokoroVoicePackFile().substr(4)),
              "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559");
    std::filesystem::remove(location);
    try {
        KokoroAneVoicePack::load(location);
        FAIL() << "loaded a missing file";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.what(), "KokoroAne voice pack not found at " + location.string() + ".");
    }
}

}  // namespace
}  // namespace sonoscribe
