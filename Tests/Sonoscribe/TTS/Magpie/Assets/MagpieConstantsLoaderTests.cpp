/*
 * Tests MagpieModelConfig's lenient JSON decoding and its range and memory checks, and tests
 * MagpieConstantsLoader. The loader reads constants.json, or built-in defaults when that file is
 * missing, then the speaker and audio codebook embedding tables as .npy files whose shapes must
 * match the configuration, then the text end-of-sequence id from tokenizer_metadata.json. Each
 * fixture test starts from the tiny bundle written by MagpieBundles and breaks one file. failure()
 * runs a load and returns the MagpieError it throws, so both the messages and the order of the
 * checks can be compared.
 */
#include <gtest/gtest.h>

#include "Sonoscribe/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/NpyWriter.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::NpyWriter;

namespace {

namespace fs = std::filesystem;
namespace Files = MagpieConstants::Files;

class MagpieConstantsLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { MagpieBundles::writeConstants(folder()); }

    fs::path folder() const { return directory_.path(); }
    void write(const std::string& file, const std::string& content) const {
        tallowin::test::writeFile(folder() / file, content);
    }
    MagpieError failure() const {
        // Runs a full load that is expected to throw and hands back the MagpieError for its
        // message.
        return sonoscribe::test::magpieErrorOf([&] { MagpieConstantsLoader::load(folder()); });
    }

    tallowin::test::TemporaryDirectory directory_;
};

}  // namespace

TEST(MagpieModelConfig, LenientDecoding) {
    const MagpieModelConfig builtIn;
    EXPECT_EQ(builtIn.dModel, 768);
    EXPECT_EQ(builtIn.audioEosId, 2017);
    // An empty object decodes to the built-in config. In the next case, 4294967296 is 2^32, beyond
    // a 32-bit field, and 18446744073709551615 is 2^64 − 1, beyond a signed 64-bit one.
    EXPECT_EQ(MagpieModelConfig::decode("{}"), builtIn);
    // Wrong types, null, fractions and values beyond the field's range keep the built-in value; other keys are
    // ignored.
    EXPECT_EQ(MagpieModelConfig::decode(R"({"d_model": "768", "num_heads": null, "head_dim": 64.5,
        "audio_bos_id": 4294967296, "max_cache_length": 18446744073709551615, "other": 1})"),
              builtIn);
    const MagpieModelConfig tiny = MagpieModelConfig::decode(MagpieBundles::constantsJson());
    EXPECT_EQ(tiny.dModel, 4);
    EXPECT_EQ(tiny.numCodebooks, 2);
    EXPECT_EQ(tiny.audioBosId, 6);
    EXPECT_EQ(tiny.speakerContextLength, 6);
    // A partial object changes only the keys it names.
    EXPECT_EQ(MagpieModelConfig::decode(R"({"num_codebooks": 4})").numCodebooks, 4);
    // Input that is not a JSON object, or does not parse, throws instead of falling back to the
    // defaults.
    EXPECT_ANY_THROW(MagpieModelConfig::decode("[]"));
    EXPECT_ANY_THROW(MagpieModelConfig::decode("{"));
}

TEST(MagpieModelConfig, Faults) {
    // fault() reports the first rule broken, as text. Code-id bounds follow
    // num_codes_per_codebook, whose built-in value is 2024, so lowering it to 2017 leaves the
    // built-in audio_eos_id of 2017 out of range. speaker_context_length must stay below
    // max_cache_length, whose built-in value is 512.
    const struct {
        const char* json;
        const char* fault;
    } cases[] = {
        {R"({"d_model": 0})", "d_model must be at least 1, got 0"},
        {R"({"num_decoder_layers": 13})", "num_decoder_layers must be between 1 and 12, got 13"},
        {R"({"num_decoder_layers": 0})", "num_decoder_layers must be between 1 and 12, got 0"},
        {R"({"head_dim": -64})", "head_dim must be at least 1, got -64"},
        {R"({"num_codebooks": 11})", "num_codebooks must be between 1 and 10, got 11"},
        {R"({"num_codebooks": -1})", "num_codebooks must be between 1 and 10, got -1"},
        {R"({"max_text_length": 0})", "max_text_length must be at least 1, got 0"},
        {R"({"num_codes_per_codebook": 2017})",
         "audio_eos_id must be between 0 and 2016 (num_codes_per_codebook - 1), got 2017"},
        {R"({"audio_bos_id": -1})", "audio_bos_id must be between 0 and 2023 (num_codes_per_codebook - 1), got -1"},
        {R"({"speaker_context_length": 512})",
         "speaker_context_length must be between 0 and 511 (max_cache_length - 1), got 512"},
    };
    EXPECT_FALSE(MagpieModelConfig{}.fault());
    // A zero-length speaker context is allowed, unlike the sizes that must be at least 1.
    EXPECT_FALSE(MagpieModelConfig::decode(R"({"speaker_context_length": 0})").fault());
    for (const auto& [json, fault] : cases) EXPECT_EQ(MagpieModelConfig::decode(json).fault(), fault) << json;
}

