/*
 * Tests OfflineEmbeddingExtractor on scripted filter-bank and embedding models together with a
 * PLDA transform. Harness wraps the shared scripted models in InstrumentedModel, so each test can
 * count calls, watch inputs or rewrite outputs. Expected values are computed independently: an
 * embedding is the mask's frame total times that voice's column of the scripted matrix, and rho is
 * the PLDA matrix applied to that embedding. The cases cover mask selection in a window,
 * resampling to the model's frame count, placing windows from a stream, batching and mask-reuse
 * skipping, failure propagation, and how construction checks model features and resolves input
 * shapes.
 */
#include "Sonoscribe/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "Support/BundleWriter.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/OfflineDiarizerBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::TemporaryDirectory;
using Config = OfflineDiarizerConfig;

// Function-local statics write and load the scripted bundles once per process; the folder lives as
// long as the models that read from it.
const OfflineDiarizerModels& scriptedModels() {
    static TemporaryDirectory folder;
    static const OfflineDiarizerModels models = test::makeScriptedOfflineModels(folder.path());
    return models;
}

// The extractor over instrumented copies of the scripted models.
struct Harness {
    // The extractor is built around the same wrapper objects the fields hold, so hooks set on
    // fbank or embedding after construction apply to later extractions. The extractor is declared
    // after both wrappers, so they exist when it is initialized.
    explicit Harness(Config config = {})
        : fbank(std::make_shared<test::InstrumentedModel>(scriptedModels().fbankModel)),
          embedding(std::make_shared<test::InstrumentedModel>(scriptedModels().embeddingModel)),
          extractor(fbank, embedding, PLDATransform(scriptedModels().pldaRhoModel, scriptedModels().pldaPsi),
                    std::move(config)) {}

    std::shared_ptr<test::InstrumentedModel> fbank;
    std::shared_ptr<test::InstrumentedModel> embedding;
    OfflineEmbeddingExtractor extractor;
};

// The expected embedding of a mask over frames of one voice: total × that voice's column; and its rho row.
std::vector<double> expectedEmbedding(double total, int voice) {
    // Element j is total × the scripted matrix entry (j, voice). For example, a 118-frame mask
    // gives 118 times the column.
    std::vector<double> embedding(256);
    for (std::size_t j = 0; j < embedding.size(); ++j) {
        embedding[j] = total * test::embeddingMatrix(static_cast<std::int64_t>(j), voice);
    }
    return embedding;
}
std::vector<double> expectedRho(const std::vector<double>& embedding) {
    // rho[i] sums pldaMatrix(i, j) × embedding[j] over all 256 j, giving 128 values.
    std::vector<double> rho(128, 0.0);
    for (std::size_t i = 0; i < rho.size(); ++i) {
        for (std::size_t j = 0; j < embedding.size(); ++j) {
            rho[i] += test::pldaMatrix(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)) * embedding[j];
        }
    }
    return rho;
}
// ASSERT_NEAR stops at the first differing element; rho gets a looser 1e-2 tolerance than the
// embedding's 1e-3.
void expectValues(const TimedEmbedding& timed, double total, int voice) {
    const std::vector<double> embedding = expectedEmbedding(total, voice);
    const std::vector<double> rho = expectedRho(embedding);
    ASSERT_EQ(timed.embedding256.size(), 256u);
    ASSERT_EQ(timed.rho128.size(), 128u);
    for (std::size_t j = 0; j < 256; ++j) ASSERT_NEAR(timed.embedding256[j], embedding[j], 1e-3) << j;
    for (std::size_t i = 0; i < 128; ++i) ASSERT_NEAR(timed.rho128[i], rho[i], 1e-2) << i;
}

// One window of 589 frames whose speaker masks are given as frame ranges [first, last].
struct Span {
    int speaker, first, last;
};
SegmentationOutput oneWindow(const std::vector<Span>& spans, double offset = 0.0) {
    // 589 frames by 3 speakers, all zero except the inclusive span ranges, which are set to 1.
    std::vector<std::vector<float>> weights(589, std::vector<float>(3, 0.0f));
    for (const Span& span : spans) {
        for (int f = span.first; f <= span.last; ++f) weights[static_cast<std::size_t>(f)][span.speaker] = 1.0f;
    }
    // One chunk at the given offset, with each frame lasting 10 / 589 s.
    return {{{}}, {weights}, 1, 589, 3, {offset}, 10.0 / 589};
}

