/*
 * Checks how a vocab JSON object becomes a character-to-id map and how encode turns phoneme text
 * into ids. Loading keeps only single-character keys with integer values inside the signed 32-bit
 * range; a character may span several scalars. encode wraps the known ids in a leading and a
 * trailing 0, drops characters the map lacks, and refuses more than 510 characters.
 */
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using Ids = std::vector<std::int32_t>;

// Concatenates count copies of text; a count of 0 gives an empty string.
std::string repeated(const std::string& text, std::size_t count) {
    std::string result;
    for (std::size_t i = 0; i < count; ++i) result += text;
    return result;
}

TEST(KokoroAneVocab, loadKeepsOneCharacterKeysWithIntegerIdsWithin32Bits) {
    TemporaryDirectory folder;
    writeFile(folder.path() / "vocab.json",
              R"({"a": 5, "ab": 7, "b": "x", "c": 9, "": 1, "d": 2.5, "e": null, "f": [1], "g": 2147483648,
                  "h": -2147483649, "i": 4294967301, "ʧ": 2147483647, "\u00e9": 11, "ə\u0303": 12})");
    const KokoroAneVocab vocab = KokoroAneVocab::load(folder.path() / "vocab.json");
    // Dropped at load: the two-character key, the string, empty-key, fractional, null and array
    // values, and 2147483648, -2147483649 and 4294967301, which lie outside the 32-bit range;
    // 2147483647 is kept as the exact maximum.
    EXPECT_EQ(vocab.map(), (KokoroAneVocab::Map{{"a", 5}, {"c", 9}, {"ʧ", 2147483647}, {"é", 11}, {"ə̃", 12}}));
    // b was discarded at load and z was never present, so only a's 5 sits between the two zeros.
    EXPECT_EQ(vocab.encode("abz"), (Ids{0, 5, 0}));
    EXPECT_EQ(vocab.encode(""), (Ids{0, 0}));
    // A decomposed é is the same character; "ə̃" is one character of two scalars.
    EXPECT_EQ(vocab.encode("e\u0301ə̃ c"), (Ids{0, 11, 12, 9, 0}));
}

TEST(KokoroAneVocab, loadFailures) {
    TemporaryDirectory folder;
    const auto location = folder.path() / "vocab.json";
    try {
        KokoroAneVocab::load(location);
        FAIL() << "loaded a missing file";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.what(), "KokoroAne vocab.json not found at " + location.string() + ".");
    }
    writeFile(location, "[1, 2]");
    try {
        KokoroAneVocab::load(location);
        FAIL() << "loaded an array";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.what(), "KokoroAne vocab.json at " + location.string() +
                                    " is malformed: expected top-level JSON object");
    }
    writeFile(location, "{\"a\": ");
    // A truncated object escapes as the JSON library's parse_error, not as a KokoroAneError.
    EXPECT_THROW(KokoroAneVocab::load(location), nlohmann::json::parse_error);
}

TEST(KokoroAneVocab, encodeCountsEveryCharacterUpTo510) {
    const KokoroAneVocab vocab({{"a", 3}});
    const Ids ids = vocab.encode(repeated("a", 510));
    // 510 characters give 512 ids: the two zero pads around 510 copies of 3.
    ASSERT_EQ(ids.size(), 512u);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(ids.back(), 0);
    // Unknown characters count towards the limit although they give no id.
    try {
        vocab.encode(repeated("a", 500) + repeated("z", 11));
        FAIL() << "encoded 511 characters";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
        EXPECT_STREQ(error.what(), "KokoroAne phoneme sequence has 511 characters (max 510).");
    }
}

}  // namespace
}  // namespace sonoscribe
