/*
 * Tests G2PModel, which turns a word into phonemes using g2p_vocab.json and CoreML encoder and
 * decoder bundles in the kokoro folder under HOME. The English copy bundles map each input id back
 * out, so the expected phonemes follow from the vocabulary. Bundle options change how decoding
 * ends or what shape the logits take. A model loads on the first phonemize or loadIfNeeded and
 * reports failures as G2PModelError. When CI is set, a missing file instead gives no result and a
 * warning.
 */
#include "Sonoscribe/TTS/G2P/G2PModel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/CapturedOutput.hpp"
#include "Support/G2PCopyBundles.hpp"
#include "Support/G2PModelAccess.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {

namespace {

namespace fs = std::filesystem;
using Access = G2PModelTestAccess;
using Error = G2PModel::G2PModelError;
using Phonemes = std::optional<std::vector<std::string>>;
using test::EnglishCopyG2P;
using tallowin::test::CapturedOutput;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

// e 4, h 5, l 6, o 7.
const std::map<std::string, std::string> kHello = {{"e", "ɛ"}, {"h", "h"}, {"l", "l"}, {"o", "oʊ"}};

// Points HOME at a temporary directory and unsets CI for each test. Model files are therefore
// written to and read from an isolated kokoro folder, and load failures throw instead of being
// swallowed.
class G2PModelTest : public ::testing::Test {
protected:
    fs::path kokoro() const { return home_.path() / ".cache" / "sonoscribe" / "Models" / "kokoro"; }
    void writeVocabulary(const std::string& json) const { writeFile(kokoro() / "g2p_vocab.json", json); }
    void writeModels(const EnglishCopyG2P& options = {}) const { options.write(kokoro()); }

    TemporaryDirectory home_;
    ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    ScopedEnvironment ci_{"CI", nullptr};
};

TEST_F(G2PModelTest, SharedModelSpeaksTheScriptedPhonemesOfAWord) {
    writeVocabulary(test::englishCopyVocabularyJson(kHello));
    writeModels({.inputCheckFailureId = 9});
    // The shared instance is unloaded before and after, so it loads this test's files and stays
    // unloaded for other tests.
    Access::unload(G2PModel::shared());
    const Phonemes phonemes = G2PModel::shared().phonemize("hello");
    Access::unload(G2PModel::shared());
    EXPECT_EQ(phonemes, (std::vector<std::string>{"h", "ɛ", "l", "l", "oʊ"}));
}

TEST_F(G2PModelTest, GreedyDecoding) {
    nlohmann::json special = nlohmann::json::parse(test::englishCopyVocabularyJson(kHello));
    special["grapheme_to_id"]["z"] = 0;            // a real character with the padding id
    special["grapheme_to_id"]["\u00e9"] = 8;       // precomposed é
    special["grapheme_to_id"]["ll"] = 10;          // not one character: ignored
    special["id_to_phoneme"]["0"] = "ZERO";
    special["id_to_phoneme"]["3"] = "UNK";
    special["id_to_phoneme"]["8"] = "e";
    special["id_to_phoneme"]["9"] = "!";           // what a wrongly fed checking decoder says
    special["id_to_phoneme"]["x1"] = "ignored";
    nlohmann::json ownIds = special;
    ownIds["bos_token_id"] = 20;
    ownIds["eos_token_id"] = 21;
    ownIds["unk_token_id"] = 22;
    ownIds["id_to_phoneme"]["3"] = "three";
    ownIds["id_to_phoneme"]["22"] = "UNK";

    // A decoder that never emits the end id stops after 64 steps, giving "ɛ" followed by 63 "h".
    std::vector<std::string> sixtyFour{"ɛ"};
    sixtyFour.resize(64, "h");
    struct Case {
        const char* name;
        nlohmann::json vocabulary;
        EnglishCopyG2P model;
        const char* word;
        Phonemes expected;
    };
    const Case cases[] = {
        {"every decoder input as a correct caller sends it", special, {.inputCheckFailureId = 9}, "hello",
         std::vector<std::string>{"h", "ɛ", "l", "l", "oʊ"}},
        {"float16 logits", special, {.logits = EnglishCopyG2P::Logits::float16}, "hole",
         std::vector<std::string>{"h", "oʊ", "l", "ɛ"}},
        {"ids 0 and unk dropped though they have texts", special, {.inputCheckFailureId = 9}, "hzqo",
         std::vector<std::string>{"h", "oʊ"}},
        {"canonically equivalent characters", special, {}, "e\u0301h", std::vector<std::string>{"e", "h"}},
        {"multi-character keys ignored", special, {}, "ll", std::vector<std::string>{"l", "l"}},
        {"an empty word decodes to nothing", special, {.inputCheckFailureId = 9}, "", std::nullopt},
        {"unknown characters only", special, {}, "qqq", std::nullopt},
        {"the end id first", special, {.decoding = EnglishCopyG2P::Decoding::endAtOnce}, "hello", std::nullopt},
        {"64 steps without the end id", special, {.decoding = EnglishCopyG2P::Decoding::neverEnds}, "eh",
         sixtyFour},
        {"the vocabulary's own special ids", ownIds, {.endId = 21, .inputCheckFailureId = 9}, "h3qe",
         std::vector<std::string>{"h", "ɛ"}},
        {"the vocabulary's own end id at once", ownIds, {.decoding = EnglishCopyG2P::Decoding::endAtOnce, .endId = 21},
         "h", std::nullopt},
    };
    // Each case rewrites the vocabulary and bundles in the same folder and builds a new model, so
    // no loaded state carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeVocabulary(c.vocabulary.dump());
        writeModels(c.model);
        const auto model = Access::make();
        EXPECT_EQ(model->phonemize(c.word), c.expected);
    }
}

