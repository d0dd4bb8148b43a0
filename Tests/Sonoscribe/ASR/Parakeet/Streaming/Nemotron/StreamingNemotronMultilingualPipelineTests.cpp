#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/NemotronMultilingualAccess.hpp"
#include "Support/NemotronMultilingualBundles.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using Access = StreamingNemotronMultilingualAsrManagerTestAccess;
using Bundles = sonoscribe::test::NemotronMultilingualBundles;
using Manager = StreamingNemotronMultilingualAsrManager;
using sonoscribe::test::instrument;
using sonoscribe::test::InstrumentedModel;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kBlank = Bundles::kBlank;

// A float16 copy of a float32 array.
std::shared_ptr<MLMultiArray> halfCopy(const MLMultiArray& array) {
    auto copy = MLMultiArray::make(array.shape(), MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < array.count(); ++i) copy->setValue(i, array.value(i));
    return copy;
}

// What greedy decoding of the bundles' script gives: a code is emitted unless it is 0 or the last token; codes
// from kAlwaysEmit to 59 fill their frame with ten symbols.
std::vector<std::int64_t> expectedTokens(const std::vector<double>& codes, std::int64_t last = kBlank) {
    std::vector<std::int64_t> tokens;
    for (double value : codes) {
        const auto code = static_cast<std::int64_t>(value);
        if (code == 0) continue;
        if (code >= Bundles::kAlwaysEmit && code < 60) {
            tokens.insert(tokens.end(), 10, code);
        } else if (code != last) {
            tokens.push_back(code);
        }
        last = code;
    }
    return tokens;
}

// The text of ids, tags left out ("w5 w7 ...").
std::string textOf(const std::vector<std::int64_t>& tokens) {
    std::string text;
    for (std::int64_t token : tokens) {
        if (token >= 60) continue;
        text += (text.empty() ? "w" : " w") + std::to_string(token);
    }
    return text;
}

// Five chunks and a two-frame tail: a repeated code, a language tag, a silent chunk, a frame of ten symbols and a
// code repeated across a chunk boundary.
const std::vector<double> kScript = {0, 5, 5, 0, 61, 7, 0, 0, 0, 0, 0, 0, 52, 3, 3, 9, 0, 0, 0, 12, 12, 4};

// The test bundles, each written and loaded once per process, and model sets assembled from them as a preload
// would assemble them (one fused model at the most, argmax first).
class TestModels {
public:
    static TestModels& instance() {
        static TestModels models;
        return models;
    }

    SharedNemotronMultilingualModels set(const Bundles::Contents& contents) {
        SharedNemotronMultilingualModels set;
        set.preprocessor = model("preprocessor", Bundles::writePreprocessor);
        const std::string encoder = std::string(contents.statefulEncoder ? "stateful_" : "") + "encoder" +
                                    (contents.encoderProj ? "" : "_without_projection");
        set.encoder = model(encoder, [&](const fs::path& bundle) {
            Bundles::writeEncoder(bundle, contents.statefulEncoder, contents.encoderProj);
        });
        set.encoderIsStateful = contents.statefulEncoder;
        if (contents.decoder) set.decoder = model("decoder", Bundles::writeDecoder);
        if (contents.joint) set.joint = model("joint", Bundles::writeJoint);
        if (contents.decoderJointArgmax) {
            set.decoderJointArgmax = model("decoder_joint_argmax", Bundles::writeDecoderJointArgmax);
        } else if (contents.decoderJointNoEncProj) {
            set.decoderJointNoEncProj = model("decoder_joint_noencproj", Bundles::writeDecoderJointNoEncProj);
        } else if (contents.decoderJoint) {
            set.decoderJoint = model("decoder_joint", Bundles::writeDecoderJoint);
        }
        if (contents.jointBatched) {
            set.jointNoEncProjBatched =
                model("joint_noencproj_batched_" + std::to_string(contents.batchedK),
                      [&](const fs::path& bundle) { Bundles::writeJointBatched(bundle, contents.batchedK); });
        }
        set.config = config_;
        set.tokenizer = tokenizer_;
        set.mlConfiguration = {MLComputeUnits::cpuAndNeuralEngine, true, {}};
        return set;
    }

private:
    TestModels() {
        tallowin::test::writeFile(folder_.path() / "metadata.json", Bundles::metadataJson());
        tallowin::test::writeFile(folder_.path() / "tokenizer.json", Bundles::vocabularyJson());
        config_ = NemotronMultilingualStreamingConfig::fromFile(folder_.path() / "metadata.json");
        tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(folder_.path() / "tokenizer.json",
                                                                           config_.langTagTokenIds);
    }

