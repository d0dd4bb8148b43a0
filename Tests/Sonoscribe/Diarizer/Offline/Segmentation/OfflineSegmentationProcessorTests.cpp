/*
 * Drives OfflineSegmentationProcessor with a scripted segmentation model whose per-frame class
 * scores follow codes written into the audio samples, so every decoded frame can be traced back to
 * the sample it came from. The audio is cut into overlapping windows and predicted in batches of
 * up to 32 after a one-window warm-up. Each frame decodes to its arg-max powerset class and
 * log-probabilities, and each window is handed to an optional chunk handler. The tests cover
 * window layout and batching, decoding and renormalisation, outputs with other types, strides or
 * window counts, refused outputs, an empty source, failing predictions and cancellation.
 */
#include "Sonoscribe/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <numeric>

#include <gtest/gtest.h>

#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/OfflineDiarizerBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using test::ScriptedModelShape;
using test::ScriptedTurn;
using test::scriptedSample;
using tallowin::test::TemporaryDirectory;

// The scripted segmentation model of a shape, written and loaded once per shape.
std::shared_ptr<MLModel> scriptedModel(const ScriptedModelShape& shape = {}) {
    // The folder, mutex and cache are shared by every test, so each distinct shape is written and
    // loaded once.
    static TemporaryDirectory folder;
    static std::mutex mutex;
    using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    static std::map<Key, std::shared_ptr<MLModel>> models;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty entry before size() is read below, so each new shape takes a
    // distinct file name.
    auto& model = models[{shape.window, shape.frames, shape.hop, shape.classes}];
    if (!model) {
        const std::string name = "S" + std::to_string(models.size()) + ".mlmodelc";
        model = MLModel::load(test::writeScriptedSegmentation(folder.path() / name, shape));
    }
    return model;
}

// The speakers of each powerset class, as a frame's weights.
std::vector<float> weightsOf(int powersetClass) {
    std::vector<float> weights(3, 0.0f);
    // Classes from 7 up are clamped to 7 and read as class 7's speakers; each speaker listed in
    // the powerset entry gets weight 1 out of three speakers.
    for (const int speaker : OfflineSegmentationProcessor::powerset()[std::min(powersetClass, 7)]) {
        weights[static_cast<std::size_t>(speaker)] = 1.0f;
    }
    return weights;
}

// Every decoded frame must carry the class scripted at its sample (silence past the end of the audio).
void expectWindowsFollowScript(const SegmentationOutput& output, const std::vector<float>& samples,
                               std::int64_t step, const ScriptedModelShape& shape = {}) {
    for (std::int64_t k = 0; k < output.numChunks; ++k) {
        for (std::int64_t f = 0; f < output.numFrames; ++f) {
            // Frame f of window k starts at sample k · step + f · hop. The scripted class is the
            // sample value modulo 8, and a frame past the last sample reads as silence.
            const std::int64_t sample = k * step + f * shape.hop;
            const float code =
                sample < static_cast<std::int64_t>(samples.size()) ? samples[static_cast<std::size_t>(sample)] : 0.0f;
            ASSERT_EQ(output.speakerWeights[static_cast<std::size_t>(k)][static_cast<std::size_t>(f)],
                      weightsOf(static_cast<int>(std::fmod(code, 8.0f))))
                << "window " << k << " frame " << f;
        }
    }
}

