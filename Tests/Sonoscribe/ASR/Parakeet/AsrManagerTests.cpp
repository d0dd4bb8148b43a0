/*
 * Tests AsrManager's TDT transcription against frame-coded v3 models, whose outputs are scripted
 * by codes embedded in the audio through frameCodedSamples. One model set is built per test
 * program and shared by every test. The tests cover text, timings, confidence and decoder state
 * carried across windows, the minimum length and frame padding, availability as models are loaded,
 * removed or cleaned up, dispatch by model version, how encoder inputs are assembled, and long
 * files being read through a temporary file.
 */
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using test::FrameCode;
using test::frameCodedSamples;

// The pieces with the escaped prefix come out with a leading space in their token text (" hello"),
// while the joined text has no leading space.
const Vocabulary& testVocabulary() {
    static const Vocabulary vocabulary = {
        {1, "\xE2\x96\x81hello"}, {2, "\xE2\x96\x81world"}, {3, "\xE2\x96\x81test"}, {4, "s"}};
    return vocabulary;
}

// One frame-coded v3 set per test program: writing and loading bundles is the slow part.
const AsrModels& frameCodedV3() {
    // Static like the models, so the folder stays alive for as long as the loaded models.
    static const tallowin::test::TemporaryDirectory directory;
    static const AsrModels models =
        test::makeFrameCodedModels(directory.path() / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3, testVocabulary());
    return models;
}

ASRConfig engineConfig() {
    ASRConfig config;
    // Chunks are processed one at a time.
    config.parallelChunkConcurrency = 1;
    return config;
}

// The coded decoder keeps a count of its runs in element 0 of its hidden state.
float hiddenRuns(const TdtDecoderState& state) { return static_cast<float>(state.hiddenState->value(std::size_t{0})); }

// 160,000 samples is 10 s at 16 kHz. The confidence is the mean of the four token confidences:
// (0.8 + 0.6 + 1.0 + 0.7) / 4 = 0.775.
TEST(AsrManager, TenSecondWindowGivesTheScriptedTextTimingsAndConfidence) {
    AsrManager manager(engineConfig(), frameCodedV3());
    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
    const auto samples = frameCodedSamples(160000, {{5, 1, 1, 0.8f}, {20, 2, 2, 0.6f}, {40, 3, 0, 1.0f}, {60, 4, 1, 0.7f}});

    const ASRResult result = manager.transcribe(samples, state, Language::english);

    EXPECT_EQ(result.text, "hello world tests");
    EXPECT_NEAR(result.confidence, 0.775f, 1e-6);
    EXPECT_DOUBLE_EQ(result.duration, 10.0);
    ASSERT_TRUE(result.tokenTimings);
    const std::vector<std::tuple<std::string, std::int64_t, double, double, float>> expected = {
        {" hello", 1, 0.32, 0.40, 0.8f}, {" world", 2, 1.52, 1.68, 0.6f},
        {" test", 3, 3.12, 4.72, 1.0f},  {"s", 4, 4.72, 4.80, 0.7f}};
    ASSERT_EQ(result.tokenTimings->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TokenTiming& timing = (*result.tokenTimings)[i];
        EXPECT_EQ(timing.token, std::get<0>(expected[i]));
        EXPECT_EQ(timing.tokenId, std::get<1>(expected[i]));
        EXPECT_NEAR(timing.startTime, std::get<2>(expected[i]), 1e-9);
        EXPECT_NEAR(timing.endTime, std::get<3>(expected[i]), 1e-9);
        EXPECT_FLOAT_EQ(timing.confidence, std::get<4>(expected[i]));
    }
    // Primed once with the blank, then one decoder run per token; the window ends without cached output.
    EXPECT_EQ(hiddenRuns(state), 5.0f);
    EXPECT_EQ(state.lastToken, 4);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);

    // The next window continues from the last token: the decoder runs on it first, so a repeat of "s" at the
    // window's start is held back, and the run count goes on.
    const auto next = frameCodedSamples(32000, {{3, 4, 1, 0.9f}, {10, 1, 1, 0.5f}});
    const ASRResult continued = manager.transcribe(next, state, std::nullopt);
    EXPECT_EQ(continued.text, "hello");
    ASSERT_EQ(continued.tokenTimings->size(), 1u);
    EXPECT_NEAR(continued.tokenTimings->front().startTime, 0.72, 1e-9);
    EXPECT_EQ(hiddenRuns(state), 7.0f);

    TdtDecoderState fresh = TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(next, fresh, std::nullopt).text, "s hello");
}