    std::shared_ptr<MLModel> model(const std::string& name, const std::function<void(const fs::path&)>& write) {
        auto& loaded = models_[name];
        if (!loaded) {
            const fs::path bundle = folder_.path() / (name + ".mlmodelc");
            write(bundle);
            loaded = MLModel::load(bundle);
        }
        return loaded;
    }

    TemporaryDirectory folder_;
    NemotronMultilingualStreamingConfig config_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    std::map<std::string, std::shared_ptr<MLModel>> models_;
};

// A recogniser filled from a shared model set, as the engine does.
std::unique_ptr<Manager> recogniser(const Bundles::Contents& contents = {}) {
    auto manager = std::make_unique<Manager>();
    manager->loadFromShared(TestModels::instance().set(contents));
    manager->setLanguage("auto");
    return manager;
}

// reset, process the whole window, finish: the engine's sequence.
std::string transcribe(Manager& manager, const std::vector<double>& codes) {
    manager.reset();
    const auto samples = Bundles::samples(codes);
    EXPECT_EQ(manager.process(std::span<const float>(samples)), "");
    return manager.finish();
}

template <typename Body>
void expectKind(ASRError::Kind kind, Body&& body) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
    }
}

}  // namespace

TEST(StreamingNemotronMultilingualPipeline, EveryDecodingPathGivesTheSameTokens) {
    struct Case {
        const char* name;
        Bundles::Contents contents;
        const char* variable = nullptr;
        const char* value = nullptr;
        bool speculative = false;
    };
    const auto with = [](auto change) {
        Bundles::Contents contents;
        change(contents);
        return contents;
    };
    const Case cases[] = {
        {"bare decoder and joint", {}},
        {"decoder_joint", with([](auto& c) { c.decoderJoint = true; })},
        {"decoder_joint_argmax", with([](auto& c) { c.decoderJointArgmax = true; })},
        {"decoder_joint_noencproj", with([](auto& c) { c.decoderJointNoEncProj = true; })},
        {"noencproj without encoder_proj", with([](auto& c) {
             c.decoderJointNoEncProj = true;
             c.encoderProj = false;
         })},
        {"speculative, K 8", with([](auto& c) { c.jointBatched = true; }), nullptr, nullptr, true},
        {"speculative, K 2", with([](auto& c) {
             c.jointBatched = true;
             c.batchedK = 2;
         }),
         nullptr, nullptr, true},
        {"speculative, argmax drain", with([](auto& c) {
             c.jointBatched = true;
             c.decoderJointArgmax = true;
         }),
         nullptr, nullptr, true},
        {"speculative, noencproj drain", with([](auto& c) {
             c.jointBatched = true;
             c.decoderJointNoEncProj = true;
             c.batchedK = 3;
         }),
         nullptr, nullptr, true},
        {"speculative switched off", with([](auto& c) { c.jointBatched = true; }),
         "SONOSCRIBE_ENABLE_SMART_SPECULATIVE", "FALSE"},
        {"speculative on by any other value", with([](auto& c) { c.jointBatched = true; }),
         "SONOSCRIBE_ENABLE_SMART_SPECULATIVE", "off", true},
        {"token buffers off", with([](auto& c) { c.decoderJointArgmax = true; }), "SONOSCRIBE_DISABLE_TOKEN_PREALLOC",
         ""},
        {"prefetch off", with([](auto& c) { c.jointBatched = true; }), "SONOSCRIBE_DISABLE_TRIPLE_STAGE", "", true},
        {"stateful encoder", with([](auto& c) { c.statefulEncoder = true; })},
        {"stateful encoder, speculative", with([](auto& c) {
             c.statefulEncoder = true;
             c.jointBatched = true;
         }),
         nullptr, nullptr, true},
    };
    // The ids of the five whole chunks are compared before finish decodes the tail; the tail is compared by its
    // text and count.
    std::optional<std::vector<std::int64_t>> reference;
    std::optional<Manager::DecodeStats> referenceStats;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto manager = recogniser(test.contents);
        std::optional<ScopedEnvironment> variable;
        if (test.variable) variable.emplace(test.variable, test.value);
        manager->reset();
        const auto samples = Bundles::samples(kScript);
        manager->process(std::span<const float>(samples));
        const std::vector<std::int64_t> ids = Access::accumulatedTokenIds(*manager);
        EXPECT_EQ(manager->finish(), textOf(expectedTokens(kScript)));
        if (!reference) {
            reference = ids;
            referenceStats = manager->lastDecodeStats();
            EXPECT_EQ(referenceStats->detectedLanguage, "de");
            EXPECT_EQ(referenceStats->processedChunks, 6);
        }
        EXPECT_EQ(ids, *reference);
        EXPECT_EQ(manager->lastDecodeStats(), *referenceStats);
        EXPECT_EQ(manager->specWindowsTotal() > 0, test.speculative);
        EXPECT_EQ(manager->specWindowsTotal(), manager->specWindowsAllBlank() + manager->specWindowsHitNonBlank());
    }
}