TEST(OfflineDiarizerSegmentation, WindowsCoverTheSourceInBatchesOfUpToThirtyTwo) {
    // With the default config a window spans 160,000 samples (10 s) and steps 32,000 (2 s) at
    // 16,000 samples per second.
    const OfflineDiarizerConfig config;
    const OfflineSegmentationProcessor processor;
    struct Case {
        const char* name;
        std::int64_t samples;
        std::vector<double> offsets;  // empty: not checked
        std::vector<std::int64_t> batches;
    };
    const Case cases[] = {
        {"one sample", 1, {0.0}, {1}},
        {"exactly one window", 160000, {0.0, 2.0, 4.0, 6.0, 8.0}, {5}},
        {"33 windows", 32 * 32000 + 1, {}, {32, 1}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto model = std::make_shared<test::InstrumentedModel>(scriptedModel());
        std::vector<std::int64_t> batches;
        model->onInput = [&](const MLFeatureProvider& input) {
            batches.push_back(input.featureValue("audio")->multiArrayValue()->shape()[0]);
        };
        // Turns of every class, repeating every 0.7 s, so each window holds a different pattern.
        std::vector<ScriptedTurn> turns;
        // Turns of 11,200 samples each, cycling through classes 0 to 6.
        for (std::int64_t start = 0, c = 0; start < row.samples; start += 11200, ++c) {
            turns.push_back({start, start + 11200, static_cast<double>(c % 7), 1});
        }
        const std::vector<float> samples = test::scriptedRecording(row.samples, turns);
        std::vector<std::int64_t> indices;
        // Standard error is captured during the run so the profiling line can be searched, and
        // restored before any assertion prints.
        tallowin::test::CapturedOutput captured;
        const SegmentationOutput output =
            processor.process(ArrayAudioSampleSource(samples), *model, config, [&](const SegmentationChunk& chunk) {
                indices.push_back(chunk.chunkIndex);
                return SegmentationChunkContinuation::proceed;
            });
        const std::string error = captured.error();
        captured.restore();

        // One window per started step: 32 · 32,000 + 1 samples give 33 windows, predicted as
        // batches of 32 and 1.
        const std::int64_t windows = (row.samples + 31999) / 32000;
        EXPECT_EQ(output.numChunks, windows);
        EXPECT_EQ(output.numFrames, 589);
        EXPECT_EQ(output.numSpeakers, 3);
        EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);
        std::vector<std::int64_t> expectedIndices(static_cast<std::size_t>(windows));
        std::iota(expectedIndices.begin(), expectedIndices.end(), 0);
        EXPECT_EQ(indices, expectedIndices);
        if (!row.offsets.empty()) {
            EXPECT_EQ(output.chunkOffsets, row.offsets);
        }
        // Window k starts at 2 · k seconds.
        EXPECT_DOUBLE_EQ(output.chunkOffsets.back(), 2.0 * static_cast<double>(windows - 1));
        std::vector<std::int64_t> expectedBatches{1};  // the warm-up
        expectedBatches.insert(expectedBatches.end(), row.batches.begin(), row.batches.end());
        EXPECT_EQ(batches, expectedBatches);
        expectWindowsFollowScript(output, samples, 32000);
        // The timings line reports the window count before its other fields.
        const std::string line = "[Profiling] Segmentation timings: windows=" + std::to_string(windows) + " prepare";
        EXPECT_NE(error.find(line), std::string::npos) << error;
    }
}

TEST(OfflineDiarizerSegmentation, DecodesTheArgMaxClassAndRenormalisesScores) {
    const OfflineDiarizerConfig config;
    struct Case {
        const char* name;
        std::int64_t classes;
        double code;
        std::vector<float> speakers;
    };
    const Case cases[] = {
        {"silence", 7, 0, {0, 0, 0}},           {"speaker 0", 7, 1, {1, 0, 0}},
        {"speaker 2", 7, 3, {0, 0, 1}},         {"speakers 0 and 1", 7, 4, {1, 1, 0}},
        {"speakers 1 and 2", 7, 6, {0, 1, 1}},  {"tie goes to the lower class", 7, 2.5, {0, 1, 0}},
        {"class 7 of eight", 8, 7, {1, 1, 1}},  {"a 7-class model decodes class 7 as class 6", 7, 7, {0, 1, 1}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ScriptedModelShape shape;
        shape.classes = row.classes;
        // Every sample carries the same code, so each frame of the single window scores alike.
        const float code = scriptedSample(row.code, 1);
        const std::vector<float> samples(1000, code);
        const SegmentationOutput output =
            OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *scriptedModel(shape), config);
        ASSERT_EQ(output.numChunks, 1);
        const auto& frame = output.logProbs[0][0];
        // The class count comes from the model's output, 7 or 8 here.
        ASSERT_EQ(static_cast<std::int64_t>(frame.size()), row.classes);
        EXPECT_EQ(output.speakerWeights[0][0], row.speakers);
        double sum = 0;
        for (const float value : frame) sum += std::exp(value);
        // The scores are renormalised into log-probabilities whose exponentials sum to 1.
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // Log-probabilities keep the score differences: −(code − c)² shifted by one constant.
        const double codeClass = std::fmod(code, 8.0);
        for (std::size_t c = 1; c < frame.size(); ++c) {
            // Class c scores −(x − c)², so frame[c] − frame[0] = x² − (x − c)². For x = 1 and c =
            // 1 that is 1.
            const double expected = std::pow(codeClass, 2) - std::pow(codeClass - static_cast<double>(c), 2);
            EXPECT_NEAR(frame[c] - frame[0], expected, 1e-3) << c;
        }
    }

    // A ninth class acts as class 7.
    ScriptedModelShape nine;
    nine.classes = 9;
    auto ninth = std::make_shared<test::InstrumentedModel>(scriptedModel(nine));
    ninth->rewriteOutput = [](MLFeatureDictionary& features) {
        const auto shape = features.at("segments").multiArrayValue()->shape();
        auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        // Setting every ninth value from index 8 makes class 8 win in every frame, and it decodes
        // to class 7's three speakers.
        for (std::size_t i = 8; i < array->count(); i += 9) array->setValue(i, 5.0);
        features["segments"] = MLFeatureValue(array);
    };
    EXPECT_EQ(OfflineSegmentationProcessor()
                  .process(ArrayAudioSampleSource({scriptedSample(1, 1)}), *ninth, config)
                  .speakerWeights[0][9],
              weightsOf(7));

    // Equal scores: every class at −ln(C), no speech.
    auto flat = std::make_shared<test::InstrumentedModel>(scriptedModel());
    flat->rewriteOutput = [](MLFeatureDictionary& features) {
        const auto shape = features.at("segments").multiArrayValue()->shape();
        // A zeroed output gives all seven classes equal scores: log-probabilities of −ln 7 each,
        // and the tie resolves to class 0, silence.
        features["segments"] = MLFeatureValue(MLMultiArray::make(shape, MLMultiArrayDataType::float32));
    };
    const SegmentationOutput output =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource({scriptedSample(3, 1)}), *flat, config);
    for (const float value : output.logProbs[0][5]) EXPECT_NEAR(value, -std::log(7.0f), 1e-6);
    EXPECT_EQ(output.speakerWeights[0][5], (std::vector<float>{0, 0, 0}));
}

