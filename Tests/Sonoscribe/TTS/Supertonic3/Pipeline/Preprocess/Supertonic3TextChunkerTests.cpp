/*
 * Checks Supertonic3TextChunker::chunk with a table of texts, limits and expected chunks. Blank
 * lines always split, sentences are packed up to the limit, and longer pieces fall back to word
 * boundaries.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using Chunks = std::vector<std::string>;

TEST(Supertonic3TextChunker, Boundaries) {
    // 'One. Two.' is 9 characters and fits 10, but adding ' Three.' would make 16. In 'Ask the
    // devs. They know it.' no cut is made after 'devs.', so 27 characters over a limit of 26 break
    // at the last word. 'Café café.' is 10 graphemes but 12 code points, so it fits 11.
    const struct {
        const char* name;
        std::string text;
        std::int64_t maxLen;
        Chunks chunks;
    } cases[] = {
        {"empty", "", 110, {}},
        {"only white space", " \n\t \r\n ", 110, {}},
        {"one short paragraph keeps its line breaks", "  One line\nand another.  ", 110, {"One line\nand another."}},
        {"blank line separates even when both fit", "First.\n\nSecond.", 110, {"First.", "Second."}},
        {"spaces and tabs in the blank line", "First.\n \t\nSecond.", 110, {"First.", "Second."}},
        {"a carriage return alone does not separate", "First.\r\rSecond.", 110, {"First.\r\rSecond."}},
        {"several blank lines", "A.\n\n\n\nB.", 110, {"A.", "B."}},
        {"abbreviation suppresses the cut",
         "Dr. Smith went home. He slept.",
         20,
         {"Dr. Smith went home.", "He slept."}},
        {"space before the mark still counts as the abbreviation",
         "Dr . Smith went home. He slept.",
         21,
         {"Dr . Smith went home.", "He slept."}},
        {"a word ending like an abbreviation", "Ask the devs. They know it.", 26, {"Ask the devs. They know", "it."}},
        {"a mark not followed by white space",
         "It is 3.5 m.Next is far away now",
         16,
         {"It is 3.5 m.Next", "is far away now"}},
        {"comma at the cut is dropped", "aaaa, bbbb, cccc", 10, {"aaaa, bbbb", "cccc"}},
        {"a word longer than the limit stays whole", "abcdefgh ij", 5, {"abcdefgh", "ij"}},
        {"exactly the limit is one chunk", "abcdefghij", 10, {"abcdefghij"}},
        {"a long sentence ends the chunk before it",
         "Hi. Then a very long sentence here. Ok.",
         12,
         {"Hi.", "Then a very", "long", "sentence", "here.", "Ok."}},
        {"sentences pack up to the limit", "One. Two. Three. Four.", 10, {"One. Two.", "Three.", "Four."}},
        {"graphemes, not scalars", "Cafe\u0301 cafe\u0301.", 11, {"Cafe\u0301 cafe\u0301."}},
    };
    // An over-long sentence is split by words on its own rather than joined to the preceding
    // 'Hi.'; 'Then a very' is 11 characters and fits 12.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Supertonic3TextChunker::chunk(row.text, row.maxLen), row.chunks);
    }
}

}  // namespace
}  // namespace sonoscribe
