/*
 * Checks the polyphonic-character catalog. It parses lines of one hanzi, a separator and a
 * bopomofo reading into a sorted label list, a list of characters in first-seen order, and for
 * each character the indices of its readings. It also turns tone marks into digits and loads the
 * text from a file, throwing LoadError on malformed lines.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using Labels = std::vector<std::int64_t>;

// Comment lines and blank lines are skipped, and tabs or spaces separate the columns. Runs of
// separators and surrounding whitespace are ignored, and a repeated line adds nothing.
TEST(KokoroMandarinPolyphoneCatalog, parsesCharactersLabelsAndCandidates) {
    const std::string lf =
        "# polyphonic characters\n"
        "行\tㄒㄧㄥˊ\n"
        "行 ㄏㄤˊ\n"
        "\n"
        "  长\tㄓㄤˇ  \n"
        "长\t \tㄔㄤˊ\n"
        "行\tㄒㄧㄥˊ\n"
        "了\tㄌㄜ˙\n"
        "乐\tㄌㄜˋ\n";
    std::string crlf;
    // The same text with CRLF endings and with lone CR endings must parse exactly as the LF
    // version does.
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string cr;
    for (const char c : lf) cr += c == '\n' ? '\r' : c;

    for (const std::string& text : {lf, crlf, cr}) {
        const MandarinPolyphoneCatalog catalog(text);
        EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "长", "了", "乐"}));
        // Sorted by scalar value: ㄌ U+310C, ㄏ U+310F, ㄒ U+3112, ㄓ U+3113, ㄔ U+3114.
        EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄌㄜˋ", "ㄌㄜ˙", "ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));
        // Candidates keep each character's reading order from the file, as indices into the sorted
        // labels: 行 reads ㄒㄧㄥˊ (index 3) before ㄏㄤˊ (index 2).
        EXPECT_EQ(*catalog.candidates("行"), (Labels{3, 2}));  // the repeated reading appears once
        EXPECT_EQ(*catalog.candidates("长"), (Labels{4, 5}));
        EXPECT_EQ(catalog.candidates("你"), nullptr);
        // Character indices follow first appearance: 行 0, 长 1, 了 2.
        EXPECT_EQ(catalog.charIndex().at("了"), 2);
        EXPECT_EQ(catalog.bopomofo(4), "ㄓㄤˇ");
        EXPECT_EQ(catalog.bopomofoDigitForm(4), "ㄓㄤ3");
        // Indices outside 0 to 5 give nullopt rather than throwing.
        EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
        EXPECT_EQ(catalog.bopomofo(6), std::nullopt);
    }
    EXPECT_TRUE(MandarinPolyphoneCatalog("").labels().empty());
    EXPECT_TRUE(MandarinPolyphoneCatalog("# nothing\n\n").chars().empty());
}

// Three malformed lines each throw, quoting the offending line: one with no separator, one whose
// first column is longer than one hanzi, and a later line missing its separator.
TEST(KokoroMandarinPolyphoneCatalog, malformedLinesAndToneDigits) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行长\tㄏㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行长'"},
        {"行\tㄏㄤˊ\n长ㄓㄤˇ\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '长ㄓㄤˇ'"},
    };
    for (const auto& c : cases) {
        try {
            MandarinPolyphoneCatalog catalog(c.text);
            ADD_FAILURE() << "parsed " << c.text;
        } catch (const MandarinPolyphoneCatalog::LoadError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    const struct {
        const char* label;
        const char* digits;
    } tones[] = {{"ㄏㄤˊ", "ㄏㄤ2"}, {"ㄓㄤˇ", "ㄓㄤ3"}, {"ㄌㄜˋ", "ㄌㄜ4"}, {"ㄌㄜ˙", "ㄌㄜ5"},
                 {"ㄒㄧㄥ", "ㄒㄧㄥ1"}, {"˙ㄇㄚ", "˙ㄇㄚ1"}, {"", ""}};
    for (const auto& t : tones) {
        EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(t.label), t.digits);
    }
}

// load reads the named file; a missing file throws a filesystem error.
TEST(KokoroMandarinPolyphoneCatalog, loadsFiles) {
    const tallowin::test::TemporaryDirectory folder;
    tallowin::test::writeFile(folder.path() / "POLYPHONIC_CHARS.txt", "行\tㄏㄤˊ\n");
    EXPECT_EQ(MandarinPolyphoneCatalog::load(folder.path() / "POLYPHONIC_CHARS.txt").labels().size(), 1u);
    EXPECT_THROW(MandarinPolyphoneCatalog::load(folder.path() / "missing.txt"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace sonoscribe
