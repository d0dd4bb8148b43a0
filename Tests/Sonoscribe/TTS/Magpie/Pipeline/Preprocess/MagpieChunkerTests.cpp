/*
 * Checks how MagpieChunker splits text into chunks, each with its text, an estimated code count
 * and a pause in milliseconds. Estimates scale the grapheme count by a per-language factor.
 * Neighbouring sentences merge while their total stays within bounds. Over-long sentences split at
 * full-width commas, phrase breaks, connectives or spaces, and the pause after a chunk depends on
 * its last character.
 */
#include <gtest/gtest.h>

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.hpp"
#include "Support/MagpieBundles.hpp"

using namespace sonoscribe;

namespace {

using Chunks = std::vector<MagpieTextChunk>;

std::string sentence(std::size_t length) { return test::MagpieBundles::sentence(length); }

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Counts grapheme clusters, not bytes, so a multi-byte character counts once.
std::vector<std::size_t> lengths(const Chunks& chunks) {
    std::vector<std::size_t> result;
    for (const MagpieTextChunk& chunk : chunks) result.push_back(UnicodeText::graphemeCount(chunk.text));
    return result;
}

}  // namespace

TEST(MagpieChunkerTest, EmptyTextGivesNoChunks) {
    // Empty input yields no chunks, and so does whitespace-only input, including CRLF.
    for (const char* text : {"", "   ", " \n\t \r\n "}) {
        EXPECT_TRUE(MagpieChunker::chunk(text, MagpieLanguage::english).empty()) << '"' << text << '"';
    }
}

TEST(MagpieChunkerTest, EstimatesCountCharactersPerLanguage) {
    // These expectations work out to 2.3 codes per grapheme for English and German (100 → 230, 40
    // → 92), 3 for Vietnamese (8 → 24), and 7 for Mandarin and Hindi (3 → 21, 2 → 14).
    EXPECT_EQ(MagpieChunker::estimate(sentence(100), MagpieLanguage::english), 230);
    EXPECT_EQ(MagpieChunker::estimate(sentence(40), MagpieLanguage::german), 92);
    EXPECT_EQ(MagpieChunker::estimate("xin chào", MagpieLanguage::vietnamese), 24);
    EXPECT_EQ(MagpieChunker::estimate("你好。", MagpieLanguage::mandarin), 21);
    EXPECT_EQ(MagpieChunker::estimate("नमि", MagpieLanguage::hindi), 14);  // two grapheme clusters
    EXPECT_EQ(MagpieChunker::estimate("", MagpieLanguage::english), 0);
}

TEST(MagpieChunkerTest, MergesShortSentencesWithinTheBounds) {
    struct Case {
        std::size_t first;
        std::size_t second;
        bool merged;
    };
    // 92 + 138 = 230 > 220; 23 is short; 69 + 69 = 138 <= 165; 92 + 81 = 173 > 165 with neither short.
    for (const Case& c : {Case{40, 60, false}, Case{10, 60, true}, Case{30, 30, true}, Case{40, 35, false}}) {
        const std::string a = sentence(c.first);
        const std::string b = sentence(c.second);
        // The sentences are joined by two spaces and end with a newline. A merged chunk holds them
        // with a single space, and whitespace at either end is dropped.
        const Chunks chunks = MagpieChunker::chunk(a + "  " + b + "\n", MagpieLanguage::english);
        if (c.merged) {
            EXPECT_EQ(chunks, (Chunks{{a + " " + b, MagpieChunker::estimate(a + " " + b, MagpieLanguage::english),
                                       250}}))
                << c.first << " + " << c.second;
        } else {
            EXPECT_EQ(chunks, (Chunks{{a, MagpieChunker::estimate(a, MagpieLanguage::english), 250},
                                      {b, MagpieChunker::estimate(b, MagpieLanguage::english), 250}}))
                << c.first << " + " << c.second;
        }
    }
}

TEST(MagpieChunkerTest, MandarinSplitsAtFullWidthCommasOnlyWhenTooLong) {
    const std::string whole = repeated("中", 30) + "。";  // 31 characters: 217 codes
    // 217 codes stay in one chunk. The 224 below are split at the full-width comma, and that piece
    // gets the 80 ms clause pause; each 16-character half is estimated at 112.
    EXPECT_EQ(MagpieChunker::chunk(whole, MagpieLanguage::mandarin), (Chunks{{whole, 217, 250}}));

    const std::string left = repeated("中", 15) + "，";
    const std::string right = repeated("国", 15) + "。";  // 32 characters: 224 codes
    EXPECT_EQ(MagpieChunker::chunk(left + right, MagpieLanguage::mandarin),
              (Chunks{{left, 112, 80}, {right, 112, 250}}));
}