TEST(StreamingNemotronMultilingualPipeline, SpeculativeWindowsSkipBlankRunsAndDrainHitFrames) {
    Bundles::Contents contents;
    contents.jointBatched = true;
    contents.batchedK = 2;
    auto manager = recogniser(contents);
    auto decoder = instrument(Access::decoder(*manager));
    auto batched = instrument(Access::jointNoEncProjBatched(*manager));
    auto joint = instrument(Access::joint(*manager));

    // A silent chunk: two all-blank windows, one decoder and one batched call each.
    EXPECT_EQ(transcribe(*manager, {0, 0, 0, 0}), "");
    EXPECT_EQ(manager->specWindowsTotal(), 2);
    EXPECT_EQ(manager->specWindowsAllBlank(), 2);
    EXPECT_EQ(batched->calls, 2);
    // Frame 1 holds a code: the window at frame 0 hits on row 1, the drain's single step on frame 1 is blank,
    // the next window starts at frame 2.
    decoder->calls = 0;
    EXPECT_EQ(transcribe(*manager, {0, 7, 0, 0}), "w7");
    EXPECT_EQ(manager->specWindowsTotal(), 4);
    EXPECT_EQ(manager->specWindowsHitNonBlank(), 1);
    EXPECT_EQ(decoder->calls, 3);  // two windows and one drain step
    EXPECT_EQ(joint->calls, 1);
    // Ten symbols on one frame: the hit and nine drain steps, no tenth step.
    decoder->calls = 0;
    joint->calls = 0;
    EXPECT_EQ(transcribe(*manager, {55, 0, 0, 0}), textOf(expectedTokens({55})));
    EXPECT_EQ(joint->calls, 9);
}

TEST(StreamingNemotronMultilingualPipeline, PrefetchRunsTheNextChunkAwayAndMatchesRunningItInline) {
    const std::vector<double> codes = {1, 0, 0, 2, 3, 0, 0, 4, 5, 0, 0, 6, 7};
    for (const bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "prefetch off" : "prefetch on");
        auto manager = recogniser();
        auto preprocessor = instrument(Access::preprocessor(*manager));
        auto encoder = instrument(Access::encoder(*manager));
        std::optional<ScopedEnvironment> variable;
        if (disabled) variable.emplace("SONOSCRIBE_DISABLE_TRIPLE_STAGE", "");
        EXPECT_EQ(transcribe(*manager, codes), textOf(expectedTokens(codes)));
        // Three full chunks and the tail: every chunk is encoded once, the second and third ahead of time.
        EXPECT_EQ(encoder->calls, 4);
        EXPECT_EQ(preprocessor->calls, 4);
        EXPECT_EQ(encoder->otherThreadCalls, disabled ? 0 : 2);
        EXPECT_EQ(Access::prefetchedEncoded(*manager), nullptr);
    }
}