TEST(OfflineDiarizerExtraction, MaskRulesOnAWindowOf589Frames) {
    struct Case {
        const char* name;
        std::vector<Span> spans;
        bool excludeOverlap;
        double minSegment;
        std::vector<int> kept;            // local speakers that yield an embedding, in order
        std::vector<double> totals;       // their chosen masks' totals
        std::vector<std::pair<int, int>> frames;  // their start and end frames
    };
    // 589 × 20 % = 117.8, so 117 frames are dropped and 118 kept. The overlap in frames 150–210
    // leaves speaker 0 with 10–149 (140) and speaker 1 with 211–400 (190); kept whole, they hold
    // 201 and 251. With spans 0–150 and 100–300, speaker 0's clean 0–99 (100) is dropped. At 3 s,
    // speaker 0's clean 0–149 (150) falls back to the full 200 frames.
    const Case cases[] = {
        {"117 frames are below 20 %", {{0, 0, 116}}, true, 1.0, {}, {}, {}},
        {"118 frames are kept", {{0, 0, 117}}, true, 1.0, {0}, {118}, {{0, 117}}},
        {"overlap leaves the masks", {{0, 10, 210}, {1, 150, 400}}, true, 1.0, {0, 1}, {140, 190},
         {{10, 149}, {211, 400}}},
        {"overlap kept when not excluded", {{0, 10, 210}, {1, 150, 400}}, false, 1.0, {0, 1}, {201, 251},
         {{10, 210}, {150, 400}}},
        {"overlap frames make a mask too small", {{0, 0, 150}, {1, 100, 300}}, true, 1.0, {1}, {150},
         {{151, 300}}},
        {"fallback to the full mask below minFrames at 3 s", {{0, 0, 199}, {1, 150, 500}}, true, 3.0, {0, 1},
         {200, 301}, {{0, 199}, {200, 500}}},
        {"speaker 2 alone, late in the window", {{2, 400, 588}}, true, 1.0, {2}, {189}, {{400, 588}}},
    };
    // 240000 samples is 15 s, which covers a window at 4 s plus its 10 s.
    const std::vector<float> audio(240000, test::scriptedSample(0, 2));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Config config;
        config.embedding.excludeOverlap = row.excludeOverlap;
        config.embedding.minSegmentDurationSeconds = row.minSegment;
        Harness harness(config);
        const auto result = harness.extractor.extractEmbeddings(audio, oneWindow(row.spans, 4.0));
        ASSERT_EQ(result.size(), row.kept.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            const TimedEmbedding& timed = result[i];
            EXPECT_EQ(timed.chunkIndex, 0);
            EXPECT_EQ(timed.speakerIndex, row.kept[i]);
            EXPECT_EQ(timed.startFrame, row.frames[i].first);
            EXPECT_EQ(timed.endFrame, row.frames[i].second);
            // Start is the offset plus start frame × 10 / 589 s; end uses the last frame + 1, so
            // it closes that frame.
            EXPECT_DOUBLE_EQ(timed.startTime, 4.0 + 10.0 / 589 * row.frames[i].first);
            EXPECT_DOUBLE_EQ(timed.endTime, 4.0 + 10.0 / 589 * (row.frames[i].second + 1));
            ASSERT_EQ(timed.frameWeights.size(), 589u);
            double total = 0;
            for (const float w : timed.frameWeights) total += w;
            // Weights are exactly 0 or 1, so their float sum can be compared exactly.
            EXPECT_EQ(total, row.totals[i]);
            // Voice 2, because every sample is scriptedSample(0, 2).
            expectValues(timed, row.totals[i], 2);
        }
    }
}

