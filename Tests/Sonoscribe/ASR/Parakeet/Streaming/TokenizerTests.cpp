/*
 * Tests the JSON vocabulary tokenizer: which keys it keeps as ids, how it decodes id lists into
 * text and which files it refuses. A key becomes an id only when it parses as a whole signed
 * decimal within int64, while vocab() still holds every entry. Decoding joins the known pieces,
 * turns the U+2581 word marker into a space and skips unknown ids. It trims outer spaces, tabs and
 * ideographic spaces, but not line breaks.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;

namespace {

// Always writes tokenizer.json, so each call in a test overwrites the file written before.
std::filesystem::path writeFile(const tallowin::test::TemporaryDirectory& directory, const std::string& content) {
    const auto path = directory.path() / "tokenizer.json";
    std::ofstream(path) << content;
    return path;
}

}  // namespace

TEST(Tokenizer, DecodesPiecesWithWordStartsAndTrimsBlanks) {
    tallowin::test::TemporaryDirectory directory;
    const Tokenizer tokenizer(writeFile(directory, R"({"1": "\u2581Hello", "2": "\u2581world", "3": "!",
        "4": "\u2581\u2581", "5": "\t\u3000", "6": "a\n"})"));
    const auto decode = [&](std::vector<std::int64_t> ids) { return tokenizer.decode(ids); };
    EXPECT_EQ(decode({}), "");
    EXPECT_EQ(decode({1, 2, 3}), "Hello world!");
    EXPECT_EQ(decode({1, 99, 3}), "Hello!");  // unknown ids are skipped
    EXPECT_EQ(decode({1, 4, 2}), "Hello   world");  // inner runs of spaces stay
    EXPECT_EQ(decode({5, 1, 5}), "Hello");          // tabs and ideographic spaces trimmed
    EXPECT_EQ(decode({6}), "a\n");                  // line breaks are not trimmed
    // piece returns the stored text unchanged, with the marker's UTF-8 bytes included.
    EXPECT_EQ(tokenizer.piece(1), "\xE2\x96\x81Hello");
    EXPECT_EQ(tokenizer.rawToken(7), std::nullopt);
}

TEST(Tokenizer, KeepsOnlyDecimalNamesAsIds) {
    tallowin::test::TemporaryDirectory directory;
    const Tokenizer tokenizer(writeFile(directory, R"({"007": "a", "-3": "b", "+4": "c", " 5": "d", "0x6": "e",
        "1e2": "f", "-": "g", "": "h", "99999999999999999999": "i", "-9223372036854775808": "j"})"));
    // Every key stays in vocab(), but only four get an id: "007", "-3", "+4" and the minimum
    // int64. " 5", "0x6", "1e2", "-", the empty key and the 20-digit key get none.
    EXPECT_EQ(tokenizer.vocab().size(), 10u);
    EXPECT_EQ(tokenizer.idToToken().size(), 4u);
    EXPECT_EQ(tokenizer.piece(7), "a");
    EXPECT_EQ(tokenizer.piece(-3), "b");
    EXPECT_EQ(tokenizer.piece(4), "c");
    EXPECT_EQ(tokenizer.piece(INT64_MIN), "j");
    // The int64 bounds are exact: the maximum parses and one past it does not.
    EXPECT_EQ(Tokenizer::parseTokenId("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(Tokenizer::parseTokenId("9223372036854775808"), std::nullopt);
}

TEST(Tokenizer, RefusesUnreadableAndMalformedFiles) {
    tallowin::test::TemporaryDirectory directory;
    EXPECT_THROW(Tokenizer(directory.path() / "missing.json"), std::filesystem::filesystem_error);
    EXPECT_THROW(Tokenizer(writeFile(directory, "{not json")), nlohmann::json::parse_error);
    // Found by fuzzing: a number no double holds is refused like text that is not JSON.
    EXPECT_THROW(Tokenizer(writeFile(directory, "8e498e49l\xbcl\xbc")), nlohmann::json::out_of_range);
    EXPECT_THROW(Tokenizer(writeFile(directory, R"({"1": "a", "2": 1e999})")), nlohmann::json::out_of_range);
    // Valid JSON of the wrong shape, whether an array or a non-string value, throws ASRError
    // rather than a JSON exception.
    EXPECT_THROW(Tokenizer(writeFile(directory, R"(["a"])")), ASRError);
    EXPECT_THROW(Tokenizer(writeFile(directory, R"({"1": 5})")), ASRError);
}
