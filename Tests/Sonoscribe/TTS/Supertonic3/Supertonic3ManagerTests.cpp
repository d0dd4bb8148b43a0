/*
 * Drives the manager end to end against a fake model hub, with a temporary HOME holding the
 * download cache. downloadAndCreate fetches and loads the coded repository. synthesize splits text
 * into chunks by paragraph and by a per-language length limit, synthesizes each chunk, and joins
 * them with silence. The tests rebuild the expected audio by replaying the same seeded noise chunk
 * by chunk through expectedChunk. Instrumented models count calls and inspect inputs, including
 * one that blocks mid-prediction to test cleanup.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/Supertonic3Access.hpp"
#include "Support/Supertonic3Bundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Access = Supertonic3TestAccess;
using Estimator = Supertonic3VectorEstimator;
using Kind = Supertonic3Error::Kind;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::HubEnvironment;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using test::InstrumentedModel;
using test::SeededUniform;
using test::Supertonic3Bundles;
using test::thrownBy;
using ::testing::HasSubstr;

// Scalars of a chunk's processed text for plain ASCII text of single spaces: the tags, and a full stop unless
// the text ends with one.
std::int64_t positions(const std::string& text) {
    // For example, "One." gives 9 + 4 + 0 = 13 scalars, and "And the third ends here" gives 9 + 23
    // + 1 = 33. This count holds only for two-letter language tags.
    return 9 + static_cast<std::int64_t>(text.size()) + (text.ends_with('.') ? 0 : 1);
}

// 90 syllables in 120 characters; 255 scalars and 225 conjoining jamo once decomposed
// (Fixtures/korean_scalar_counts.py).
const std::string kKorean =
    "오늘은 날씨가 정말 좋아서 친구들과 함께 공원에 가서 산책을 하고 맛있는 점심을 먹었습니다. "
    "저녁에는 집에 돌아와서 가족들과 이야기를 나누며 즐거운 시간을 보냈습니다. "
    "내일도 정말 좋은 하루가 되기를 간절히 바랍니다";

// The coded repository and voice styles on a fake hub; the synthesis cache in a temporary home.
class Supertonic3Speaking : public ::testing::Test {
protected:
    Supertonic3Speaking() {
        // Each test publishes its own copy of the coded folder to its own hub, so no state leaks
        // between tests.
        Supertonic3Bundles::publish(hub_, Supertonic3Bundles::writeModelFolder(staging_.path() / "supertonic-3"));
    }

    std::unique_ptr<Supertonic3Manager> ready(
        Estimator estimator = Estimator::aneBucketed(Supertonic3Quantization::int8), unsigned seed = 11) {
        auto manager =
            Supertonic3Manager::downloadAndCreate(std::nullopt, MLComputeUnits::all, estimator, SeededUniform(seed));
        style_ = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, std::nullopt);
        return manager;
    }
    static Supertonic3ModelStore& store(Supertonic3Manager& manager) { return *Access::store(manager); }
    fs::path modelFolder() const { return home_.path() / ".cache" / "sonoscribe" / "Models" / "supertonic-3"; }

    TemporaryDirectory staging_;
    TemporaryDirectory home_;
    FakeModelHub hub_;
    // Declared after hub_ and home_, so the hub and the directory exist before the environment is
    // pointed at them.
    HubEnvironment environment_{hub_};
    ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    Supertonic3VoiceStyle style_;
};

TEST_F(Supertonic3Speaking, ThreeParagraphsExactly) {
    const auto manager = ready();
    EXPECT_EQ(style_.name, "M1");
    const std::vector<std::string> paragraphs{"The first paragraph is short.",
                                              "A second one follows, a little longer than the first.",
                                              "And the third ends here"};
    const Supertonic3Speech speech =
        manager->synthesize(paragraphs[0] + "\n\n" + paragraphs[1] + "\n\n" + paragraphs[2], "en", style_);

    SeededUniform replica(11);
    // A single replica shared across chunks: the manager's noise continues from one chunk to the
    // next rather than restarting.
    const auto source = [&] { return replica(); };
    std::vector<float> samples;
    float duration = 0;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const Supertonic3Speech chunk = Supertonic3Bundles::expectedChunk(positions(paragraphs[i]), 1.05f, 8, source);
        // Gaps go only between chunks, never before the first.
        if (i > 0) samples.insert(samples.end(), 13230, 0.0f);  // 0.3 s at 44,100 Hz
        samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
        // Sums in the same order as the manager, so the float totals match exactly.
        duration = i == 0 ? chunk.duration : duration + (chunk.duration + 0.3f);
    }
    ASSERT_EQ(speech.samples.size(), samples.size());
    EXPECT_EQ(speech.samples, samples);
    EXPECT_EQ(speech.duration, duration);
    // Every chunk ran through the 128-frame bucket.
    EXPECT_EQ(Access::bucketModels(store(*manager)).size(), 1U);
    EXPECT_TRUE(Access::bucketModels(store(*manager)).contains(128));
}

TEST_F(Supertonic3Speaking, KoreanIsCutUntilEveryScalarFits) {
    const auto manager = ready(Estimator::fp16Dynamic());
    const auto encoder = test::instrument(Access::textEncoder(store(*manager)));
    std::mutex mutex;
    std::vector<std::u32string> rows;
    // Reads back the unmasked ids of each row as scalars, one row per text encoder call.
    encoder->onInput = [&](const MLFeatureProvider& input) {
        const auto ids = input.featureValue("text_ids")->multiArrayValue();
        const auto mask = input.featureValue("text_mask")->multiArrayValue();
        std::u32string row;
        for (std::size_t j = 0; j < 128 && mask->value(j) == 1.0; ++j) row += static_cast<char32_t>(ids->value(j));
        const std::lock_guard lock(mutex);
        rows.push_back(row);
    };
    const Supertonic3Speech speech = manager->synthesize(kKorean, "ko", style_);
    // Each row holds at most 128 − 9 = 119 scalars besides the tags, so 255 scalars need at least
    // three rows.
    ASSERT_GE(rows.size(), 3U);  // 255 scalars cannot fit in fewer rows of 128
    std::u32string spoken;
    for (const std::u32string& row : rows) {
        ASSERT_TRUE(row.starts_with(U"<ko>") && row.ends_with(U"</ko>"));
        // Drops the 4-scalar opening and 5-scalar closing tags.
        for (char32_t scalar : row.substr(4, row.size() - 9)) {
            // U+1100–U+11FF is the Hangul Jamo block, the conjoining jamo that NFKD produces from
            // syllables.
            if (scalar >= 0x1100 && scalar <= 0x11FF) spoken += scalar;
        }
    }
    // All 225 jamo arrive in order, so cutting the text neither drops nor repeats a scalar.
    EXPECT_EQ(spoken.size(), 225U);
    std::u32string expected;
    for (char32_t scalar :
         UnicodeText::scalars(UnicodeText::normalized(kKorean, UnicodeText::NormalizationForm::nfkd))) {
        if (scalar >= 0x1100 && scalar <= 0x11FF) expected += scalar;
    }
    EXPECT_EQ(spoken, expected);
    // At least one 0.3 s gap of 13,230 samples lies between each pair of chunks.
    EXPECT_GT(speech.samples.size(), 13230U * (rows.size() - 1));
}

TEST_F(Supertonic3Speaking, RefusalsBeforeAnyModelRuns) {
    const auto manager = ready();
    const auto predictor = test::instrument(Access::durationPredictor(store(*manager)));
    const std::string longWord(130, 'a');
    const struct {
        const char* name;
        std::string text;
        std::string language;
        std::int64_t steps;
        float speed;
        float silence;
        const char* description;
    } cases[] = {
        {"negative steps", "Hello.", "en", -1, 1.05f, 0.3f,
         "Supertonic3 synthesize inference failed: totalSteps must not be negative, got -1"},
        {"speed not a number", "Hello.", "en", 8, NAN, 0.3f,
         "Supertonic3 synthesize inference failed: speed must be finite, got nan"},
        {"infinite speed", "Hello.", "en", 8, -INFINITY, 0.3f,
         "Supertonic3 synthesize inference failed: speed must be finite, got -inf"},
        {"silence not a number", "Hello.", "en", 8, 1.05f, NAN,
         "Supertonic3 synthesize inference failed: silenceDuration must be finite, got nan"},
        {"silence beyond every count", "Hello.", "en", 8, 1.05f, 3e38f,
         "Supertonic3 synthesize inference failed: silenceDuration 3e+38 s is out of range"},
        {"silence beyond the memory budget", "Hello.", "en", 8, 1.05f, 20000.0f,
         "Supertonic3 synthesize inference failed: a gap of 20000.0 s would take 3528000000 bytes, beyond the budget "
         "of 2147483648; those sized by silenceDuration × ae.sample_rate alone take 3528000000"},
        {"empty text", " \n ", "en", 8, 1.05f, 0.3f, "Supertonic3 received empty text after normalization."},
        {"language outside the list", "Hello.", "xx", 8, 1.05f, 0.3f,
         "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, "
         "hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {"a word that never fits", "Say " + longWord + " now", "en", 8, 1.05f, 0.3f,
         "Supertonic3 input chunk has 140 chars; max chunk length is 128."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(thrownBy([&] {
                         manager->synthesize(row.text, row.language, style_, row.steps, row.speed, row.silence);
                     }).what(),
                     row.description);
    }
    // Every refusal happens before the duration predictor runs.
    EXPECT_EQ(predictor->calls, 0);
}

TEST_F(Supertonic3Speaking, SilenceBetweenChunks) {
    const auto manager = ready(Estimator::fp16Dynamic());
    const std::string first = "One.";
    const std::string second = "Two.";
    const struct {
        float silence;
        std::size_t gap;  // samples
        float added;      // seconds per join
    } cases[] = {{0.3f, 13230, 0.3f}, {0.0f, 0, 0.0f}, {-1.0f, 0, 0.0f}, {0.00001f, 0, 0.00001f}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.silence);
        SeededUniform replica(11);
        const auto source = [&] { return replica(); };
        const auto a = Supertonic3Bundles::expectedChunk(positions(first), 1.05f, 2, source);
        const auto b = Supertonic3Bundles::expectedChunk(positions(second), 1.05f, 2, source);
        // A fresh manager per row restarts its noise at seed 11, in step with the replica.
        const auto speaking = Supertonic3Manager::downloadAndCreate(std::nullopt, MLComputeUnits::all,
                                                                    Estimator::fp16Dynamic(), SeededUniform(11));
        const Supertonic3Speech speech =
            speaking->synthesize(first + "\n\n" + second, "en", style_, 2, 1.05f, row.silence);
        std::vector<float> expected = a.samples;
        expected.insert(expected.end(), row.gap, 0.0f);
        expected.insert(expected.end(), b.samples.begin(), b.samples.end());
        EXPECT_EQ(speech.samples, expected);
        EXPECT_EQ(speech.duration, a.duration + (b.duration + row.added));
    }
    // One chunk: no silence anywhere, and its own duration.
    SeededUniform replica(11);
    const auto single = Supertonic3Bundles::expectedChunk(positions(first), 1.05f, 2, [&] { return replica(); });
    // A single chunk gets no silence, even at 5 s.
    const Supertonic3Speech speech = manager->synthesize(first, "en", style_, 2, 1.05f, 5.0f);
    EXPECT_EQ(speech.samples, single.samples);
    EXPECT_EQ(speech.duration, single.duration);
}

TEST_F(Supertonic3Speaking, ChunkLimitsByLanguage) {
    // 100 characters in one paragraph: one chunk at 110, two at 90.
    std::string text;
    while (text.size() < 95) text += "word ";
    text += "ends.";
    ASSERT_EQ(text.size(), 100U);
    const auto manager = ready(Estimator::fp16Dynamic());
    const auto encoder = test::instrument(Access::textEncoder(store(*manager)));
    for (const auto& [language, chunks] : {std::pair<std::string, int>{"en", 1}, {"ja", 2}, {"ko", 2}, {"de", 1}}) {
        // Resets the shared counter so each language is counted alone.
        encoder->calls = 0;
        manager->synthesize(text, language, style_, 1);
        EXPECT_EQ(encoder->calls, chunks) << language;
    }
}

TEST_F(Supertonic3Speaking, Lifecycle) {
    // Construction downloads and loads nothing; the manager is unavailable until initialize is
    // called.
    Supertonic3Manager manager(std::nullopt, MLComputeUnits::cpuAndGPU, Estimator::fp16Dynamic());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(thrownBy([&] { manager.synthesize("Hello.", "en", style_); }).kind(), Kind::notInitialized);

    // A vocoder that cannot load fails initialisation; once it is whole again, a retry succeeds.
    const fs::path vocoderProgram = modelFolder() / ModelNames::Supertonic3::vocoderFile / "model.mil";
    // Fills the cache first, so the vocoder program can be corrupted before initialize reads it.
    Supertonic3ResourceDownloader::ensureModels(std::nullopt, std::nullopt);
    const std::string program = tallowin::test::readFile(vocoderProgram);
    writeFile(vocoderProgram, "broken");
    // A vocoder that fails to load is reported as corruptedModel, and the manager stays
    // unavailable.
    EXPECT_EQ(thrownBy([&] { manager.initialize(); }).kind(), Kind::corruptedModel);
    EXPECT_FALSE(manager.isAvailable());
    writeFile(vocoderProgram, program);
    CapturedOutput captured;
    // Also captures the system log, where the ready message with the compute units is written.
    captured.copySystemLog();
    manager.initialize();
    captured.restore();
    EXPECT_THAT(captured.error(), HasSubstr("Supertonic-3 ready (compute units: cpuAndGPU)"));
    EXPECT_TRUE(manager.isAvailable());
    style_ = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, std::nullopt);

    CapturedOutput again;
    again.copySystemLog();
    manager.initialize();
    again.restore();
    // A second initialize on a loaded manager logs nothing.
    EXPECT_EQ(again.error(), "");

    EXPECT_FALSE(manager.synthesize("Hello.", "en", style_, 1).samples.empty());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(thrownBy([&] { manager.synthesize("Hello.", "en", style_); }).kind(), Kind::notInitialized);
    // cleanup on an already cleaned-up manager is accepted.
    manager.cleanup();

    hub_.clearRequests();
    manager.initialize();  // from the cache
    // Reinitialising reads the cache and makes no requests to the hub.
    EXPECT_EQ(hub_.fileRequestCount(), 0U);
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3Speaking, CharacterTableFailures) {
    Supertonic3ResourceDownloader::ensureModels(std::nullopt, std::nullopt);
    const fs::path table = modelFolder() / ModelNames::Supertonic3::unicodeIndexerFile;
    const std::string good = tallowin::test::readFile(table);
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    // Refused tables: truncated JSON, an object, a fraction, a string, a number beyond 64 bits,
    // and arrays nested 300,000 deep, alone and inside another array.
    for (const std::string& content : {std::string("[1, 2"), std::string("{\"a\": 1}"), std::string("[1, 2.5]"),
                                       std::string("[1, \"a\"]"), std::string("[18446744073709551615]"), deep,
                                       "[1, " + deep + "]"}) {
        SCOPED_TRACE(content.substr(0, 40));
        writeFile(table, content);
        Supertonic3Manager manager;
        const Supertonic3Error error = thrownBy([&] { manager.initialize(); });
        EXPECT_EQ(error.kind(), Kind::unicodeIndexerLoadFailed);
        EXPECT_THAT(error.what(), ::testing::StartsWith("Supertonic3 unicode_indexer.json load failed: "));
        EXPECT_FALSE(manager.isAvailable());
    }
    writeFile(table, good);
    Supertonic3Manager manager;
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());

    FakeModelHub empty;
    HubEnvironment elsewhere(empty);
    ScopedEnvironment otherHome("HOME", (home_.path() / "other").c_str());
    // With an empty hub and an empty home, no cache can serve the models, so creation fails as
    // downloadFailed.
    EXPECT_EQ(thrownBy([] { Supertonic3Manager::downloadAndCreate(); }).kind(), Kind::downloadFailed);
}

TEST_F(Supertonic3Speaking, CleanupDuringASynthesis) {
    const auto manager = ready(Estimator::fp16Dynamic());
    const auto predictor = test::instrument(Access::durationPredictor(store(*manager)));
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the prediction open until the test releases it, which gives cleanup a synthesis in
    // flight to race with.
    predictor->onInput = [&](const MLFeatureProvider&) {
        entered.set_value();
        released.wait();
    };
    std::future<Supertonic3Error> synthesis = std::async(
        std::launch::async, [&] { return thrownBy([&] { manager->synthesize("Hello there.", "en", style_); }); });
    // Waits for the prediction to begin, or fails should the synthesis end without reaching it.
    for (std::future<void> inPrediction = entered.get_future();
         inPrediction.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;) {
        ASSERT_NE(synthesis.wait_for(std::chrono::seconds(0)), std::future_status::ready) << synthesis.get().what();
    }
    // cleanup returns while the prediction is still blocked.
    manager->cleanup();  // does not wait for the prediction in flight
    EXPECT_FALSE(manager->isAvailable());
    release.set_value();
    const Supertonic3Error error = synthesis.get();
    // Once released, the synthesis reports notInitialized instead of continuing on unloaded
    // models, after exactly one prediction.
    EXPECT_EQ(error.kind(), Kind::notInitialized);
    EXPECT_EQ(predictor->calls, 1);
}

}  // namespace
}  // namespace sonoscribe
