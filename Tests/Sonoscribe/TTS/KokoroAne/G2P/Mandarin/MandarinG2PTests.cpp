/*
 * Runs the Mandarin grapheme-to-phoneme pipeline on small assets written to a temporary folder:
 * single-character and phrase pinyin dictionaries, jieba HMM tables, a g2pW vocabulary and
 * polyphone catalog, and a custom lexicon. The full pipeline adds a g2pW model wrapped in an
 * instrumented model that counts calls and can inject a failure. This shows when the model runs
 * and how a failure falls back to the dictionary reading. The plain pipeline uses only the
 * dictionary and a lexicon, which isolates normalization, punctuation mapping, tone sandhi, erhua
 * and literal passthrough.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MandarinFixtures.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::CapturedOutput;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

// Counts non-overlapping occurrences, resuming the search just after each match.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::string repeat(const std::string& text, std::size_t count) {
    std::string result;
    for (std::size_t i = 0; i < count; ++i) result += text;
    return result;
}

// Small dictionary, HMM, lexicon and g2pW files in a temporary Mandarin asset folder.
class KokoroMandarinG2P : public ::testing::Test {
protected:
    // Each character maps to its dictionary readings. 空 has none, and 行 and 长 list two, of which
    // the plain pipeline uses the first: xíng and cháng.
    KokoroMandarinG2P() {
        writeFile(folder_.path() / "g2p/pinyin_single.bin",
                  test::pinyinSinglesFile({
                      {U'你', {"nǐ"}},  {U'好', {"hǎo"}},  {U'行', {"xíng", "háng"}}, {U'长', {"cháng", "zhǎng"}},
                      {U'了', {"le", "liǎo"}}, {U'他', {"tā"}},  {U'很', {"hěn"}},  {U'二', {"èr"}},
                      {U'零', {"líng"}}, {U'四', {"sì"}},  {U'年', {"nián"}},  {U'三', {"sān"}},  {U'月', {"yuè"}},
                      {U'五', {"wǔ"}},  {U'日', {"rì"}},  {U'八', {"bā"}},   {U'点', {"diǎn"}}, {U'十', {"shí"}},
                      {U'分', {"fēn"}}, {U'花', {"huā"}}, {U'儿', {"ér"}},   {U'呣', {"hḿ"}},   {U'一', {"yī"}},
                      {U'个', {"gè"}},  {U'空', {}},
                  }));
        writeFile(folder_.path() / "g2p/pinyin_phrases.bin",
                  test::pinyinPhrasesFile({{"银行", {"yín", "háng"}}, {"长城", {"cháng", "chéng"}},
                                           {"一个人", {"yí", "gè", "rén"}}}));
        MandarinJiebaHmmTables hmm;
        hmm.start = {-1, -30, -30, -1};
        hmm.emit = {{"他", {0, -10, -10, -10}}, {"行", {-10, -10, 0, -10}}};
        const MandarinJiebaHmmTables::Encoded files = hmm.encoded();
        writeFile(folder_.path() / "g2p/jieba_hmm_start.bin", files.start);
        writeFile(folder_.path() / "g2p/jieba_hmm_trans.bin", files.trans);
        writeFile(folder_.path() / "g2p/jieba_hmm_emit.bin", files.emit);
        writeFile(folder_.path() / "g2pw/vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n长\n他\n");
        writeFile(folder_.path() / "g2pw/POLYPHONIC_CHARS.txt", "行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n长\tㄔㄤˊ\n长\tㄓㄤˇ\n");
        writeFile(folder_.path() / "lexicon.txt", "小米 xiao3 mi3\n行长 @ㄏㄤ2 zhang3\n");
    }

    MandarinPinyinDict dict() const {
        return MandarinPinyinDict::load(folder_.path() / "g2p/pinyin_single.bin",
                                        folder_.path() / "g2p/pinyin_phrases.bin");
    }
    // g2pW picks háng for 行 and zhǎng for 长.
    std::shared_ptr<test::InstrumentedModel> g2pwModel() const {
        const auto bundle = test::writeG2pwBundle(folder_.path() / "g2pw", {4, 4, 4, 4, 0, 2, 4}, 4);
        return std::make_shared<test::InstrumentedModel>(MLModel::load(bundle, {MLComputeUnits::cpuAndNeuralEngine}));
    }
    // Builds the dictionary, the HMM and a g2pW resolver with a 512-token limit, then the custom
    // lexicon from lexicon.txt. The model is passed in so the test keeps a handle on its counters.
    MandarinG2P fullPipeline(std::shared_ptr<MLModel> model) const {
        MandarinG2P g2p(dict(), MandarinJiebaHmm{MandarinJiebaHmmTables::load(folder_.path() / "g2p")},
                        std::make_shared<MandarinG2pwModel>(
                            std::move(model), MandarinBertTokenizer::load(folder_.path() / "g2pw/vocab.txt"),
                            MandarinPolyphoneCatalog::load(folder_.path() / "g2pw/POLYPHONIC_CHARS.txt"), 512));
        g2p.setCustomLexicon(MandarinCustomLexicon::load(folder_.path() / "lexicon.txt"));
        return g2p;
    }
    // Has no HMM or g2pW model; the lexicon text is parsed directly and is empty by default.
    MandarinG2P plain(const std::string& lexicon = "") const {
        return MandarinG2P(dict(), MandarinCustomLexicon::parse(lexicon));
    }

    TemporaryDirectory folder_;
};

TEST_F(KokoroMandarinG2P, phonemizesASentenceWithEveryKindOfText) {
    const std::string sentence = "2024年3月5日8:30，小米很好。他行！";
    // 二零二四年三月五日八点三十分 (no third-tone pair), then the lexicon's xiao3 mi3 in one stretch with hen3 hao3.
    const std::string numbers = "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2ㄙㄢ1月4ㄨ3ㄖ十4ㄅㄚ1ㄉ言3ㄙㄢ1ㄕ十2ㄈㄣ1";
    const std::string lexicon = "ㄒ要2ㄇㄧ2ㄏㄣ2ㄏㄠ3";

    const auto model = g2pwModel();
    const MandarinG2P g2p = fullPipeline(model);
    // Only 行 in the sentence is a catalog polyphone, so g2pW runs once.
    EXPECT_EQ(g2p.phonemize(sentence), numbers + "," + lexicon + ".ㄊㄚ1ㄏㄤ2!");
    EXPECT_EQ(model->calls, 1);

    // The next call fails; phonemize logs exactly one warning and uses the dictionary's xíng
    // instead of háng.
    model->failAtCall = 1;
    CapturedOutput captured;
    EXPECT_EQ(g2p.phonemize(sentence), numbers + "," + lexicon + ".ㄊㄚ1ㄒ应2!");
    captured.restore();
    EXPECT_EQ(occurrences(captured.error(), "[WARN] [Sonoscribe.MandarinG2P] g2pW disambiguation failed (injected "
                                            "failure) — falling back to dict pick"),
              1u);
    EXPECT_EQ(occurrences(captured.error(), "[WARN]"), 1u);
}

TEST_F(KokoroMandarinG2P, polyphonesOutsideTheModelsReachKeepTheirDictionaryReading) {
    const auto model = g2pwModel();
    const MandarinG2P g2p = fullPipeline(model);
    // 了 is in no catalog; 行 at position 600 lies beyond the tokenizer's 510 characters.
    EXPECT_EQ(g2p.phonemize("他了"), "ㄊㄚ1ㄌㄜ5");
    EXPECT_EQ(g2p.phonemize(repeat("他", 600) + "行"), repeat("ㄊㄚ1", 600) + "ㄒ应2");
    EXPECT_EQ(model->calls, 0);
    // A g2pW reading is written as its label and ends the sandhi stretch before it: 很 keeps tone 3.
    EXPECT_EQ(g2p.phonemize("很长"), "ㄏㄣ3ㄓㄤ3");
    // Without g2pW, 长 reads cháng with tone 2, so no third-tone pair forms and 很 keeps tone 3
    // anyway.
    EXPECT_EQ(plain().phonemize("很长"), "ㄏㄣ3ㄔㄤ2");
}

TEST_F(KokoroMandarinG2P, stretchesPunctuationAndLiterals) {
    const MandarinG2P g2p = plain();
    // 你好 shows third-tone sandhi, 3-3 becoming 2-3, while a space splits the stretch so both keep
    // tone 3, and whitespace runs including U+3000 collapse to one space and are trimmed.
    // Full-width brackets and punctuation become ASCII or curly quotes, kana and the reading-less
    // 空 pass through literally, and 花儿 merges into erhua. 一 takes tone 2 before tone-4 个 with no
    // phrase entry, the phrases 银行 and 长城 override single readings, and the unencodable hm2 of 呣
    // is dropped.
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"你好", "ㄋㄧ2ㄏㄠ3"},
        {"OK，你好", "OK,ㄋㄧ2ㄏㄠ3"},
        {"你 好", "ㄋㄧ3 ㄏㄠ3"},
        {"  你\t\n \u3000好  ", "ㄋㄧ3 ㄏㄠ3"},
        {"「好」", "“ㄏㄠ3”"},
        {"『你』（好）／、；：？！", "“ㄋㄧ3”(ㄏㄠ3)/,;:?!"},
        {"ぁぃ", "ぁぃ"},
        {"你ぁ好", "ㄋㄧ3ぁㄏㄠ3"},
        {"空", "空"},
        {"花儿", "ㄏ穵ㄦ1"},
        {"一个", "ㄧ2ㄍㄜ4"},
        {"一个人", "ㄧ2ㄍㄜ4ㄖㄣ2"},
        {"银行很长", "阴2ㄏㄤ2ㄏㄣ3ㄔㄤ2"},
        {"长城", "ㄔㄤ2ㄔㄥ2"},
        {"呣好", "ㄏㄠ3"},
        {"#你好 abc", "#ㄋㄧ2ㄏㄠ3 abc"},
        {"¥5", "ㄨ3元"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
    }
}

TEST_F(KokoroMandarinG2P, lexiconEntriesKeepTextOrder) {
    const MandarinG2P g2p = plain("小米 xiao3 mi3\n行长 @ㄏㄤ2 zhang3\n你好吗 @ㄋㄧ3ㄏㄠ3 ma5\n");
    EXPECT_EQ(g2p.phonemize("你好小米"), "ㄋㄧ2ㄏㄠ2ㄒ要2ㄇㄧ3");  // syllables join the stretch before them
    EXPECT_EQ(g2p.phonemize("行长好"), "ㄏㄤ2ㄓㄤ2ㄏㄠ3");       // symbols verbatim, then a new stretch
    EXPECT_EQ(g2p.phonemize("你好吗"), "ㄋㄧ3ㄏㄠ3ㄇㄚ5");      // symbols are not subject to sandhi
    // The 行长 entry does not match 很长, so 长 takes its dictionary reading.
    EXPECT_EQ(g2p.phonemize("很长"), "ㄏㄣ3ㄔㄤ2");
}

TEST_F(KokoroMandarinG2P, failuresAndDroppedSyllables) {
    const MandarinG2P g2p = plain();
    // Empty, spaces-only and mixed whitespace including U+3000 all normalize to nothing and raise
    // the same empty-input error.
    for (const char* blank : {"", "   ", "\t\n\u3000"}) {
        try {
            g2p.phonemize(blank);
            ADD_FAILURE() << "phonemized a blank text";
        } catch (const KokoroAneError& error) {
            EXPECT_STREQ(error.what(), "KokoroAne input processing failed: (empty input)");
        }
    }
    CapturedOutput captured;
    try {
        // 呣 reads hm2, which the encoder cannot map, so the only syllable is dropped with a log
        // line and the empty result is an error.
        g2p.phonemize(" 呣 ");
        ADD_FAILURE() << "phonemized an untranslatable syllable";
    } catch (const KokoroAneError& error) {
        EXPECT_STREQ(error.what(),
                     "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input ' 呣 '");
    }
    captured.restore();
    EXPECT_EQ(occurrences(captured.error(), "Mandarin G2P dropped untranslatable syllable 'hm2'"), 1u);
}

TEST(KokoroMandarinG2PText, normalizationAndHanziDetection) {
    // Outer whitespace is trimmed, inner runs collapse to one space, and full-width punctuation
    // and corner brackets become ASCII and curly quotes.
    EXPECT_EQ(MandarinG2P::normalizeText("\n 你，好。 \t 「A」\r\n"), "你,好. “A”");
    EXPECT_EQ(MandarinG2P::normalizeText(" \u3000 "), "");
    // Detection needs a Han character, such as U+3400 and U+9FFF; Latin text, digits, bopomofo and
    // kana do not count.
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("hello, world 123"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi(""));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("ㄋㄧ3 かな"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("abc中def"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\u3400"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\u9FFF"));
}

TEST_F(KokoroMandarinG2P, segmentsRecordPolyphoneTargets) {
    const MandarinG2P g2p = fullPipeline(g2pwModel());
    // 银行 resolves through the phrase table into one segment and the comma keeps its own, so only
    // the standalone 行 at index 2 and 长 at index 4 become polyphone targets.
    const MandarinG2P::SegmentResult result = g2p.segment({"a", "他", "行", ",", "长", "银", "行"});
    using Kind = MandarinG2P::Segment::Kind;
    ASSERT_EQ(result.segments.size(), 6u);
    EXPECT_EQ(result.segments[0], (MandarinG2P::Segment{Kind::literal, {}, {}, "a"}));
    EXPECT_EQ(result.segments[2], (MandarinG2P::Segment{Kind::pinyin, {"xíng"}, {}, {}}));
    EXPECT_EQ(result.segments[5], (MandarinG2P::Segment{Kind::pinyin, {"yín", "háng"}, {}, {}}));
    EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{2, 2}, {4, 4}}));
}

}  // namespace
}  // namespace sonoscribe
