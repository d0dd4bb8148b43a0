/*
 * Checks how the custom lexicon reads its text format: one word per line, followed by tokens that
 * are either digit-form pinyin or '@'-prefixed symbol strings. Parsing validates every token,
 * reports failures as input-processing errors naming the line or word, and reads CRLF like LF. The
 * raw-entry constructor applies the same token checks. longestMatch finds the longest entry
 * starting at a character index, merged lets the other lexicon override shared words, and load
 * adds a UTF-8 check on the file contents.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using Token = MandarinCustomLexicon::Token;
using Syllable = MandarinPinyinNormalizer::Syllable;

// Returns the failure text of a parse that throws, also requiring its kind to be
// inputProcessingFailed, or "parsed" when parsing succeeds.
std::string parseFailure(const std::string& text) {
    try {
        MandarinCustomLexicon::parse(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.text();
    }
    return "parsed";
}

TEST(KokoroMandarinLexicon, parsesWordsAndTokens) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse(
        "# Custom readings\n"
        "\n"
        "   # an indented comment\n"
        "重庆\tchong2   qing4\n"
        "  行长 @ㄏㄤ2 ZHANG3  \n"
        "符号 @“十月压万”,…1 fu2\n");
    // Comment and blank lines, including an indented comment, add no entries; tabs and runs of
    // spaces both separate tokens.
    EXPECT_EQ(lexicon.count(), 3u);
    // The count is in characters: 重庆 counts 2 although it takes 6 UTF-8 bytes.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2u);
    EXPECT_EQ(lexicon.entries().at("重庆"),
              (std::vector<Token>{Token::syllable({"chong", 2, false}), Token::syllable({"qing", 4, false})}));
    // Upper-case ZHANG3 is folded to lower case, and the '@' token keeps the text after the sign
    // unchanged.
    EXPECT_EQ(lexicon.entries().at("行长"),
              (std::vector<Token>{Token::bopomofo("ㄏㄤ2"), Token::syllable({"zhang", 3, false})}));
    EXPECT_EQ(*lexicon.entries().at("符号")[0].bopomofoValue(), "“十月压万”,…1");

    const MandarinCustomLexicon blank = MandarinCustomLexicon::parse("# only\n\n  \t\n# comments");
    EXPECT_TRUE(blank.isEmpty());
    EXPECT_EQ(blank.maxKeyCharCount(), 0u);
    EXPECT_EQ(blank, MandarinCustomLexicon::empty());
}

TEST(KokoroMandarinLexicon, failuresNameTheLineOrToken) {
    const struct {
        std::string text;
        const char* failure;
    } cases[] = {
        {"# c\n\n行长\n", "MandarinCustomLexicon: line 3 has no tokens: '行长'"},
        {"重庆 chong2 qing4\n# c\n重庆 zhong4 qing4\n", "MandarinCustomLexicon: duplicate word '重庆' on line 3"},
        {"重庆 chong2 # note\n",
         "MandarinCustomLexicon: '重庆' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
        {"行 xing\n",
         "MandarinCustomLexicon: '行' has invalid pinyin token 'xing' (expected base+tone-digit, e.g. 'zi4')"},
        {"行 @\n", "MandarinCustomLexicon: '行' has a bare '@' token"},
        {"行 @ㄒa2\n", "MandarinCustomLexicon: '行' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        {"哼 hm2\n", "MandarinCustomLexicon: '哼' token 'hm2' parsed but MandarinBopomofoMap can't encode it"},
        // Line faults come before token faults, whatever their order.
        {"行 xing\n长\n", "MandarinCustomLexicon: line 2 has no tokens: '长'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseFailure(c.text), c.failure) << c.text;
    }
    // The raw-entry constructor rejects an empty word, a word with no tokens and an empty token.
    EXPECT_THROW(MandarinCustomLexicon(MandarinCustomLexicon::RawEntries{{"", {"a1"}}}), KokoroAneError);
    EXPECT_THROW(MandarinCustomLexicon(MandarinCustomLexicon::RawEntries{{"行", {}}}), KokoroAneError);
    EXPECT_THROW(MandarinCustomLexicon(MandarinCustomLexicon::RawEntries{{"行", {""}}}), KokoroAneError);
    EXPECT_EQ(MandarinCustomLexicon(MandarinCustomLexicon::RawEntries{{"行", {"xing2"}}}).count(), 1u);
}

TEST(KokoroMandarinLexicon, crlfLinesReadLikeLfLines) {
    const std::string lf = "# readings\n重庆 chong2 qing4\n行长 hang2 zhang3\n";
    std::string crlf;
    // Replaces each LF with CRLF and leaves every other character as it is.
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(MandarinCustomLexicon::parse(crlf), MandarinCustomLexicon::parse(lf));
    // The trailing CR is not echoed in the quoted line, and line numbers match the LF count.
    EXPECT_EQ(parseFailure("行长 hang2\r\n长\r\n"), "MandarinCustomLexicon: line 2 has no tokens: '长'");
}

TEST(KokoroMandarinLexicon, longestMatchAndMerge) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse(
        "中 zhong1\n中国 zhong1 guo2\n中华人民 zhong1 hua2 ren2 min2\n国 guo2\n");
    const std::vector<std::string> text{"我", "中", "华", "人", "民"};
    // From index 1, the 4-character entry 中华人民 beats the 1-character entry 中.
    const auto four = lexicon.longestMatch(text, 1);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(four->length, 4u);
    const std::vector<std::string> short_{"中", "国", "人"};
    EXPECT_EQ(lexicon.longestMatch(short_, 0)->length, 2u);
    // 人 at index 2 has no entry, and index 3 is one past the end.
    EXPECT_EQ(lexicon.longestMatch(short_, 2), std::nullopt);
    EXPECT_EQ(lexicon.longestMatch(short_, 3), std::nullopt);
    // Matching starts exactly at the index, so 我 finds nothing even though 中华人民 follows it.
    EXPECT_EQ(lexicon.longestMatch(text, 0), std::nullopt);
    EXPECT_EQ(MandarinCustomLexicon::empty().longestMatch(text, 1), std::nullopt);

    const MandarinCustomLexicon other = MandarinCustomLexicon::parse("国 guo3\n人 ren2\n");
    const MandarinCustomLexicon merged = lexicon.merged(other);
    // The 4 original entries plus 人 give 5; 国 is shared, and the other lexicon's guo3 replaces
    // guo2.
    EXPECT_EQ(merged.count(), 5u);
    EXPECT_EQ(merged.entries().at("国"), std::vector<Token>{Token::syllable({"guo", 3, false})});
    EXPECT_EQ(merged.entries().at("中国"), lexicon.entries().at("中国"));
    EXPECT_EQ(merged.maxKeyCharCount(), 4u);
}

TEST(KokoroMandarinLexicon, loadsUtf8Files) {
    const tallowin::test::TemporaryDirectory folder;
    tallowin::test::writeFile(folder.path() / "lexicon.txt", "重庆 chong2 qing4\n");
    EXPECT_EQ(MandarinCustomLexicon::load(folder.path() / "lexicon.txt").count(), 1u);
    tallowin::test::writeFile(folder.path() / "latin1.txt", "caf\xE9 ka1\n");
    try {
        MandarinCustomLexicon::load(folder.path() / "latin1.txt");
        ADD_FAILURE() << "loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "MandarinCustomLexicon: file is not valid UTF-8 at " +
                                    (folder.path() / "latin1.txt").string());
    }
    // A missing file surfaces as filesystem_error, not as KokoroAneError.
    EXPECT_THROW(MandarinCustomLexicon::load(folder.path() / "missing.txt"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace sonoscribe