// At 16 kHz the minimum is 4,800 samples: 4,799 is refused and 4,800 decodes to empty text.
// Padding is to a multiple of 1280 with zeros. 1 sample becomes 1280, 239,359 becomes 239,360 (187
// frames), and 239,361 is left as it is. When padding is not allowed, the input stays unchanged.
TEST(AsrManager, InputLengthRulesAndPadding) {
    AsrManager manager(engineConfig(), frameCodedV3());
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
        manager.transcribe(std::vector<float>(4799, 0.0f), state);
        FAIL() << "accepted 4,799 samples";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
        EXPECT_STREQ(error.what(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    }
    EXPECT_EQ(manager.transcribe(std::vector<float>(4800, 0.0f), state).text, "");
    // 5,000 samples are aligned to 5,120 (4 frames): a token in frame 2 is inside, the duration is unpadded.
    const ASRResult short5000 = manager.transcribe(frameCodedSamples(5000, {{2, 3, 1, 0.5f}}), state);
    EXPECT_EQ(short5000.text, "test");
    EXPECT_DOUBLE_EQ(short5000.duration, 0.3125);
    EXPECT_FLOAT_EQ(ASRResult{}.confidence, 0.0f);

    struct Case {
        std::size_t count;
        bool allow;
        std::size_t samples;
        std::int64_t length;
    };
    for (const Case& c : {Case{1, true, 1280, 1280}, Case{1280, true, 1280, 1280}, Case{239361, true, 239361, 239361},
                          Case{239359, true, 239360, 239360}, Case{1, false, 1, 1}}) {
        const auto aligned = AsrManager::frameAlignedAudio(std::vector<float>(c.count, 1.0f), c.allow);
        EXPECT_EQ(aligned.samples.size(), c.samples) << c.count;
        EXPECT_EQ(aligned.frameAlignedLength, c.length) << c.count;
        EXPECT_EQ(aligned.samples.back(), c.samples == c.count ? 1.0f : 0.0f);
    }
}

// A default-built manager reports two decoder layers and has no version or clone, and transcribe
// throws notInitialized. Availability depends on the version: v3 needs its encoder, whereas
// tdtCtc110m has none and uses one decoder layer. After cleanup, transcription fails, but token
// ids still convert to text, and the unknown id 99 adds nothing.
TEST(AsrManager, AvailabilityLoadingAndCleanup) {
    AsrManager empty;
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_EQ(empty.decoderLayerCount(), 2);
    EXPECT_FALSE(empty.modelVersion());
    EXPECT_EQ(empty.makeWorkerClone(), nullptr);
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
        empty.transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL() << "transcribed without models";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
    }

    AsrManager manager;
    manager.loadModels(frameCodedV3());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.modelVersion(), AsrModelVersion::v3);
    manager.setEncoderModel(nullptr);
    EXPECT_FALSE(manager.isAvailable()) << "a split front end needs its encoder";
    AsrModels fused = frameCodedV3();
    fused.version = AsrModelVersion::tdtCtc110m;
    manager.loadModels(fused);
    EXPECT_TRUE(manager.isAvailable()) << "a fused front end has no encoder";
    EXPECT_EQ(manager.decoderLayerCount(), 1);

    manager.loadModels(frameCodedV3());
    ASSERT_NE(manager.makeWorkerClone(), nullptr);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.transcribe(std::vector<float>(16000, 0.0f), state), ASRError);
    const std::vector<std::int64_t> ids{1, 99, 2};
    EXPECT_EQ(manager.convertTokensToText(ids), "hello world");
}

// A ctcZhCn set is refused for TDT decoding. A set marked tdtCtc110m looks for an "encoder" output
// in the preprocessor's output, and this one has none.
TEST(AsrManager, VersionDispatchAndMalformedModelOutputs) {
    TdtDecoderState state = TdtDecoderState::make(2);
    const auto samples = frameCodedSamples(16000, {{2, 1, 1, 0.5f}});

    AsrModels ctc = frameCodedV3();
    ctc.version = AsrModelVersion::ctcZhCn;
    AsrManager ctcManager(engineConfig(), ctc);
    try {
        ctcManager.transcribe(samples, state);
        FAIL() << "decoded a CTC-only set";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: CTC-only model .ctcZhCn does not support TDT decoding. "
                                   "Use CtcZhCnManager instead.");
    }

    // A set whose preprocessor already gives the encoder's inputs but no "encoder": a fused front end reads
    // the preprocessor's output and refuses it.
    AsrModels broken = frameCodedV3();
    broken.version = AsrModelVersion::tdtCtc110m;
    AsrManager brokenManager(engineConfig(), broken);
    try {
        brokenManager.transcribe(samples, state);
        FAIL() << "read a missing encoder output";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Invalid encoder output");
    }
}