TEST(OfflineDiarizerExtraction, AnotherFrameCountIsResampledToTheWeightFrames) {
    const std::vector<float> audio(160000, test::scriptedSample(0, 2));
    // 294 frames with only speaker 1 active; the model expects 589.
    const std::vector<std::vector<float>> coarse(294, {0, 1, 0});
    Harness harness;
    std::vector<float> weights;
    // The hook copies the weights input the embedding model receives.
    harness.embedding->onInput = [&](const MLFeatureProvider& input) {
        const auto& array = *input.featureValue("weights")->multiArrayValue();
        weights.assign(array.count(), 0.0f);
        for (std::size_t i = 0; i < array.count(); ++i) weights[i] = static_cast<float>(array.value(i));
    };
    const auto result =
        harness.extractor.extractEmbeddings(audio, SegmentationOutput{{}, {coarse}, 1, 294, 3, {0.0}, 10.0 / 294});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].speakerIndex, 1);
    EXPECT_EQ(result[0].frameWeights, std::vector<float>(294, 1.0f));  // the mask before resampling
    EXPECT_EQ(result[0].endFrame, 293);
    EXPECT_EQ(weights, std::vector<float>(589, 1.0f));
    // After resampling, all 589 frames carry weight 1, so the embedding scales by 589.
    expectValues(result[0], 589, 2);
}

TEST(OfflineDiarizerExtraction, WindowsAreSkippedOrPlacedByTheirRules) {
    const Config config;
    Harness harness(config);
    std::vector<std::vector<float>> tails;
    // Samples 49999 and 50000 of every filter-bank input are recorded: the last sample a window
    // starting at 12.5 s can fill, and the first beyond it.
    harness.fbank->onInput = [&](const MLFeatureProvider& input) {
        const auto& audio = *input.featureValue("audio")->multiArrayValue();
        tails.push_back({static_cast<float>(audio.value(49999)), static_cast<float>(audio.value(50000))});
    };
    // 250000 samples is 15.625 s; a window at 12.5 s (sample 200000) has 50000 samples left.
    const std::vector<float> audio(250000, test::scriptedSample(0, 1));
    const std::vector<std::vector<float>> speaker0(589, {1, 0, 0});
    BlockingStream<SegmentationChunk> stream;
    stream.yield({0, 0.0, 10.0 / 589, {}, {}});                                           // no frames: skipped
    stream.yield({1, 2.0, 10.0 / 589, {}, std::vector<std::vector<float>>(589)});         // no speakers
    stream.yield({2, 12.5, 10.0 / 589, {}, speaker0});                                    // 50,000 samples left
    stream.yield({3, 16.0, 10.0 / 589, {}, speaker0});                                    // at the end: skipped
    // A non-finite offset is placed at chunk index × 10 s: index 4 gives 40 s, past the audio;
    // index 1 below gives 10 s.
    stream.yield({4, std::nan(""), 0.0, {}, speaker0});                                   // offset 40 s: skipped
    stream.yield({1, INFINITY, 0.0, {}, speaker0});                                       // offset 10 s
    // finish marks the end of the stream so extraction stops after the six chunks.
    stream.finish();
    CapturedOutput captured;
    const auto result = harness.extractor.extractEmbeddings(ArrayAudioSampleSource(audio), stream);
    const std::string error = captured.error();
    captured.restore();

    // Results follow stream order, not chunk index: chunk 2 comes before the chunk with index 1.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].chunkIndex, 2);
    EXPECT_DOUBLE_EQ(result[0].startTime, 12.5);
    EXPECT_EQ(result[1].chunkIndex, 1);
    EXPECT_DOUBLE_EQ(result[1].startTime, 10.0);
    // 10 s + 589 × (10 / 589) s = 20 s.
    EXPECT_DOUBLE_EQ(result[1].endTime, 20.0);  // a frame duration of 0 becomes 10 s / 589
    // Warm-up, then one batch of the three windows with samples; the short one ends in zeros.
    ASSERT_EQ(tails.size(), 4u);
    // The warm-up input is all zeros. The window at 12.5 s holds a real sample at 49999 and
    // padding at 50000, and the window at 10 s holds real samples at both.
    EXPECT_EQ(tails[0], (std::vector<float>{0, 0}));
    EXPECT_EQ(tails[2], (std::vector<float>{8, 0}));
    EXPECT_EQ(tails[3], (std::vector<float>{8, 8}));
    EXPECT_NE(error.find("[Profiling] Embedding timings: fbankTotal="), std::string::npos) << error;
    // The whole run fit in one filter-bank batch and one PLDA batch.
    EXPECT_NE(error.find("batches(fbank=1, plda=1)"), std::string::npos) << error;

    // Rows shorter than the first are refused.
    std::vector<std::vector<float>> ragged = speaker0;
    // Row 7 holds 1 value while the first row holds 3.
    ragged[7] = {1};
    try {
        harness.extractor.extractEmbeddings(audio, SegmentationOutput{{}, {ragged}, 1, 589, 3, {0.0}, 10.0 / 589});
        FAIL() << "extracted from ragged weights";
    } catch (const OfflineDiarizationError& failure) {
        EXPECT_STREQ(failure.what(),
                     "Processing failed: Speaker weights of chunk 0 hold a row of 1 values, expected 3");
    }
}