TEST(MagpieModelConfig, ArraysAreHeldToTheMemoryBudget) {
    constexpr std::int64_t budget = MemoryBudget::limitBytes;
    // The built-in model takes a small part of it.
    EXPECT_LT(MagpieModelConfig{}.memoryBytes(), budget / 16);
    // One layer, head and channel: each cache slot takes 16 bytes (keys and values, two sets, two branches, half
    // precision) beside one codebook table of 2024 floats, so the budget holds exactly this many slots.
    MagpieModelConfig config = MagpieModelConfig::decode(
        R"({"d_model": 1, "num_decoder_layers": 1, "num_heads": 1, "head_dim": 1, "num_codebooks": 1,
            "speaker_context_length": 0})");
    // At exactly this many slots the total equals the budget, and that is still accepted.
    const std::int64_t slots = (budget - 2024 * 4) / 16;
    config.maxCacheLength = slots;
    EXPECT_EQ(config.memoryBytes(), budget);
    EXPECT_EQ(config.fault(), std::nullopt);
    --config.maxCacheLength;
    EXPECT_EQ(config.fault(), std::nullopt);
    // One slot more exceeds the budget by exactly 16 bytes; the message gives both totals and the
    // cache-bound part alone.
    config.maxCacheLength = slots + 1;
    EXPECT_EQ(config.fault(), "its arrays would take " + std::to_string(budget + 16) +
                                  " bytes, beyond the budget of " + std::to_string(budget) +
                                  "; those sized by num_decoder_layers × max_cache_length × num_heads × head_dim "
                                  "alone take " + std::to_string((slots + 1) * 16));
    // Sizes whose product passes 64 bits are refused too, not wrapped.
    config.maxCacheLength = 1;
    // With d_model at 2^62 the size product overflows a signed 64-bit integer, so the check must
    // report "more than" instead of a wrapped total.
    config.dModel = std::int64_t{1} << 62;
    ASSERT_TRUE(config.fault());
    EXPECT_EQ(config.fault()->rfind("its arrays would take more than ", 0), 0u) << *config.fault();
}

TEST_F(MagpieConstantsLoaderTest, LoadsTheTinyBundle) {
    tallowin::test::CapturedOutput output;
    output.copySystemLog();
    const MagpieConstantsBundle bundle = MagpieConstantsLoader::load(folder());
    output.restore();
    EXPECT_EQ(bundle.config, MagpieModelConfig::decode(MagpieBundles::constantsJson()));
    // The tiny bundle has 5 speakers, each a 6 × 4 table of speaker context length by d_model, and
    // two 8 × 4 codebook tables.
    ASSERT_EQ(bundle.speakerEmbeddings.size(), 5u);
    EXPECT_EQ(bundle.speakerEmbeddings[3], MagpieBundles::speakerEmbedding(3));
    EXPECT_EQ(bundle.audioEmbeddings, MagpieBundles::audioEmbeddings());
    EXPECT_EQ(bundle.textEosId, 1);
    EXPECT_NE(output.error().find("Loaded Magpie constants: 5 speakers \u00d7 6\u00d74, 2 codebooks \u00d7 8\u00d74, "
                                  "textEosId=1"),
              std::string::npos)
        << output.error();
}

TEST_F(MagpieConstantsLoaderTest, ConfigurationFileFaults) {
    write("constants.json", "[]");
    // Faults found in a file are prefixed with that file's name.
    EXPECT_EQ(failure().text().rfind("constants.json: ", 0), 0u) << failure().text();
    write("constants.json", R"({"d_model": 4, "num_decoder_layers": 13})");
    EXPECT_STREQ(failure().what(),
                 "Magpie constants invalid: constants.json: num_decoder_layers must be between 1 and 12, got 13");

    // Without constants.json the built-in shapes apply, so the tiny tables no longer fit.
    fs::remove(folder() / "constants.json");
    tallowin::test::CapturedOutput output;
    // With the built-in config, the first speaker table is expected as [110, 768], speaker context
    // length by d_model, so the tiny [6, 4] table fails.
    EXPECT_STREQ(failure().what(), "Invalid .npy file at speaker_0.npy: expected shape [110, 768], got [6, 4]");
    output.restore();
    EXPECT_NE(output.error().find("constants.json missing; falling back to built-in defaults"), std::string::npos);
}