// If the preprocessor output holds every encoder input, that same provider object is returned.
// Otherwise the missing inputs are taken from the fallback provider. If an input is in neither,
// the error lists the available names from both.
TEST(AsrManager, EncoderInputsComeFromThePreprocessorOutputOrItsInput) {
    const AsrModels& models = frameCodedV3();
    const auto mel = MLMultiArray::make({1, 188, 3}, MLMultiArrayDataType::float32);
    const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const auto complete = std::make_shared<MLDictionaryFeatureProvider>(
        MLFeatureDictionary{{"mel", MLFeatureValue(mel)}, {"mel_length", MLFeatureValue(length)}});
    const MLDictionaryFeatureProvider original(
        MLFeatureDictionary{{"audio_signal", MLFeatureValue(mel)}, {"audio_length", MLFeatureValue(length)}});
    EXPECT_EQ(AsrManager::prepareEncoderInput(*models.encoder, complete, original), complete);

    const auto partial =
        std::make_shared<MLDictionaryFeatureProvider>(MLFeatureDictionary{{"mel", MLFeatureValue(mel)}});
    const MLDictionaryFeatureProvider fallback(MLFeatureDictionary{{"mel_length", MLFeatureValue(length)}});
    const auto merged = AsrManager::prepareEncoderInput(*models.encoder, partial, fallback);
    EXPECT_EQ(merged->featureValue("mel_length")->multiArrayValue(), length);

    try {
        AsrManager::prepareEncoderInput(*models.encoder, partial, original);
        FAIL() << "completed an encoder input that nobody has";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Missing required encoder input: mel_length. Available "
                                   "inputs: mel, fallback inputs: audio_length, audio_signal");
    }
}

// Writes mono 16 kHz float WAV; the ASSERT returns from this helper early if the file cannot be
// opened.
void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// TMPDIR is pointed at an empty folder so the test can see that the temporary file is removed.
// 496,000 samples (31 s) is above the 480,000-sample threshold, so the file takes the disk-backed,
// chunked path; the script in bad.wav makes that decode throw. A 10 s file, or any file once
// streaming is off, is read into memory.
TEST(AsrManager, LongFilesGoThroughATemporaryFileThatIsAlwaysRemoved) {
    const AsrModels& models = frameCodedV3();
    const tallowin::test::TemporaryDirectory directory;
    const std::filesystem::path temporary = directory.path() / "tmp";
    std::filesystem::create_directories(temporary);
    const tallowin::test::ScopedEnvironment tmpdir("TMPDIR", temporary.c_str());
    ASRConfig config = engineConfig();
    AsrManager manager(config, models);
    TdtDecoderState state = TdtDecoderState::make(2);

    // 31 s is above the 480,000-sample threshold: disk-backed, chunked, and the temporary file goes.
    const auto good = directory.path() / "good.wav";
    writeFloatWav(good, frameCodedSamples(496000, {{10, 1, 1, 0.9f}, {300, 2, 1, 0.9f}}));
    EXPECT_EQ(manager.transcribe(good, state).text, "hello world");
    EXPECT_TRUE(std::filesystem::is_empty(temporary));

    const auto bad = directory.path() / "bad.wav";
    writeFloatWav(bad, frameCodedSamples(496000, {{300, 2, 9, 0.9f}}));
    EXPECT_THROW(manager.transcribe(bad, state), ASRError);
    EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "removed after a failed decode too";

    // At or below the threshold, or with streaming off, the file is read into memory.
    const auto short10 = directory.path() / "short.wav";
    writeFloatWav(short10, frameCodedSamples(160000, {{10, 1, 1, 0.9f}}));
    EXPECT_EQ(manager.transcribe(short10, state).text, "hello");
    config.streamingEnabled = false;
    AsrManager inMemory(config, models);
    TdtDecoderState other = TdtDecoderState::make(2);
    EXPECT_EQ(inMemory.transcribe(good, other).text, "hello world");
}

}  // namespace
}  // namespace sonoscribe