TEST(StreamingNemotronMultilingualPipeline, AFailedPrefetchOnlyCostsTheOverlap) {
    const std::vector<double> codes = {1, 0, 0, 2, 3, 0, 0, 4, 5};
    auto manager = recogniser();
    auto encoder = instrument(Access::encoder(*manager));
    encoder->failAtCall = 1;  // the first prefetch
    EXPECT_EQ(transcribe(*manager, codes), textOf(expectedTokens(codes)));
    EXPECT_EQ(encoder->calls, 4);
    EXPECT_EQ(manager->lastDecodeStats().processedChunks, 3);
}

using ModelField = std::shared_ptr<MLModel>& (*)(Manager&);

// One window of `codes` with the model in `field` failing at its call `failAt` (-1: never), going on after the
// failure; returns the text and how many calls the model got.
std::pair<std::string, int> transcribeThroughAFailure(const SharedNemotronMultilingualModels& shared, ModelField field,
                                                      int failAt, const std::vector<double>& codes) {
    Manager manager;
    manager.loadFromShared(shared);
    auto model = instrument(field(manager));
    model->failAtCall = failAt;
    manager.reset();
    const auto samples = Bundles::samples(codes);
    try {
        manager.process(std::span<const float>(samples));
    } catch (const MLModelError&) {
        manager.process(std::span<const float>());
    }
    std::string text;
    try {
        text = manager.finish();
    } catch (const MLModelError&) {
        // The tail is still buffered as it was, without padding.
        EXPECT_EQ(Access::audioBuffer(manager).size() - Access::audioBufferOffset(manager), codes.size() % 4 * 160);
        text = manager.finish();
    }
    EXPECT_EQ(manager.lastDecodeStats().detectedLanguage, "en");
    return {text, model->calls};
}

// A failure at a model call leaves the stream as it was before the chunk; going on gives the same text as no
// failure at all. Every model fails at its first, second, middle and last call.
void expectRetriesGiveTheSameText(const Bundles::Contents& contents) {
    const auto shared = TestModels::instance().set(contents);
    // Two chunks (the first prefetches the second) and a tail that finish decodes.
    const std::vector<double> codes = {0, 5, 0, 60, 52, 3, 0, 9, 12, 4};
    const std::string expected = textOf(expectedTokens(codes));
    const std::pair<const char*, ModelField> fields[] = {
        {"preprocessor", [](Manager& m) -> std::shared_ptr<MLModel>& { return Access::preprocessor(m); }},
        {"encoder", [](Manager& m) -> std::shared_ptr<MLModel>& { return Access::encoder(m); }},
        {"decoder", [](Manager& m) -> std::shared_ptr<MLModel>& { return Access::decoder(m); }},
        {"joint", [](Manager& m) -> std::shared_ptr<MLModel>& { return Access::joint(m); }},
        {"decoder_joint", [](Manager& m) -> std::shared_ptr<MLModel>& { return Access::decoderJoint(m); }},
        {"batched joint", [](Manager& m) -> std::shared_ptr<MLModel>& { return Access::jointNoEncProjBatched(m); }},
    };
    for (const auto& [name, field] : fields) {
        Manager probe;
        probe.loadFromShared(shared);
        if (!field(probe)) continue;
        const auto [text, calls] = transcribeThroughAFailure(shared, field, -1, codes);
        ASSERT_EQ(text, expected) << name;
        for (const int failAt : std::set<int>{0, 1, calls / 2, calls - 1}) {
            SCOPED_TRACE(std::string(name) + " call " + std::to_string(failAt) + " of " + std::to_string(calls));
            EXPECT_EQ(transcribeThroughAFailure(shared, field, failAt, codes).first, expected);
        }
    }
}

TEST(StreamingNemotronMultilingualPipeline, AFailureThenARetryGivesTheSameTextSpeculatively) {
    Bundles::Contents contents;
    contents.jointBatched = true;
    contents.batchedK = 3;
    expectRetriesGiveTheSameText(contents);
}

TEST(StreamingNemotronMultilingualPipeline, AFailureThenARetryGivesTheSameTextFrameByFrame) {
    Bundles::Contents contents;
    contents.decoderJoint = true;
    expectRetriesGiveTheSameText(contents);
}