TEST(MagpieChunkerTest, LongSentencesSplitAtSpacesWithATailMerge) {
    // 100 characters without breaks or connectives: 89 characters fill the per-word budget, the rest does not
    // fit beside them.
    const std::string hundred = repeated("wxyz ", 19) + "wxyz.";
    // The 89 graphemes are seventeen "wxyz " groups and a final "wxyz", about 205 codes. The
    // leftover "wxyz wxyz." (10 graphemes, 23 codes) does not fit beside them.
    EXPECT_EQ(lengths(MagpieChunker::chunk(hundred, MagpieLanguage::english)), (std::vector<std::size_t>{89, 10}));
    // A last word of six characters (14 codes) fits beside the 89 (205 codes), so it is joined on.
    const std::string tail = repeated("wxyz ", 18) + "yyyyy.";
    const Chunks joined = MagpieChunker::chunk(tail, MagpieLanguage::english);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].text, tail);
    // The joined 96 graphemes are estimated anew: 96 × 2.3 = 220.8, given as 221, not the sum 205
    // + 14.
    EXPECT_EQ(joined[0].estimatedCodes, 221);
    EXPECT_EQ(joined[0].pauseAfterMs, 250);
}

TEST(MagpieChunkerTest, PhraseBreaksStayWithTheirPiece) {
    const std::string first = repeated("wxyz ", 10) + "wxyz —";
    const std::string second = repeated("abcd ", 10) + "abcd;";
    const std::string third = repeated("efgh ", 6) + "efgh";
    // The text is too long for one chunk and has no sentence end, so it is cut after the dash and
    // after the semicolon. The joining spaces belong to neither chunk.
    const Chunks chunks = MagpieChunker::chunk(first + " " + second + " " + third, MagpieLanguage::english);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, first);
    EXPECT_EQ(chunks[0].pauseAfterMs, 100);  // a dash breaks a phrase but is no clause character
    EXPECT_EQ(chunks[1].text, second);
    EXPECT_EQ(chunks[1].pauseAfterMs, 80);
    EXPECT_EQ(chunks[2].text, third);
    // A chunk ending without punctuation gets the default 100 ms.
    EXPECT_EQ(chunks[2].pauseAfterMs, 100);
}

TEST(MagpieChunkerTest, ConnectiveSplitKeepsTheConnectiveOnTheRight) {
    // 110 characters, no phrase break; " AND " near the middle beats " so " near the end, whatever the case.
    const std::string left = repeated("wxyz ", 10) + "wxyz";
    const std::string right = "AND " + repeated("abcd ", 8) + "so abcd abc";
    // The input is 54 + 1 + 55 characters.
    const Chunks chunks = MagpieChunker::chunk(left + " " + right, MagpieLanguage::english);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], (MagpieTextChunk{left, MagpieChunker::estimate(left, MagpieLanguage::english), 100}));
    EXPECT_EQ(chunks[1], (MagpieTextChunk{right, MagpieChunker::estimate(right, MagpieLanguage::english), 100}));
}

TEST(MagpieChunkerTest, PausesFollowTheLastCharacter) {
    struct Case {
        const char* text;
        MagpieLanguage language;
        std::int64_t pause;
    };
    // Sentence ends, half- or full-width, give 250. Clause marks (comma, semicolon, colon) give
    // 80. Anything else, including trailing blank lines, gives 100.
    for (const Case& c : {Case{"Is it?", MagpieLanguage::english, 250}, Case{"Go!", MagpieLanguage::english, 250},
                          Case{"好。", MagpieLanguage::mandarin, 250}, Case{"好？", MagpieLanguage::mandarin, 250},
                          Case{"好；", MagpieLanguage::mandarin, 80}, Case{"Wait,", MagpieLanguage::english, 80},
                          Case{"Note:", MagpieLanguage::french, 80}, Case{"Hello", MagpieLanguage::english, 100},
                          Case{"Line\n\n", MagpieLanguage::english, 100}}) {
        const Chunks chunks = MagpieChunker::chunk(c.text, c.language);
        ASSERT_EQ(chunks.size(), 1u) << c.text;
        EXPECT_EQ(chunks[0].pauseAfterMs, c.pause) << c.text;
    }
}