TEST(OfflineDiarizerSegmentation, WindowsOfAnyLengthReachTheModelIntactAtTheRowStride) {
    // 160,008 samples per window is not a multiple of 16: the batch tensor's rows are padded.
    OfflineDiarizerConfig config;
    config.segmentation.windowDurationSeconds = 10.0005;
    config.segmentation.stepRatio = 0.5;
    ScriptedModelShape shape;
    shape.window = 160008;
    // 10.0005 s at 16,000 samples per second gives 160,008 samples, and a step ratio of 0.5 gives
    // a step of 80,004.
    ASSERT_EQ(config.samplesPerWindow(), shape.window);
    std::vector<ScriptedTurn> turns;
    for (std::int64_t start = 0, c = 1; start < 400000; start += 5000, ++c) {
        turns.push_back({start, start + 5000, static_cast<double>(c % 7), 2});
    }
    const std::vector<float> samples = test::scriptedRecording(400000, turns);
    const SegmentationOutput output =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *scriptedModel(shape), config);
    // Offsets 0, 80,004, 160,008, 240,012 and 320,016 samples: five windows cover 400,000 samples.
    EXPECT_EQ(output.numChunks, 5);
    expectWindowsFollowScript(output, samples, config.samplesPerStep(), shape);

    // Windows that do not overlap are read whole.
    config.segmentation.stepRatio = 1.0;
    const SegmentationOutput whole =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *scriptedModel(shape), config);
    // A step of a whole window gives three windows, starting 10.0005 s apart.
    EXPECT_EQ(whole.chunkOffsets, (std::vector<double>{0.0, 160008.0 / 16000, 320016.0 / 16000}));
    expectWindowsFollowScript(whole, samples, 160008, shape);
}

TEST(OfflineDiarizerSegmentation, AHandlerThatStopsGetsOneChunkAndTheOutputStaysWhole) {
    const OfflineDiarizerConfig config;
    // 200,000 samples give seven windows; the first frame of window 0 is class 1, speaker 0 alone.
    const std::vector<float> samples = test::scriptedRecording(200000, {{0, 60000, 1, 1}, {60000, 200000, 2, 2}});
    const ArrayAudioSampleSource source(samples);
    int calls = 0;
    const SegmentationOutput stopped =
        OfflineSegmentationProcessor().process(source, *scriptedModel(), config, [&](const SegmentationChunk& chunk) {
            ++calls;
            EXPECT_EQ(chunk.chunkIndex, 0);
            EXPECT_EQ(chunk.speakerWeights[0], weightsOf(1));
            return SegmentationChunkContinuation::stop;
        });
    EXPECT_EQ(calls, 1);
    const SegmentationOutput plain = OfflineSegmentationProcessor().process(source, *scriptedModel(), config);
    // Stopping only ends the handler calls: the returned output still holds all seven windows,
    // equal to a run without a handler.
    EXPECT_EQ(stopped.numChunks, 7);
    EXPECT_EQ(stopped.speakerWeights, plain.speakerWeights);
    EXPECT_EQ(stopped.logProbs, plain.logProbs);
    EXPECT_EQ(stopped.chunkOffsets, plain.chunkOffsets);
}