TEST(OfflineDiarizerExtraction, BatchesReuseAndTheEmptyRun) {
    // 40 windows of three valid speakers: filter-bank batches of 32 and 8, PLDA batches of 32, 32, 32, 24.
    std::vector<std::vector<float>> threeSpeakers(589, {0, 0, 0});
    // f × 3 / 589 splits the frames: speaker 0 gets 0–196 (197 frames), speaker 1 gets 197–392
    // (196) and speaker 2 gets 393–588 (196).
    for (std::size_t f = 0; f < 589; ++f) threeSpeakers[f][f * 3 / 589] = 1.0f;
    SegmentationOutput forty{{}, std::vector(40, threeSpeakers), 40, 589, 3, {}, 10.0 / 589};
    // Offsets run 0 to 19.5 s; the last window ends at 29.5 s, inside the 30 s of audio.
    for (int k = 0; k < 40; ++k) forty.chunkOffsets.push_back(k * 0.5);
    const std::vector<float> audio(480000, test::scriptedSample(0, 3));
    {
        Harness harness;
        CapturedOutput captured;
        const auto result = harness.extractor.extractEmbeddings(audio, forty);
        const std::string error = captured.error();
        EXPECT_EQ(result.size(), 120u);
        EXPECT_NE(error.find("batches(fbank=2, plda=4)"), std::string::npos) << error;
        EXPECT_EQ(error.find("skipped="), std::string::npos);
        // 121 calls: one warm-up plus one for each of the 120 embeddings.
        EXPECT_EQ(harness.embedding->calls, 121);
        // The last result is speaker 2 of the last window, whose mask holds 196 frames.
        expectValues(result.back(), 196, 3);
    }

    struct Case {
        const char* name;
        std::int64_t batchSize;
        float threshold;
        int embeddingRuns;  // after the warm-up
        const char* skipped;
    };
    const Case cases[] = {
        {"identical masks in one batch", 32, 0.95f, 6, "skipped=114/120"},
        {"one window per batch", 1, 0.95f, 120, nullptr},
        {"a threshold of 0 reuses any mask", 32, 0.0f, 6, "skipped=114/120"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Config config;
        config.embedding.batchSize = row.batchSize;
        config.embedding.skipStrategy = Config::EmbeddingSkipStrategy::maskSimilarity(row.threshold);
        Harness harness(config);
        CapturedOutput captured;
        const auto result = harness.extractor.extractEmbeddings(audio, forty);
        const std::string error = captured.error();
        EXPECT_EQ(result.size(), 120u);
        EXPECT_EQ(harness.embedding->calls - 1, row.embeddingRuns);
        EXPECT_EQ(error.find("skipped=") != std::string::npos, row.skipped != nullptr) << error;
        if (row.skipped) {
            EXPECT_NE(error.find(row.skipped), std::string::npos) << error;
        }
        // Index 37 is window 12 × 3 + 1, so speaker 1 with 196 frames, whether computed or reused.
        expectValues(result[37], 196, 3);
    }

    // Different masks under one speaker index are not reused at a high threshold, but are at 0.
    SegmentationOutput shifted{{}, {threeSpeakers, threeSpeakers}, 2, 589, 3, {0.0, 1.0}, 10.0 / 589};
    // The second window's rows are rotated by 150 frames, so its masks differ from the first
    // window's under the same speaker indices.
    std::rotate(shifted.speakerWeights[1].begin(), shifted.speakerWeights[1].begin() + 150,
                shifted.speakerWeights[1].end());
    // At 0.95 nothing is reused: 2 windows × 3 = 6 runs. At 0 the second window reuses all three:
    // 3 runs.
    for (const auto& [threshold, runs] : {std::pair{0.95f, 6}, std::pair{0.0f, 3}}) {
        Config config;
        config.embedding.skipStrategy = Config::EmbeddingSkipStrategy::maskSimilarity(threshold);
        Harness harness(config);
        harness.extractor.extractEmbeddings(audio, shifted);
        EXPECT_EQ(harness.embedding->calls - 1, runs) << threshold;
    }

    // Nothing to do: no embeddings, no profiling line.
    Harness harness;
    // A stream finished with no chunks.
    BlockingStream<SegmentationChunk> empty;
    empty.finish();
    CapturedOutput captured;
    EXPECT_TRUE(harness.extractor.extractEmbeddings(ArrayAudioSampleSource(audio), empty).empty());
    EXPECT_EQ(captured.error().find("[Profiling]"), std::string::npos);
}

TEST(OfflineDiarizerExtraction, StreamFailureCancellationAndModelFailures) {
    const std::vector<float> audio(160000, test::scriptedSample(0, 1));
    const std::vector<std::vector<float>> speaker0(589, {1, 0, 0});
    Harness harness;
    {
        BlockingStream<SegmentationChunk> stream;
        stream.yield({0, 0.0, 10.0 / 589, {}, speaker0});
        // The stream ends with an error, and extraction rethrows it after the one good chunk.
        stream.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
        EXPECT_THROW(harness.extractor.extractEmbeddings(ArrayAudioSampleSource(audio), stream), std::runtime_error);
    }
    {
        BlockingStream<SegmentationChunk> stream;
        stream.yield({0, 0.0, 10.0 / 589, {}, speaker0});
        stream.finish();
        const CancellationToken token = CancellationToken::make();
        // The token is cancelled before extraction starts, so the run ends in CancellationError.
        token.cancel();
        EXPECT_THROW(harness.extractor.extractEmbeddings(ArrayAudioSampleSource(audio), stream, token),
                     CancellationError);
    }
    const SegmentationOutput one{{}, {speaker0}, 1, 589, 3, {0.0}, 10.0 / 589};
    // The embedding output is swapped for a float16 copy to show that half-precision outputs are
    // read.
    harness.embedding->rewriteOutput = [](MLFeatureDictionary& features) {
        const auto& embedding = *features.at("embedding").multiArrayValue();
        auto half = MLMultiArray::make(embedding.shape(), MLMultiArrayDataType::float16);
        for (std::size_t i = 0; i < embedding.count(); ++i) half->setValue(i, embedding.value(i));
        features["embedding"] = MLFeatureValue(half);
    };
    const SegmentationOutput small = oneWindow({{0, 0, 117}});
    // 118 frames of speaker 0 over voice 1 audio.
    expectValues(harness.extractor.extractEmbeddings(audio, small).at(0), 118, 1);  // float16, widened exactly
    harness.embedding->rewriteOutput = [](MLFeatureDictionary& features) {
        // A 255-wide output is refused because the PLDA step needs 256 values.
        features["embedding"] = MLFeatureValue(MLMultiArray::make({1, 255}, MLMultiArrayDataType::float32));
    };
    try {
        harness.extractor.extractEmbeddings(audio, one);
        FAIL() << "projected a short embedding";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Invalid configuration: Expected 256-dim embeddings, got 255");
    }
    harness.embedding->rewriteOutput = [](MLFeatureDictionary& features) { features.erase("embedding"); };
    try {
        harness.extractor.extractEmbeddings(audio, one);
        FAIL() << "extracted without an embedding output";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Embedding model missing embedding output");
    }
    // The embedding hook is cleared so the next error can only come from the filter bank.
    harness.embedding->rewriteOutput = nullptr;
    harness.fbank->rewriteOutput = [](MLFeatureDictionary& features) { features.erase("fbank_features"); };
    try {
        harness.extractor.extractEmbeddings(audio, one);
        FAIL() << "extracted without filter-bank features";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: FBANK model missing fbank_features output at batch index 0");
    }
}

// A bundle with the given multi-array inputs (all [1, n]) passing its first input on as each output.
fs::path passThrough(const fs::path& bundle, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs) {
    // Each output is an identity of the first input, all [1, 4] fp32, so the bundle has exactly
    // the named features and nothing more.
    test::BundleWriter m;
    for (const std::string& input : inputs) m.input(input, {"fp32", {1, 4}});
    for (const std::string& output : outputs) {
        m.op("identity", {{"x", inputs.front()}}, {{output, {"fp32", {1, 4}}}});
        m.output(output);
    }
    return m.write(bundle);
}

TEST(OfflineDiarizerExtraction, ConstructionNeedsEveryFeatureAndResolvesShapes) {
    TemporaryDirectory folder;
    const auto& models = scriptedModels();
    const auto load = [&](const std::string& name, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs) {
        return MLModel::load(passThrough(folder.path() / (name + ".mlmodelc"), inputs, outputs));
    };
    struct Case {
        const char* name;
        std::shared_ptr<MLModel> fbank, embedding;
        const char* message;
    };
    // Scripted models are put in the wrong roles, for example the embedding model as filter bank,
    // which lacks an audio input.
    const Case cases[] = {
        {"filter bank without audio", models.embeddingModel, models.embeddingModel,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {"filter bank without features", models.segmentationModel, models.embeddingModel,
         "FBANK model missing `fbank_features` multiarray output"},
        {"embedding without features", models.fbankModel, models.pldaRhoModel,
         "Embedding model missing `fbank_features` multiarray input"},
        {"embedding without weights", models.fbankModel, load("NoWeights", {"fbank_features"}, {"embedding"}),
         "Embedding model missing `weights` multiarray input"},
        {"embedding without output", models.fbankModel, load("NoOutput", {"fbank_features", "weights"}, {"other"}),
         "Embedding model missing `embedding` multiarray output"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            OfflineEmbeddingExtractor(row.fbank, row.embedding, PLDATransform(models.pldaRhoModel, {}), Config());
            ADD_FAILURE() << "constructed";
        } catch (const OfflineDiarizationError& error) {
            // message() holds the text of the error.
            EXPECT_EQ(error.message(), row.message);
        }
    }

    const OfflineEmbeddingExtractor plain(models.fbankModel, models.embeddingModel,
                                          PLDATransform(models.pldaRhoModel, {}), Config());
    // Shapes are read from the scripted models: 160000 audio samples and 589 weight frames.
    EXPECT_EQ(plain.fbankInputShape(), (std::vector<std::int64_t>{1, 1, 160000}));
    EXPECT_EQ(plain.audioSampleCount(), 160000);
    EXPECT_EQ(plain.weightInputShape(), (std::vector<std::int64_t>{1, 589}));
    EXPECT_EQ(plain.weightFrameCount(), 589);
    // The batch limit is clamped to 1–32: 0 gives 1, 100 gives 32, and 7 stays 7.
    for (const auto& [batch, limit] : {std::pair{0, 1}, std::pair{100, 32}, std::pair{7, 7}}) {
        Config config;
        config.embedding.batchSize = batch;
        EXPECT_EQ(OfflineEmbeddingExtractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, {}), config)
                      .modelBatchLimit(),
                  limit);
    }
    test::ScriptedModelShape shorter;
    shorter.window = 80000;
    shorter.hop = 135;
    const auto fbank80000 = MLModel::load(test::writeScriptedFbank(folder.path() / "F80000.mlmodelc", shorter));
    // A smaller filter-bank window sets the audio sample count to 80000.
    EXPECT_EQ(OfflineEmbeddingExtractor(fbank80000, models.embeddingModel, PLDATransform(models.pldaRhoModel, {}),
                                        Config())
                  .audioSampleCount(),
              80000);
    test::ScriptedModelShape longer;
    longer.window = 200000;
    const auto fbank200000 = MLModel::load(test::writeScriptedFbank(folder.path() / "F200000.mlmodelc", longer));
    const OfflineEmbeddingExtractor wide(fbank200000, models.embeddingModel, PLDATransform(models.pldaRhoModel, {}),
                                         Config());
    EXPECT_EQ(wide.fbankInputShape(), (std::vector<std::int64_t>{1, 1, 200000}));
    // A larger 200000 input keeps the shape as declared but still feeds 160000 samples.
    EXPECT_EQ(wide.audioSampleCount(), 160000);
}

