/*
 * Tests how NemotronStreamingConfig and NemotronMultilingualStreamingConfig read metadata.json
 * through fromFile, how a language picks a prompt id, and the NemotronChunkSize cases. The
 * MetadataFile fixture writes each JSON text to one file in a temporary directory and refusal
 * turns a processingFailed ASRError into its message. Missing or mistyped keys take fallbacks,
 * some of them derived from other keys, while values no model can have are refused with a message
 * naming the key, and broken or unreadable files surface the parser's or filesystem's own
 * exceptions.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;

namespace {

class MetadataFile : public ::testing::Test {
protected:
    // Every call overwrites the same path, so each test sees only the content it wrote last.
    std::filesystem::path write(const std::string& content) {
        const auto path = directory_.path() / "metadata.json";
        std::ofstream(path) << content;
        return path;
    }

    // Only ASRError is caught here; parser or filesystem errors escape to the caller, and a
    // successful load returns the word "accepted" so it can never match an error message.
    std::string refusal(const std::string& content) {
        try {
            NemotronStreamingConfig::fromFile(write(content));
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            return error.payload();
        }
        return "accepted";
    }

    tallowin::test::TemporaryDirectory directory_;
};

using Shape = std::vector<std::int64_t>;

}  // namespace

TEST_F(MetadataFile, EmptyObjectTakesEachReadersFallbacks) {
    const auto english = NemotronStreamingConfig::fromFile(write("{}"));
    EXPECT_EQ(english.sampleRate, 16000);
    EXPECT_EQ(english.melFeatures, 128);
    // 112 mel frames at 10 ms each give the 1120 ms chunk, and the total adds the 9 pre-encode
    // cache frames: 112 + 9 = 121.
    EXPECT_EQ(english.chunkMelFrames, 112);
    EXPECT_EQ(english.chunkMs, 1120);
    EXPECT_EQ(english.preEncodeCache, 9);
    EXPECT_EQ(english.totalMelFrames, 121);
    EXPECT_EQ(english.vocabSize, 1024);
    // With no blank_idx the blank id equals the vocabulary size, one past the last real token.
    EXPECT_EQ(english.blankIdx, 1024);
    EXPECT_EQ(english.encoderDim, 1024);
    EXPECT_EQ(english.decoderHidden, 640);
    EXPECT_EQ(english.decoderLayers, 2);
    EXPECT_EQ(english.cacheChannelShape, (Shape{1, 24, 70, 1024}));
    EXPECT_EQ(english.cacheTimeShape, (Shape{1, 24, 1024, 8}));
    // 1120 ms at 16 samples per millisecond gives 17920 samples.
    EXPECT_EQ(english.chunkSamples(), 17920);

    // The multilingual reader's fallbacks equal its default-constructed value, while a default
    // NemotronStreamingConfig is a 2240 ms chunk (35840 samples) and so differs from what fromFile
    // reads from an empty object.
    const auto multilingual = NemotronMultilingualStreamingConfig::fromFile(write("{}"));
    NemotronMultilingualStreamingConfig expected;
    EXPECT_EQ(multilingual, expected);
    EXPECT_EQ(NemotronStreamingConfig().chunkSamples(), 35840);
}

TEST_F(MetadataFile, ReadsKeysAndDerivesMultilingualFallbacks) {
    // A chunk_ms written as 2240.0 is accepted as a whole number, and unknown keys are ignored.
    const auto english = NemotronStreamingConfig::fromFile(write(R"({"chunk_mel_frames": 224, "chunk_ms": 2240.0,
        "total_mel_frames": 233, "cache_channel_shape": [1, 2, 3], "unknown": true, "num_prompts": 3})"));
    EXPECT_EQ(english.chunkMelFrames, 224);
    EXPECT_EQ(english.chunkMs, 2240);
    EXPECT_EQ(english.cacheChannelShape, (Shape{1, 2, 3}));

    // Without chunk_ms the multilingual reader derives it at 10 ms per frame: 56 frames give 560
    // ms, a total of 56 + 9 = 65 frames and 560 × 16 = 8960 samples.
    const auto short560 = NemotronMultilingualStreamingConfig::fromFile(write(R"({"chunk_mel_frames": 56})"));
    EXPECT_EQ(short560.chunkMs, 560);
    EXPECT_EQ(short560.totalMelFrames, 65);
    EXPECT_EQ(short560.chunkSamples(), 8960);

    const auto vocab = NemotronMultilingualStreamingConfig::fromFile(write(R"({"vocab_size": 4096,
        "pre_encode_cache": 20,
        "lang_tag_token_ids": [7, 9, 7], "prompt_dictionary": {"en": 1, "de": 2}, "default_prompt_id": 3})"));
    // The blank follows the given vocab_size, and the repeated tag id 7 collapses into the set.
    EXPECT_EQ(vocab.blankIdx, 4096);
    EXPECT_EQ(vocab.totalMelFrames, 121);  // adds 9, not the pre-encode cache
    EXPECT_EQ(vocab.langTagTokenIds, (std::set<std::int64_t>{7, 9}));
    EXPECT_EQ(vocab.promptDictionary, (std::map<std::string, std::int64_t>{{"en", 1}, {"de", 2}}));
    EXPECT_EQ(vocab.defaultPromptId, 3);
}

TEST_F(MetadataFile, MistypedValuesCountAsMissing) {
    // A string, a fractional number, null, an array holding a string and a boolean are each
    // ignored, so every key here keeps its fallback.
    const auto english = NemotronStreamingConfig::fromFile(write(R"({"chunk_ms": "2240", "mel_features": 64.5,
        "sample_rate": null, "cache_channel_shape": [1, "24", 70], "decoder_layers": true})"));
    EXPECT_EQ(english.chunkMs, 1120);
    EXPECT_EQ(english.melFeatures, 128);
    EXPECT_EQ(english.sampleRate, 16000);
    EXPECT_EQ(english.cacheChannelShape, (Shape{1, 24, 70, 1024}));
    EXPECT_EQ(english.decoderLayers, 2);

    const auto multilingual = NemotronMultilingualStreamingConfig::fromFile(
        write(R"({"chunk_mel_frames": 30, "chunk_ms": "x", "prompt_dictionary": {"en": "1"}})"));
    // The unreadable chunk_ms is derived from 30 frames as 300, and a dictionary with a
    // non-integer id is dropped in favour of the fallback {"auto": 101}.
    EXPECT_EQ(multilingual.chunkMs, 300);
    EXPECT_EQ(multilingual.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
}

TEST_F(MetadataFile, RefusesFilesThatAreNotObjects) {
    try {
        // A top-level array is refused with the multilingual reader's own message, distinct from
        // the English one tested next.
        NemotronMultilingualStreamingConfig::fromFile(write("[1, 2]"));
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.payload(), "Invalid multilingual metadata.json format");
    }
    EXPECT_EQ(refusal("5"), "Invalid metadata.json format");
    EXPECT_THROW(NemotronStreamingConfig::fromFile(write("{oops")), nlohmann::json::parse_error);
    // Found by fuzzing: a number no double holds.
    EXPECT_THROW(NemotronStreamingConfig::fromFile(write("11111110555555E551111111110555555551")),
                 nlohmann::json::out_of_range);
    EXPECT_THROW(NemotronStreamingConfig::fromFile(directory_.path() / "none.json"), std::filesystem::filesystem_error);
}

TEST_F(MetadataFile, RefusesValuesNoModelCanHaveNamingTheKey) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"chunk_mel_frames": 0})", "Invalid metadata.json value for chunk_mel_frames: 0"},
        {R"({"mel_features": -1})", "Invalid metadata.json value for mel_features: -1"},
        {R"({"total_mel_frames": 8})", "Invalid metadata.json value for pre_encode_cache: 9"},
        {R"({"pre_encode_cache": -1})", "Invalid metadata.json value for pre_encode_cache: -1"},
        {R"({"blank_idx": 2147483648})", "Invalid metadata.json value for blank_idx: 2147483648"},
        {R"({"decoder_hidden": 0})", "Invalid metadata.json value for decoder_hidden: 0"},
        {R"({"cache_time_shape": [1, 0, 8]})", "Invalid metadata.json value for cache_time_shape: [1, 0, 8]"},
        {R"({"cache_channel_shape": []})", "Invalid metadata.json value for cache_channel_shape: []"},
        {R"({"cache_channel_shape": [100000, 100000, 100000]})",
         "Invalid metadata.json value for cache_channel_shape: [100000, 100000, 100000]"},
        {R"({"chunk_mel_frames": 9007199254740993})",
         "Invalid metadata.json value for chunk_mel_frames: 9007199254740993"},
    };
    for (const auto& [content, message] : cases) {
        EXPECT_EQ(refusal(content), message) << content;
    }
    // Each cache alone within the shape limit, but the stream's three copies of it beyond the memory budget.
    const std::string overBudget = refusal(R"({"cache_channel_shape": [16384, 16384]})");
    // Each cache is 16384 × 16384 float32 values, 1073741824 bytes, and three copies take
    // 3221225472 bytes, past the 2147483648-byte budget.
    EXPECT_EQ(overBudget.rfind("Invalid metadata.json: its arrays would take ", 0), 0u) << overBudget;
    EXPECT_NE(overBudget.find("beyond the budget of 2147483648; those sized by cache_channel_shape alone take "
                              "3221225472"),
              std::string::npos)
        << overBudget;
    // A negative prompt id is refused by the multilingual reader.
    EXPECT_THROW(NemotronMultilingualStreamingConfig::fromFile(write(R"({"prompt_dictionary": {"en": -4}})")),
                 ASRError);
}

// promptId ignores case, treats "_" like "-", drops a leading or trailing hyphen, falls back from
// a region such as "de-AT" to its bare language, and gives the "auto" id 101 for no language, an
// empty one or an unknown one.
TEST(NemotronMultilingualStreamingConfig, PromptIdMatchesLanguageCodes) {
    NemotronMultilingualStreamingConfig config;
    config.promptDictionary = {{"auto", 101}, {"en-US", 5}, {"de", 7}, {"pt-BR", 9}};
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {std::nullopt, 101}, {"", 101}, {"en_US", 5}, {"EN-us", 5}, {"de-AT", 7}, {"DE", 7},
        {"fr", 101},         {"pt_br", 9}, {"PT-br", 9}, {"-de", 7}, {"de-", 7}, {"en-US", 5}};
    for (const auto& [language, id] : cases) {
        EXPECT_EQ(config.promptId(language), id) << language.value_or("(none)");
    }
}

// Only 2240, 1120 and 560 ms are chunk sizes, listed from largest to smallest; each maps to a
// subdirectory and a repository whose sub-path is that subdirectory and whose folder name embeds
// the millisecond value.
TEST(NemotronChunkSize, CasesAndFolders) {
    EXPECT_EQ(NemotronChunkSize::fromRawValue(1000), std::nullopt);
    EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize(NemotronChunkSize::ms1120));
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory(), "nemotron_coreml_560ms");
    ASSERT_EQ(NemotronChunkSize::allCases().size(), 3u);
    EXPECT_EQ(NemotronChunkSize::allCases()[0].rawValue(), 2240);
    EXPECT_EQ(NemotronChunkSize::allCases()[2].rawValue(), 560);
    for (NemotronChunkSize size : NemotronChunkSize::allCases()) {
        EXPECT_EQ(size.repo().subPath(), size.subdirectory());
        EXPECT_EQ(size.repo().folderName(), "nemotron-streaming/" + std::to_string(size.rawValue()) + "ms");
    }
}