TEST(StreamingNemotronMultilingualPipeline, AFailureThenARetryGivesTheSameTextWithAStatefulEncoder) {
    Bundles::Contents contents;
    contents.statefulEncoder = true;
    expectRetriesGiveTheSameText(contents);
}

TEST(StreamingNemotronMultilingualPipeline, AStatefulEncodersStateIsPutBackWhenItsChunkFails) {
    Bundles::Contents contents;
    contents.statefulEncoder = true;
    auto manager = recogniser(contents);
    manager->reset();
    const auto state = Access::encoderState(*manager)->multiArray("cache_state");
    ASSERT_NE(state, nullptr);
    auto decoder = instrument(Access::decoder(*manager));
    const auto samples = Bundles::samples({0, 3, 0, 0, 0, 4, 0, 0});
    decoder->failAtCall = 5;  // the second chunk's first decoder call, after its encoder call
    EXPECT_THROW(manager->process(std::span<const float>(samples)), MLModelError);
    EXPECT_EQ(state->value(std::size_t{0}), 1.0);  // one chunk encoded
    EXPECT_EQ(Access::audioBufferOffset(*manager), 640);
    manager->process(std::span<const float>());
    EXPECT_EQ(state->value(std::size_t{0}), 2.0);
    EXPECT_EQ(manager->finish(), "w3 w4");
}

TEST(StreamingNemotronMultilingualPipeline, SpeechGateSkipsQuietChunksPastTheHangover) {
    // The gate's settings are read once per process: the check runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedEnvironment threshold("SONOSCRIBE_VAD_RMS_THRESHOLD", "0.1");
            ScopedEnvironment hangover("SONOSCRIBE_VAD_HANGOVER_CHUNKS", "2");
            auto manager = recogniser();
            // Speech, quiet, quiet, quiet, speech (codes 1 and 2 are quiet: 2 / sqrt(640) is below 0.1): the first
            // quiet chunk is still decoded, the next two are skipped.
            const std::string text = transcribe(*manager, {5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0});
            std::fprintf(stderr, "text=%s chunks=%lld skipped=%lld processed=%lld\n", text.c_str(),
                         static_cast<long long>(manager->chunkCount()), static_cast<long long>(manager->vadSkipCount()),
                         static_cast<long long>(manager->lastDecodeStats().processedChunks));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "text=w5 w2 w9 chunks=5 skipped=2 processed=3");
}

TEST(StreamingNemotronMultilingualPipeline, FinishDecodesEveryBufferedChunkThenThePaddedTail) {
    auto manager = recogniser();
    manager->reset();
    // Appended, never processed: three chunks and one sample.
    const std::vector<double> codes = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
    auto samples = Bundles::samples(codes);
    samples.resize(12 * 160 + 1);
    PCMBuffer buffer(AudioFormat::float32(16000, 1), static_cast<std::uint32_t>(samples.size()));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
    manager->appendAudio(buffer);
    EXPECT_EQ(manager->finish(), "w1 w2 w3 w4");
    EXPECT_EQ(manager->lastDecodeStats().processedChunks, 4);
    EXPECT_TRUE(Access::audioBuffer(*manager).empty());
    // Nothing left: a second finish runs no chunk and returns nothing.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{0, std::nullopt, 4}));
}

TEST(StreamingNemotronMultilingualPipeline, StreamFrontChunksCompactsAndReportsPartials) {
    auto manager = recogniser();
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    manager->reset();
    // Less than a chunk: nothing runs.
    const auto few = Bundles::samples({1, 0});
    EXPECT_EQ(manager->process(std::span<const float>(few)), "");
    EXPECT_EQ(manager->chunkCount(), 0);
    // Eighteen more chunks: the seventeenth passes sixteen chunks of consumed audio and compacts the buffer.
    std::vector<double> chunks;
    for (int chunk = 0; chunk < 18; ++chunk) chunks.insert(chunks.end(), {0, 0, static_cast<double>(chunk % 3 + 1), 0});
    const auto samples = Bundles::samples(chunks);
    manager->process(std::span<const float>(samples));
    EXPECT_EQ(Access::audioBufferOffset(*manager), 640);
    EXPECT_EQ(Access::audioBuffer(*manager).size(), 960u);
    std::vector<double> stream = {1, 0};
    stream.insert(stream.end(), chunks.begin(), chunks.end() - 2);
    EXPECT_EQ(manager->getPartialTranscript(), textOf(expectedTokens(stream)));
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), manager->getPartialTranscript());
    EXPECT_EQ(partials.front(), "w1");
}