TEST(OfflineDiarizerExtraction, ShapeResolvers) {
    using Extractor = OfflineEmbeddingExtractor;
    const auto constraint = [](std::vector<std::int64_t> shape, std::vector<std::vector<std::int64_t>> enumerated,
                               std::vector<MLSizeRange> ranges) {
        MLMultiArrayConstraint c;
        c.shape = std::move(shape);
        c.shapeConstraint.enumeratedShapes = std::move(enumerated);
        c.shapeConstraint.sizeRangeForDimension = std::move(ranges);
        return c;
    };
    // A zero or negative last dimension resolves to its neighbour 589; with no positive neighbour,
    // or no constraint at all, the fallback 7 is used.
    const MLMultiArrayConstraint flexibleZero = constraint({1, 589, 0}, {}, {});
    const MLMultiArrayConstraint flexibleMinus = constraint({1, 589, -1}, {}, {});
    const MLMultiArrayConstraint noNeighbour = constraint({0, -1}, {}, {});
    EXPECT_EQ(Extractor::resolveElementCount(&flexibleZero, 7), 589);
    EXPECT_EQ(Extractor::resolveElementCount(&flexibleMinus, 7), 589);
    EXPECT_EQ(Extractor::resolveElementCount(&noNeighbour, 7), 7);
    EXPECT_EQ(Extractor::resolveElementCount(nullptr, 7), 7);
    const MLMultiArrayConstraint empty = constraint({}, {}, {});
    // An empty shape resolves to the fallback, and its dimension hint is 0.
    EXPECT_EQ(Extractor::resolveElementCount(&empty, 589), 589);
    EXPECT_EQ(Extractor::dimensionHint(empty), 0);
    EXPECT_EQ(Extractor::sanitizedShape(empty, {1, 589}), (std::vector<std::int64_t>{1, 589}));

    // Enumerated shapes win over the declared shape: the hint is the rank of the first entry, and
    // sanitizedShape returns that entry.
    const MLMultiArrayConstraint enumerated = constraint({1, 2}, {{1, 1, 300}, {1, 1, 600}}, {});
    EXPECT_EQ(Extractor::dimensionHint(enumerated), 3);
    EXPECT_EQ(Extractor::sanitizedShape(enumerated, {9}), (std::vector<std::int64_t>{1, 1, 300}));
    // Three ranges give a hint of 3, and the sanitized result takes the rank-3 form {1, 589, 589}
    // from the {1, 589} fallback.
    const MLMultiArrayConstraint ranged = constraint({}, {}, {{1, 4}, {0, -1}, {-3, 5}});
    EXPECT_EQ(Extractor::dimensionHint(ranged), 3);
    EXPECT_EQ(Extractor::sanitizedShape(ranged, {1, 589}), (std::vector<std::int64_t>{1, 589, 589}));
    // Positive dimensions are kept, and the zero is taken from the fallback at the same position:
    // {1, 589, 160000}.
    EXPECT_EQ(Extractor::sanitizedShape(flexibleZero, {1, 1, 160000}), (std::vector<std::int64_t>{1, 589, 160000}));
    // Dimensions that are not positive, with no fallback value, become 1: {0, 0} gives {1, 1}, and
    // the 0 in {0, 5} gives 1.
    EXPECT_EQ(Extractor::sanitizedShape(std::vector<std::int64_t>{0, 0}, {}), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(Extractor::sanitizedShape(std::vector<std::int64_t>{}, {0, 5}), (std::vector<std::int64_t>{1, 5}));
}

}  // namespace
}  // namespace sonoscribe