TEST_F(MagpieConstantsLoaderTest, TableFaults) {
    write("constants.json", R"({"d_model": 4, "num_codebooks": 1, "num_codes_per_codebook": 8,
        "audio_bos_id": 6, "audio_eos_id": 7, "speaker_context_length": 6, "max_cache_length": 16})");
    fs::remove(folder() / Files::audioEmbedding(1));
    // audio_embedding_1 stays removed for the rest of this test.
    EXPECT_EQ(MagpieConstantsLoader::load(folder()).audioEmbeddings.size(), 1u);  // only the codebooks configured
    write("constants.json", MagpieBundles::constantsJson());
    EXPECT_STREQ(failure().what(), "Magpie model file not found: audio_embedding_1.npy");

    fs::remove(folder() / Files::speakerEmbedding(3));
    // audio_embedding_1 is still absent, yet speaker_3 is reported, so speaker tables are read
    // before the codebook tables. They are read in index order, which is why the bad speaker_0
    // below is reported ahead of the missing speaker_3.
    EXPECT_STREQ(failure().what(), "Magpie model file not found: speaker_3.npy");
    NpyWriter::write(folder() / Files::speakerEmbedding(0), {5, 4}, std::vector<float>(20));
    EXPECT_STREQ(failure().what(), "Invalid .npy file at speaker_0.npy: expected shape [6, 4], got [5, 4]");
    write(Files::speakerEmbedding(0), "garbage!!!!");
    EXPECT_STREQ(failure().what(), "Invalid .npy file at speaker_0.npy: bad magic byte 0");
}

TEST_F(MagpieConstantsLoaderTest, TextEndOfSequenceId) {
    const struct {
        const char* json;  // null: no file
        std::int32_t id;
    } cases[] = {
        {R"({"text_eos_id": 3, "eos_token_id": 2})", 2},
        {R"({"eos_token_id": "2", "text_eos_id": 3})", 3},
        {R"({"eos_token_id": -1})", -1},
        {"[]", 0},
        {"not json", 0},
        {R"({"bos_token_id": 5})", 0},
        {nullptr, 0},
    };
    // eos_token_id wins over text_eos_id when it is an integer, a non-integer one falls back to
    // text_eos_id, and −1 is taken as given. A file that is not an object, does not parse, lacks
    // both keys or is missing gives 0, and only that outcome logs the notice.
    for (const auto& [json, id] : cases) {
        if (json) {
            write("tokenizer_metadata.json", json);
        } else {
            fs::remove(folder() / "tokenizer_metadata.json");
        }
        tallowin::test::CapturedOutput output;
        EXPECT_EQ(MagpieConstantsLoader::load(folder()).textEosId, id) << (json ? json : "no file");
        output.restore();
        EXPECT_EQ(output.error().find("states no text end-of-sequence id") != std::string::npos, id == 0)
            << output.error();
    }
    // An id beyond 32 bits is not quietly dropped; it fails the whole load.
    write("tokenizer_metadata.json", R"({"eos_token_id": 4294967296})");
    EXPECT_STREQ(failure().what(),
                 "Magpie constants invalid: tokenizer_metadata.json: eos_token_id 4294967296 does not fit 32 bits");
}

TEST(MagpieConstants, NamesAndRepository) {
    EXPECT_EQ(Files::speakerEmbedding(4), "speaker_4.npy");
    EXPECT_EQ(Files::audioEmbedding(0), "audio_embedding_0.npy");
    EXPECT_EQ(Files::LocalTransformer::outProjWeight(7), "out_proj_7_weight.npy");
    EXPECT_EQ(Files::LocalTransformer::outProjBias(7), "out_proj_7_bias.npy");
    EXPECT_EQ(MagpieConstants::huggingFaceRepo(), "Tindermoorlabs/magpie-tts-multilingual-357m-coreml");
    EXPECT_EQ(MagpieConstants::peakTarget, 0.9f);
}