TEST_F(G2PModelTest, MissingFilesAndTheCiRule) {
    // Returns the text of the G2PModelError that phonemize throws, or "no error" if it throws
    // nothing.
    const auto describe = [](G2PModel& model) -> std::string {
        try {
            model.phonemize("hello");
            return "no error";
        } catch (const Error& error) {
            return error.what();
        }
    };
    const auto model = Access::make();
    EXPECT_EQ(describe(*model), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                    (kokoro() / "g2p_vocab.json").string());

    writeVocabulary(test::englishCopyVocabularyJson(kHello));
    writeModels();
    // With the vocabulary and encoder present, the error now names the missing decoder bundle.
    fs::remove_all(kokoro() / "G2PDecoder.mlmodelc");
    EXPECT_EQ(describe(*model), "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                                    (kokoro() / "G2PDecoder.mlmodelc").string());
    EXPECT_TRUE(Access::hasVocabulary(*model));
    EXPECT_FALSE(Access::hasEncoder(*model));  // both files are checked before either is loaded

    {
        // An empty CI value still counts as CI, so the same missing decoder now gives nullopt and
        // a warning on stderr.
        ScopedEnvironment ci("CI", "");
        CapturedOutput captured;
        EXPECT_EQ(model->phonemize("hello"), std::nullopt);
        captured.restore();
        EXPECT_NE(captured.error().find("[WARN] [Sonoscribe.G2PModel] G2P unavailable in CI, returning nil for word: "
                                        "hello"),
                  std::string::npos)
            << captured.error();
    }

    writeModels();
    model->loadIfNeeded();  // a failed load leaves the model unloaded: the next call starts again
    EXPECT_TRUE(Access::hasEncoder(*model) && Access::hasDecoder(*model));
    EXPECT_EQ(model->phonemize("he"), (std::vector<std::string>{"h", "ɛ"}));
}

TEST_F(G2PModelTest, BrokenVocabulariesAndModels) {
    // Every malformed shape gives this one message. Only an integer id too large for 32 bits, but
    // not for 64, gets its own text.
    const std::string structure = "Failed to load G2P g2p_vocab.json: invalid JSON structure";
    struct Case {
        const char* name;
        std::string vocabulary;
        EnglishCopyG2P model;
        std::string expected;  // the G2PModelError's text
    };
    const Case cases[] = {
        {"not an object", "[1]", {}, structure},
        {"no id_to_phoneme", R"({"grapheme_to_id": {"h": 4}})", {}, structure},
        {"a grapheme id that is text", R"({"grapheme_to_id": {"h": "4"}, "id_to_phoneme": {}})", {}, structure},
        {"a grapheme id beyond 64 bits", R"({"grapheme_to_id": {"h": 18446744073709551615}, "id_to_phoneme": {}})",
         {}, structure},
        {"a phoneme that is a number", R"({"grapheme_to_id": {"h": 4}, "id_to_phoneme": {"4": 1}})", {}, structure},
        {"an id beyond 32 bits", R"({"grapheme_to_id": {"h": 4294967296}, "id_to_phoneme": {}})", {},
         "Failed to load G2P g2p_vocab.json: token id 4294967296 does not fit 32 bits"},
        {"logits short of the prefix's rows", test::englishCopyVocabularyJson(kHello),
         {.logits = EnglishCopyG2P::Logits::lastRowMissing}, "G2P decoder prediction failed."},
        {"logits of rank 2", test::englishCopyVocabularyJson(kHello), {.logits = EnglishCopyG2P::Logits::rank2},
         "G2P decoder prediction failed."},
    };
    // Logits of the wrong shape surface at prediction time as a decoder prediction failure, not as
    // a load failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeVocabulary(c.vocabulary);
        writeModels(c.model);
        const auto model = Access::make();
        try {
            model->phonemize("hello");
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), c.expected);
        }
    }

    writeVocabulary("{\"grapheme_to_id\": ");
    // Truncated JSON escapes as nlohmann's parse_error; it is not wrapped in G2PModelError.
    EXPECT_THROW(Access::make()->loadIfNeeded(), nlohmann::json::parse_error);

    // An encoder without "encoder_hidden_states" for this input.
    writeVocabulary(test::englishCopyVocabularyJson(kHello));
    // Moving the multilingual encoder into the English encoder's name gives a bundle that loads
    // but fails when run.
    test::MultilingualCopyG2P{}.write(kokoro());
    fs::remove_all(kokoro() / "G2PEncoder.mlmodelc");
    fs::rename(kokoro() / "MultilingualG2PEncoder.mlmodelc", kokoro() / "G2PEncoder.mlmodelc");
    try {
        Access::make()->phonemize("hello");
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        // kind() separates a prediction failure from the load failures above.
        EXPECT_EQ(error.kind(), Error::Kind::encoderPredictionFailed);
        EXPECT_STREQ(error.what(), "G2P encoder prediction failed.");
    }
}

}  // namespace
}  // namespace sonoscribe