// Output rewrites: another element type or layout, or fewer windows than sent.
std::shared_ptr<MLMultiArray> rewritten(const MLMultiArray& source, std::vector<std::int64_t> shape,
                                        MLMultiArrayDataType type, std::int64_t padding) {
    // Row-major strides, with padding added to the last dimension's extent when computing the
    // stride of the one before it. For {32, 589, 7} and padding 5 the strides are {589 · 12, 12,
    // 1}. Values are copied by logical index, so only the layout changes.
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t d = shape.size() - 1; d-- > 0;) {
        strides[d] = strides[d + 1] * (shape[d + 1] + (d + 2 == shape.size() ? padding : 0));
    }
    auto array = MLMultiArray::make(shape, type, strides, true);
    for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, source.value(i));
    return array;
}

TEST(OfflineDiarizerSegmentation, OutputsAreReadByTypeAndStridesAndNoWindowIsDropped) {
    const OfflineDiarizerConfig config;
    std::vector<ScriptedTurn> turns;
    for (std::int64_t start = 0, c = 0; start < 260000; start += 9000, ++c) {
        turns.push_back({start, start + 9000, static_cast<double>(c % 7), 3});
    }
    const std::vector<float> samples = test::scriptedRecording(260000, turns);
    const ArrayAudioSampleSource source(samples);
    const SegmentationOutput reference = OfflineSegmentationProcessor().process(source, *scriptedModel(), config);
    // 260,000 samples give nine windows, sent as one batch of nine after the warm-up.
    ASSERT_EQ(reference.numChunks, 9);

    struct Case {
        const char* name;
        std::function<std::shared_ptr<MLMultiArray>(const MLMultiArray&)> rewrite;
        int predictions;  // after the warm-up
    };
    // A rank-2 output holds one window per prediction, and a batch cut to four windows leaves
    // windows missing; either way, extra predictions recover every window, nine and six
    // respectively.
    const Case cases[] = {
        {"float16",
         [](const MLMultiArray& a) { return rewritten(a, a.shape(), MLMultiArrayDataType::float16, 0); }, 1},
        {"padded strides",
         [](const MLMultiArray& a) { return rewritten(a, a.shape(), MLMultiArrayDataType::float32, 5); }, 1},
        {"rank 2: one window per output",
         [](const MLMultiArray& a) {
             return rewritten(a, {a.shape()[1], a.shape()[2]}, MLMultiArrayDataType::float32, 0);
         },
         9},
        {"the first four windows of a batch",
         [](const MLMultiArray& a) {
             return rewritten(a, {std::min<std::int64_t>(4, a.shape()[0]), a.shape()[1], a.shape()[2]},
                              MLMultiArrayDataType::float32, 0);
         },
         6},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto model = std::make_shared<test::InstrumentedModel>(scriptedModel());
        model->rewriteOutput = [&](MLFeatureDictionary& features) {
            features["segments"] = MLFeatureValue(row.rewrite(*features.at("segments").multiArrayValue()));
        };
        std::vector<std::int64_t> indices;
        const SegmentationOutput output =
            OfflineSegmentationProcessor().process(source, *model, config, [&](const SegmentationChunk& chunk) {
                indices.push_back(chunk.chunkIndex);
                return SegmentationChunkContinuation::proceed;
            });
        EXPECT_EQ(model->calls - 1, row.predictions);
        EXPECT_EQ(output.numChunks, 9);
        EXPECT_EQ(indices.size(), 9u);
        EXPECT_EQ(output.chunkOffsets, reference.chunkOffsets);
        EXPECT_EQ(output.speakerWeights, reference.speakerWeights);
        for (std::size_t k = 0; k < 9; ++k) {
            for (std::size_t f = 0; f < 589; ++f) {
                for (std::size_t c = 0; c < 7; ++c) {
                    // The tolerance of 0.05 absorbs the float16 rounding of the scores.
                    ASSERT_NEAR(output.logProbs[k][f][c], reference.logProbs[k][f][c], 0.05);
                }
            }
        }
    }
}