TEST(StreamingNemotronMultilingualPipeline, NotLoadedAndCleanedUpRecognisersRefuseToStream) {
    Manager empty;
    const auto samples = Bundles::samples({1, 0, 0, 0});
    expectKind(ASRError::Kind::notInitialized, [&] { empty.process(std::span<const float>(samples)); });
    expectKind(ASRError::Kind::notInitialized, [&] { empty.finish(); });
    EXPECT_EQ(empty.getPartialTranscript(), "");
    EXPECT_EQ(empty.lastDecodeStats(), Manager::DecodeStats{});

    auto manager = recogniser();
    EXPECT_EQ(transcribe(*manager, {3}), "w3");
    manager->cleanup();
    expectKind(ASRError::Kind::notInitialized, [&] { manager->process(std::span<const float>(samples)); });
    expectKind(ASRError::Kind::notInitialized, [&] { manager->finish(); });
    EXPECT_EQ(manager->getPartialTranscript(), "");
}

TEST(StreamingNemotronMultilingualPipeline, EncoderOutputsAreReadByTheirElementTypeAndMalformedOnesRefused) {
    Bundles::Contents contents;
    contents.jointBatched = true;
    contents.decoderJointNoEncProj = true;
    auto manager = recogniser(contents);
    auto encoder = instrument(Access::encoder(*manager));
    const std::vector<double> codes = {0, 3, 0, 0, 4, 0, 0, 0, 5};
    const std::string expected = textOf(expectedTokens(codes));

    // float16 outputs decode exactly like float32 ones, on both paths.
    encoder->rewriteOutput = [](MLFeatureDictionary& output) {
        for (const char* name : {"encoded", "encoder_proj"}) {
            output[name] = MLFeatureValue(halfCopy(*output[name].multiArrayValue()));
        }
    };
    EXPECT_EQ(transcribe(*manager, codes), expected);
    {
        ScopedEnvironment perFrame("SONOSCRIBE_ENABLE_SMART_SPECULATIVE", "no");
        EXPECT_EQ(transcribe(*manager, codes), expected);
    }

    // Refused, never read as another type or out of bounds; the recogniser goes on afterwards.
    const std::pair<const char*, std::function<void(MLFeatureDictionary&)>> malformed[] = {
        {"integer encoded",
         [](MLFeatureDictionary& output) {
             output["encoded"] = MLFeatureValue(MLMultiArray::make({1, 4, 4}, MLMultiArrayDataType::int32));
         }},
        {"encoded without frames axis",
         [](MLFeatureDictionary& output) {
             output["encoded"] = MLFeatureValue(MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32));
         }},
        {"narrow encoder_proj",
         [](MLFeatureDictionary& output) {
             output["encoder_proj"] = MLFeatureValue(MLMultiArray::make({1, 4, 4}, MLMultiArrayDataType::float32));
         }},
        {"encoder_proj with fewer frames",
         [](MLFeatureDictionary& output) {
             output["encoder_proj"] = MLFeatureValue(MLMultiArray::make({1, 2, 640}, MLMultiArrayDataType::float32));
         }},
        {"wider encoded than the step buffer",
         [](MLFeatureDictionary& output) {
             output["encoded"] = MLFeatureValue(MLMultiArray::make({1, 5, 4}, MLMultiArrayDataType::float32));
         }},
    };
    for (const auto& [name, rewrite] : malformed) {
        SCOPED_TRACE(name);
        encoder->rewriteOutput = rewrite;
        expectKind(ASRError::Kind::processingFailed, [&] { transcribe(*manager, codes); });
        encoder->rewriteOutput = nullptr;
        EXPECT_EQ(transcribe(*manager, codes), expected);
    }
}
