/*
 * Tests the synthesizer's text stages without models. These are sentence splitting with
 * abbreviation and decimal rules, clause and word cutting under a token limit, chunking with
 * mid-sentence marks, normalisation with padding and framesAfterEos, the frame budget estimate,
 * token embedding lookup and latent input tensors. All token counts come from one shared test
 * tokenizer, so the limits in the cases are counted in its tokens.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/PocketTtsBundles.hpp"

namespace sonoscribe {
namespace {

using Synth = PocketTtsSynthesizer;
using Chunk = Synth::TextChunk;
using Strings = std::vector<std::string>;
using test::PocketTtsBundles;

constexpr PocketTtsLanguage kEnglish = PocketTtsLanguage::english;
constexpr PocketTtsLanguage kFrench = PocketTtsLanguage::french24L;

// Known words are one token each ("▁Word"), punctuation one each, other letters one per letter.
const SentencePieceTokenizer& tokenizer() {
    // Built once on first use and shared by every test in the file.
    static const SentencePieceTokenizer instance(PocketTtsBundles::tokenizerModel());
    return instance;
}

// Chunks as texts that read well in a failure: "mid: ..." or "start: ...".
Strings described(const std::vector<Chunk>& chunks) {
    Strings texts;
    for (const Chunk& chunk : chunks) texts.push_back((chunk.isMidSentence ? "mid: " : "start: ") + chunk.text);
    return texts;
}

TEST(PocketTtsTextChunking, SplitsSentencesAtEndsThatAreNotAbbreviationsInitialsOrDecimals) {
    struct Case {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    };
    // English knows Dr., Mrs., Etc. and initials but not Mme., which French knows along with M. An
    // ellipsis splits at every dot, a newline never ends a sentence, and a blank text gives no
    // sentences.
    const Case cases[] = {
        {"Dr. Smith met Mrs. Jones. He left!", kEnglish, {"Dr. Smith met Mrs. Jones.", "He left!"}},
        {"J. R. Smith left. Ok? Yes", kEnglish, {"J. R. Smith left.", "Ok?", "Yes"}},
        {"It costs 3.50 today. Then 4.", kEnglish, {"It costs 3.50 today.", "Then 4."}},
        {"Mme. Dupont arrive. Etc. fin", kEnglish, {"Mme.", "Dupont arrive.", "Etc. fin"}},
        {"Mme. Dupont arrive. M. Roy", kFrench, {"Mme. Dupont arrive.", "M. Roy"}},
        {"Wait... what?", kEnglish, {"Wait.", ".", ".", "what?"}},
        {"one\ntwo. three", kEnglish, {"one\ntwo.", "three"}},
        {"  ", kEnglish, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Synth::splitSentences(c.text, c.language), c.sentences) << c.text;
}

TEST(PocketTtsTextChunking, CutsClausesAndWords) {
    // Commas inside a number stay, but a colon splits even between digits, as 10:30 shows.
    EXPECT_EQ(Synth::splitAtClauseBoundaries("1,000 apples, at 10:30 then; done"),
              (Strings{"1,000 apples,", "at 10:", "30 then;", "done"}));
    // A leading comma becomes a part of its own.
    EXPECT_EQ(Synth::splitAtClauseBoundaries(",a,"), (Strings{",", "a,"}));

    struct Case {
        const char* text;
        int limit;
        Strings parts;
    };
    const Case cases[] = {
        // A lone last word takes the previous part's last word along.
        {"the river light over quiet", 2, {"the river", "light", "over quiet"}},
        {"the river  light", 2, {"the", "river light"}},  // runs of spaces give no empty words
        {"morningriverlight", 2, {"morningriverlight"}},  // one word is never cut
        {"the river", 1, {"the", "river"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Synth::splitAtWordBoundaries(c.text, tokenizer(), c.limit), c.parts) << c.text;
    }
}

TEST(PocketTtsTextChunking, ChunksWithinTheTokenLimit) {
    struct Case {
        const char* text;
        int limit;
        std::vector<Chunk> chunks;
    };
    // Empty and blank input still give one empty chunk, not none.
    const Case cases[] = {
        {"", 50, {{"", false}}},
        {" \n\t ", 50, {{"", false}}},
        // Within the limit several sentences stay one chunk; only quotes change.
        {"\u201CHi.\u201D It\u2019s fine. ", 50, {{"\"Hi.\" It's fine.", false}}},
        {"\u00ABoui\u00BB\u00A0non", 50, {{"\u00ABoui\u00BB\u00A0non", false}}},
        {"It was fine. Then we stayed late. The river was quiet.", 9,
         {{"It was fine. Then we stayed late.", false}, {"The river was quiet.", false}}},
        // The oversized middle sentence is cut at clauses and words; its later parts never join whole sentences.
        {"The river was quiet. Birds sang above the water, children laughed near the old market, bakers sold "
         "warm bread. It was fine.",
         6,
         {{"The river was quiet.", false},
          {"Birds sang above the water,", false},
          {"children laughed near the", true},
          {"old market,", true},
          {"bakers sold warm bread.", true},
          {"It was fine.", false}}},
        {"morningriverlightoverquiet. It", 3, {{"morningriverlightoverquiet.", false}, {"It", false}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(described(Synth::chunkTextWithMetadata(c.text, tokenizer(), c.limit, kEnglish)), described(c.chunks));
    }
    // French turns guillemets into plain quotes and the no-break space into a space, unlike the
    // English case above.
    EXPECT_EQ(described(Synth::chunkTextWithMetadata("\u00ABoui\u00BB\u00A0non", tokenizer(), 50, kFrench)),
              Strings{"start: \"oui\" non"});
}

TEST(PocketTtsTextNormalization, CapitalisesClosesAndPadsShortChunks) {
    struct Case {
        const char* text;
        bool mid;
        PocketTtsLanguage language;
        const char* normalized;
        int framesAfterEos;
    };
    // Start chunks get a capital and a closing period that replaces trailing clause marks, and ß
    // upper-cases to SS. The one- to three-word cases also get eight leading spaces and
    // framesAfterEos 3, while the five-word case gets neither and 1. A mid chunk only collapses
    // whitespace and plain-quotes, keeping 1.
    const Case cases[] = {
        {"", false, kEnglish, "        ", 3},
        {"hello", false, kEnglish, "        Hello.", 3},
        {"one two three four five", false, kEnglish, "One two three four five.", 1},
        {"well,", false, kEnglish, "        Well.", 3},
        {"wait;:, ", false, kEnglish, "        Wait.", 3},
        {"\u00DFig", false, kEnglish, "        SSig.", 3},
        {"He said \"go.\"", false, kEnglish, "        He said \"go.\".", 3},
        {"  a\n\t b \u201Cc\u201D,  ", true, kEnglish, "a b \"c\",", 1},
        {"\u00AB\u00A0oui\u00A0\u00BB", false, kFrench, "        \" oui \".", 3},
    };
    for (const Case& c : cases) {
        const Synth::NormalizedText result = Synth::normalizeText(c.text, c.mid, c.language);
        EXPECT_EQ(result.text, c.normalized) << c.text;
        EXPECT_EQ(result.framesAfterEos, c.framesAfterEos) << c.text;
    }
    // Each pad space becomes a marker of its own; the ninth marker starts the first word's piece here.
    std::vector<std::int64_t> padded(8, PocketTtsBundles::pieceId("\u2581"));
    padded.push_back(PocketTtsBundles::pieceId("\u2581It"));
    padded.push_back(PocketTtsBundles::pieceId("."));
    EXPECT_EQ(tokenizer().encode(Synth::normalizeText("it", false, kEnglish).text), padded);
    // Worked as (words + 2) x 12.5, truncated: 0 words give 25, one gives 37, and ten give 150.
    EXPECT_EQ(Synth::estimateMaxFrames(""), 25);
    EXPECT_EQ(Synth::estimateMaxFrames(" one "), 37);
    EXPECT_EQ(Synth::estimateMaxFrames("a b c d e f g h i j"), 150);
}

TEST(PocketTtsTextEmbedding, LooksUpRowsAndClampsStrayIds) {
    PocketTtsConstantsBundle constants{{}, {}, tokenizer(), std::nullopt};
    // Three rows of 1024 floats numbered from 0, so each row's first value is 1024 times its row
    // index.
    for (int i = 0; i < 3 * 1024; ++i) constants.textEmbedTable.push_back(static_cast<float>(i));
    const std::vector<std::int64_t> ids = {1, -1, 3, 0};
    tallowin::test::CapturedOutput captured;
    const std::vector<std::vector<float>> rows = Synth::embedTokens(ids, constants);
    captured.restore();
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Ids 1, -1, 3 and 0 map to rows 1, 0, 2 and 0; out-of-range ids clamp to the nearest row
        // with a warning.
        const float first = std::vector<float>{1024, 0, 2048, 0}[i];
        ASSERT_EQ(rows[i].size(), 1024u);
        EXPECT_EQ(rows[i].front(), first);
        EXPECT_EQ(rows[i].back(), first + 1023);
    }
    EXPECT_NE(captured.error().find("Token ID -1 out of range [0, 3), clamping"), std::string::npos);
    EXPECT_NE(captured.error().find("Token ID 3 out of range [0, 3), clamping"), std::string::npos);
    EXPECT_TRUE(Synth::embedTokens({}, constants).empty());
    // A 1000-float table holds no whole 1024-float row, and the lookup throws.
    constants.textEmbedTable.resize(1000);
    EXPECT_THROW(Synth::embedTokens(ids, constants), PocketTTSError);
}

TEST(PocketTtsTextEmbedding, BuildsTheLatentInputs) {
    const auto nan = Synth::createNaNSequence();
    EXPECT_EQ(nan->shape(), (std::vector<std::int64_t>{1, 1, 32}));
    for (const float value : nan->storage<float>().first(32)) {
        // Bits are compared because NaN never equals itself.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(value), 0x7FC00000u);
    }
    std::vector<float> latent(40);
    for (std::size_t i = 0; i < latent.size(); ++i) latent[i] = static_cast<float>(i) + 0.5f;
    // Both take the first 32 of the 40 values; the BOS embedding is flat while the sequence has
    // batch and time axes of 1.
    const auto sequence = Synth::createSequenceFromLatent(latent);
    const auto bos = Synth::createBosEmbedding(latent);
    EXPECT_EQ(sequence->shape(), (std::vector<std::int64_t>{1, 1, 32}));
    EXPECT_EQ(bos->shape(), (std::vector<std::int64_t>{32}));
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(sequence->value(i), latent[i]);
        EXPECT_EQ(bos->value(i), latent[i]);
    }
    // Fewer than 32 values are refused.
    EXPECT_THROW(Synth::createBosEmbedding(std::vector<float>(31)), PocketTTSError);
}

}  // namespace
}  // namespace sonoscribe