TEST(OfflineDiarizerSegmentation, RefusesUnusableOutputsAndEmptySources) {
    const OfflineDiarizerConfig config;
    // 70,000 samples give three windows.
    const ArrayAudioSampleSource source(std::vector<float>(70000, scriptedSample(1, 1)));
    struct Case {
        const char* name;
        std::function<void(MLFeatureDictionary&)> rewrite;
        const char* message;
    };
    const auto replace = [](std::shared_ptr<MLMultiArray> array) {
        return [array](MLFeatureDictionary& features) {
            // The replacement is the only feature left, so the processor has to read it as the
            // segmentation output.
            features.clear();
            features["segments"] = MLFeatureValue(array);
        };
    };
    const Case cases[] = {
        {"no multi-array",
         [](MLFeatureDictionary& features) {
             features.clear();
             features["label"] = MLFeatureValue::ofString("x");
             features["score"] = MLFeatureValue::ofDouble(1);
         },
         "Processing failed: Segmentation model missing expected multiarray output. Available: [\"label\", \"score\"]"},
        {"rank 4", replace(MLMultiArray::make({1, 1, 589, 7}, MLMultiArrayDataType::float32)),
         "Processing failed: Unexpected segmentation output shape [1, 1, 589, 7]"},
        {"no classes", replace(MLMultiArray::make({3, 589, 0}, MLMultiArrayDataType::float32)),
         "Processing failed: Unexpected segmentation output shape [3, 589, 0]"},
        {"int32", replace(MLMultiArray::make({3, 589, 7}, MLMultiArrayDataType::int32)),
         "Processing failed: Segmentation output segments is int32, expected float32 or float16"},
        {"no window at all", replace(MLMultiArray::make({0, 589, 7}, MLMultiArrayDataType::float32)),
         "Processing failed: Segmentation output holds no window for the window at sample 0"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto model = std::make_shared<test::InstrumentedModel>(scriptedModel());
        model->rewriteOutput = row.rewrite;
        try {
            OfflineSegmentationProcessor().process(source, *model, config);
            ADD_FAILURE() << "decoded";
        } catch (const OfflineDiarizationError& error) {
            // Every refusal is of kind processingFailed.
            EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_STREQ(error.what(), row.message);
        }
    }

    auto model = std::make_shared<test::InstrumentedModel>(scriptedModel());
    try {
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource({}), *model, config);
        ADD_FAILURE() << "decoded silence";
    } catch (const OfflineDiarizationError& error) {
        // An empty source is reported as no speech, before the warm-up or any prediction.
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    EXPECT_EQ(model->calls, 0);

    // A failing prediction passes through unchanged; a failing warm-up does not stop the run.
    model->failAtCall = 1;
    EXPECT_THROW(OfflineSegmentationProcessor().process(source, *model, config), MLModelError);
    model->calls = 0;
    // With the counter reset, call 0, the warm-up, fails; the run still decodes all three windows.
    model->failAtCall = 0;
    EXPECT_EQ(OfflineSegmentationProcessor().process(source, *model, config).numChunks, 3);
}

TEST(OfflineDiarizerSegmentation, CancellationStopsAtTheNextCheck) {
    const OfflineDiarizerConfig config;
    // 2,000,000 samples give 63 windows: batches of 32 and 31.
    const ArrayAudioSampleSource source(std::vector<float>(2000000, scriptedSample(1, 1)));  // 63 windows
    auto model = std::make_shared<test::InstrumentedModel>(scriptedModel());
    const CancellationToken token = CancellationToken::make();
    int chunks = 0;
    EXPECT_THROW(OfflineSegmentationProcessor().process(source, *model, config,
                                                        [&](const SegmentationChunk&) {
                                                            ++chunks;
                                                            token.cancel();
                                                            return SegmentationChunkContinuation::proceed;
                                                        },
                                                        token),
                 CancellationError);
    // The handler cancels on the first chunk, yet all 32 chunks of the first batch are still
    // handed over; the check ahead of the second batch throws.
    EXPECT_EQ(chunks, 32);  // the first batch is decoded whole, the second never predicted
    // The warm-up plus the first batch.
    EXPECT_EQ(model->calls, 2);
}

}  // namespace
}  // namespace sonoscribe
