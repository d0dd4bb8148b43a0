/*
 * Checks the pinyin dictionary's binary parsers and its loader. parseSingles maps each code point
 * to its readings, parsePhrases maps each UTF-8 phrase to its readings, and the dictionary built
 * from both reports the longest phrase length in characters. Records are read until the bytes run
 * out, and a record cut short raises a LoadError naming the field being read. The byte files come
 * from the shared fixtures pinyinSinglesFile and pinyinPhrasesFile.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <gtest/gtest.h>

#include "Support/MandarinFixtures.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using test::pinyinPhrasesFile;
using test::pinyinSinglesFile;

// Duplicate keys keep the last record, a record with no readings still makes an empty entry, and
// empty input gives an empty map.
TEST(KokoroMandarinPinyinDict, parsesRecordsToTheEnd) {
    const MandarinPinyinDict::Singles singles = MandarinPinyinDict::parseSingles(
        pinyinSinglesFile({{U'行', {"xíng", "háng"}}, {U'你', {"nǐ"}}, {U'空', {}}, {U'你', {"ní"}}}));
    EXPECT_EQ(singles.size(), 3u);
    EXPECT_EQ(singles.at(U'行'), (std::vector<std::string>{"xíng", "háng"}));
    EXPECT_EQ(singles.at(U'你'), std::vector<std::string>{"ní"});  // the later record replaces the earlier
    EXPECT_TRUE(singles.at(U'空').empty());

    const MandarinPinyinDict::Phrases phrases =
        MandarinPinyinDict::parsePhrases(pinyinPhrasesFile({{"银行", {"yín", "háng"}}, {"中华人民", {}}}));
    EXPECT_EQ(phrases.at("银行"), (std::vector<std::string>{"yín", "háng"}));
    EXPECT_TRUE(phrases.at("中华人民").empty());

    const MandarinPinyinDict dict(phrases, singles);
    EXPECT_EQ(dict.maxPhraseCharCount(), 4u);  // characters, not the 12 bytes
    // With no phrases at all, the longest phrase still counts as one character.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1u);
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
}

// Each cut lands inside a different field. In singles, a 5-byte record header comes before a
// one-byte length for each reading. In phrases, a two-byte little-endian length comes first: 9 in
// the hand-made case, with only 6 bytes after it.
TEST(KokoroMandarinPinyinDict, everyCutShortFieldIsNamed) {
    const std::string single = pinyinSinglesFile({{U'好', {"hǎo"}}});
    const std::string phrase = pinyinPhrasesFile({{"你好", {"nǐ", "hǎo"}}});
    const std::string twoReadings = pinyinSinglesFile({{U'行', {"xíng", "háng"}}});
    // The cut 2 + 6 + 1 + 1 + 3 keeps the length field, the six bytes of 你好, two single-byte
    // fields and the three bytes of nǐ. It stops just before the next reading's length.
    const struct {
        bool singles;
        std::string bytes;
        const char* what;
    } cases[] = {
        {true, single + "\x01", "singles"},
        {true, single.substr(0, 4), "singles"},
        // The second reading's length byte is missing.
        {true, twoReadings.substr(0, 5 + 1 + std::string("xíng").size()), "singles pinyin"},
        {true, single.substr(0, single.size() - 1), "singles pinyin payload"},
        {true, pinyinSinglesFile({{U'好', {"\xC3\x28"}}}), "singles pinyin utf8"},
        {false, phrase + "\x01\x00", "phrases"},
        {false, std::string("\x09\x00你好", 8), "phrases payload"},  // a length past the end
        {false, pinyinPhrasesFile({{"\xE4\xBD", {"ni"}}}), "phrases utf8"},
        {false, phrase.substr(0, 2 + 6 + 1 + 1 + 3), "phrases pinyin"},
        {false, phrase.substr(0, phrase.size() - 1), "phrases pinyin payload"},
        {false, pinyinPhrasesFile({{"你", {"\xFF"}}}), "phrases pinyin utf8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            if (c.singles) {
                MandarinPinyinDict::parseSingles(c.bytes);
            } else {
                MandarinPinyinDict::parsePhrases(c.bytes);
            }
            ADD_FAILURE() << "parsed";
        } catch (const MandarinPinyinDict::LoadError& error) {
            EXPECT_EQ(error.part(), c.what);
            // The message embeds the field name, so part() and what() must agree.
            EXPECT_EQ(std::string(error.what()), std::string("Mandarin G2P dict ") + c.what + " is truncated");
        }
    }
}

// load parses the singles path first. A missing singles file surfaces as a filesystem error, and
// bad singles bytes throw LoadError before the absent phrases file is opened.
TEST(KokoroMandarinPinyinDict, loadReadsSinglesBeforePhrases) {
    const tallowin::test::TemporaryDirectory folder;
    tallowin::test::writeFile(folder.path() / "pinyin_single.bin", pinyinSinglesFile({{U'好', {"hǎo"}}}));
    tallowin::test::writeFile(folder.path() / "pinyin_phrases.bin", pinyinPhrasesFile({{"你好", {"nǐ", "hǎo"}}}));
    const MandarinPinyinDict dict =
        MandarinPinyinDict::load(folder.path() / "pinyin_single.bin", folder.path() / "pinyin_phrases.bin");
    EXPECT_EQ(dict.singles().at(U'好').front(), "hǎo");
    EXPECT_EQ(dict.maxPhraseCharCount(), 2u);
    EXPECT_THROW(MandarinPinyinDict::load(folder.path() / "missing.bin", folder.path() / "pinyin_phrases.bin"),
                 std::filesystem::filesystem_error);
    tallowin::test::writeFile(folder.path() / "bad.bin", "\x01");
    // A bad singles file fails before the missing phrases file is read.
    EXPECT_THROW(MandarinPinyinDict::load(folder.path() / "bad.bin", folder.path() / "missing.bin"),
                 MandarinPinyinDict::LoadError);
}

}  // namespace
}  // namespace sonoscribe
