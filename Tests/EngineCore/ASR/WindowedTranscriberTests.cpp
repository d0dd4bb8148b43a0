/*
 * Checks WindowedTranscriber, which takes one channel's captured audio in buffers, judges loudness
 * in 0.1 s blocks, cuts utterances into windows with guard audio, sends each window to an
 * AsrEngine and turns the result into a Segment with capture-clock times and an index from a
 * SegmentIndexAllocator shared by both channels. ScriptedEngine records every window with the
 * context it was given and answers from a queue of scripted results or errors. The fixture's
 * make() wires it to a sink that collects segments under a lock. feed() pushes audio in
 * capture-sized buffers and then waits for a non-draining pump, while enqueuePump(true) and
 * finish() drain what is left.
 */
#include "EngineCore/ASR/WindowedTranscriber.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Support/TestAudio.hpp"

namespace tallowin {
namespace {

using test::SyntheticAudio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kRate = 16000;
// One 0.1 s block at kRate; window lengths below are counted in these blocks.
constexpr std::size_t kBlock = 1600;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Counts resets atomically so the test can read the count without a race with the pumps.
class CountingContext : public AsrContext {
public:
    void reset() override { ++resets; }
    std::atomic<int> resets{0};
};

// Records every window it is given and answers from a script (a default text when the script is empty).
class ScriptedEngine : public AsrEngine {
public:
    // A scripted reply: a result, or, when error is set, an exception carrying that message.
    struct Answer {
        AsrResult result;
        const char* error = nullptr;
    };
    struct Call {
        std::vector<float> window;
        AsrContext* context = nullptr;
    };

    std::string id() const override { return "test-engine"; }
    bool isReady() const override { return ready.load(); }
    void prepare(const AsrProgress&, std::stop_token) override { ready = true; }
    // Each call gives a new context, so every Call's context pointer tells which transcriber, and
    // so which channel, sent the window.
    std::shared_ptr<AsrContext> makeContext() override { return std::make_shared<CountingContext>(); }

    // Copies the window, because the span is valid only during this call. An empty script answers
    // "words" at 0.5.
    AsrResult transcribe(std::span<const float> window, int sampleRate, AsrContext& context) override {
        EXPECT_EQ(sampleRate, kRate);
        std::lock_guard guard(lock_);
        calls_.push_back({std::vector<float>(window.begin(), window.end()), &context});
        if (script_.empty()) {
            return {"words", 0.5, {}};
        }
        const Answer answer = script_.front();
        script_.pop_front();
        if (answer.error != nullptr) {
            throw std::runtime_error(answer.error);
        }
        return answer.result;
    }

    void script(Answer answer) {
        std::lock_guard guard(lock_);
        script_.push_back(std::move(answer));
    }
    std::vector<Call> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    // Atomic because tests flip readiness from another thread while pumps read it.
    std::atomic<bool> ready{true};

private:
    mutable std::mutex lock_;
    std::deque<Answer> script_;
    std::vector<Call> calls_;
};

class WindowedTranscriberTests : public ::testing::Test {
protected:
    // Passes the channel, engine, allocator, sample rate, the 0.1 s block, 30, the drain's wait
    // for models in seconds, a sink and the trim flag. The sink locks because segments may arrive
    // from a pump thread.
    std::unique_ptr<WindowedTranscriber> make(Channel channel = Channel::me, bool trim = false,
                                              double stopReadyTimeout = 20) {
        return std::make_unique<WindowedTranscriber>(
            channel, engine, allocator, kRate, 0.1, 30, stopReadyTimeout,
            [this](const Segment& segment) {
                std::lock_guard guard(lock);
                segments.push_back(segment);
            },
            trim);
    }

    // Feeds like a capture thread, in 0.1 s buffers with continuous times, then waits for the pumps.
    static void feed(WindowedTranscriber& transcriber, const SyntheticAudio& audio, double startTime,
                     std::size_t chunk = kBlock) {
        const auto& samples = audio.samples();
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const std::size_t count = std::min(chunk, samples.size() - at);
            // Times advance by the samples already fed, so consecutive buffers are contiguous on
            // the clock; the last buffer may be shorter than chunk.
            transcriber.feed(std::span(samples).subspan(at, count), startTime + static_cast<double>(at) / kRate);
        }
        // A non-draining pump: finished utterances are handled before this returns, but audio not
        // yet ended by silence stays buffered.
        transcriber.enqueuePump(false).wait();
    }

    std::vector<Segment> emitted() {
        std::lock_guard guard(lock);
        return segments;
    }

    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<SegmentIndexAllocator> allocator = std::make_shared<SegmentIndexAllocator>();
    std::mutex lock;
    std::vector<Segment> segments;
};

int resetsOf(const ScriptedEngine::Call& call) {
    // The cast holds because every context comes from ScriptedEngine::makeContext.
    return static_cast<CountingContext*>(call.context)->resets.load();
}

// Trace: 1 s of silence from 5.0, speech from 6.0 to 6.3, then 1 s of silence. Once 0.7 s of
// silence follows the speech, the window is cut as 3 guard blocks plus 3 speech blocks plus 3
// guard blocks, so 9 blocks spanning 5.7 to 6.6. The text reaches the segment without its
// surrounding spaces and line end.
TEST_F(WindowedTranscriberTests, CutsAnUtteranceAfterSevenTenthsOfSilenceWithGuards) {
    engine->script({{"  hello world\n", 0.8, {}}});
    auto transcriber = make();
    feed(*transcriber, SyntheticAudio().silence(1.0).tone(0.3, -20).silence(1.0), 5.0);

    const auto calls = engine->calls();
    ASSERT_EQ(calls.size(), 1u);
    // 0.3 s before the first speech block, the speech, 0.3 s after the last one.
    ASSERT_EQ(calls[0].window.size(), 9 * kBlock);
    const std::span window(calls[0].window);
    // -120 is the floor reported for pure silence, as the dbfs checks further down show.
    EXPECT_EQ(WindowedTranscriber::rmsDbfs(window.first(3 * kBlock)), -120);
    EXPECT_NEAR(WindowedTranscriber::rmsDbfs(window.subspan(3 * kBlock, 3 * kBlock)), -20, 0.01);
    EXPECT_EQ(WindowedTranscriber::rmsDbfs(window.last(3 * kBlock)), -120);

    EXPECT_THAT(emitted(), ElementsAre(Segment{0, Channel::me, 5.7, 6.6, "hello world", 0.8, true, "test-engine"}));
    EXPECT_EQ(transcriber->segmentsEmitted(), 1);
}

TEST_F(WindowedTranscriberTests, AWindowStartsAtTheRingHeadWhenSpeechComesEarly) {
    auto transcriber = make();
    // The speech starts at 2.1, so only one block lies before it and the window starts at 2.0
    // instead of 0.3 s earlier: 1 lead block, 5 speech blocks and 3 trailing blocks, 9 in all,
    // ending at 2.6 plus 0.3, that is 2.9.
    feed(*transcriber, SyntheticAudio().silence(0.1).tone(0.5, -20).silence(1.0), 2.0);
    ASSERT_EQ(engine->calls().size(), 1u);
    EXPECT_EQ(engine->calls()[0].window.size(), 9 * kBlock);
    ASSERT_EQ(emitted().size(), 1u);
    EXPECT_DOUBLE_EQ(emitted()[0].t0, 2.0);
    EXPECT_DOUBLE_EQ(emitted()[0].t1, 2.9);
}

// With no 0.7 s silence, long speech is cut after the quietest block of the last three seconds.
// Trace: blocks 0 to 85 make 86, so the next window starts at 8.6; blocks 86 to 166 make 81, the
// next starting at 16.7; the last 3.3 s of speech ends at 20.0, and with 0.3 s of guard that gives
// 36 blocks up to 20.3. Windows that start at a cut get no lead guard.
TEST_F(WindowedTranscriberTests, ContinuousSpeechIsCutAfterTheQuietestBlockOfTheLastThreeSeconds) {
    auto transcriber = make();
    SyntheticAudio audio;
    audio.tone(8.5, -20).tone(0.1, -40).tone(8.0, -20).tone(0.1, -40).tone(3.3, -20).silence(1.0);
    feed(*transcriber, audio, 0);

    std::vector<std::size_t> lengths;
    for (const auto& call : engine->calls()) {
        lengths.push_back(call.window.size() / kBlock);
    }
    // The dips lie at blocks 85 and 166; the last window ends 0.3 s after the speech.
    EXPECT_THAT(lengths, ElementsAre(86, 81, 36));
    const auto segments = emitted();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_DOUBLE_EQ(segments[0].t0, 0);
    EXPECT_DOUBLE_EQ(segments[1].t0, 8.6);
    EXPECT_DOUBLE_EQ(segments[2].t0, 16.7);
    EXPECT_DOUBLE_EQ(segments[2].t1, 20.3);
}

TEST_F(WindowedTranscriberTests, SilenceIsDiscardedAndLongSilenceResetsTheContext) {
    auto transcriber = make();
    // Whole half-second buffers: one pump, so one discard, per buffer.
    const SyntheticAudio halfSecond = SyntheticAudio().silence(0.5);
    const std::size_t whole = halfSecond.samples().size();
    for (int i = 0; i < 10; ++i) {
        feed(*transcriber, halfSecond, 0.5 * i, whole);
    }
    // 4.7 s discarded so far (0.3 s stays as the lead guard): no reset yet.
    feed(*transcriber, SyntheticAudio().tone(0.1, -20).silence(0.9), 5.0);
    ASSERT_EQ(engine->calls().size(), 1u);
    auto* context = static_cast<CountingContext*>(engine->calls()[0].context);
    EXPECT_EQ(context->resets, 0);
    EXPECT_EQ(engine->calls()[0].window.size(), 7 * kBlock);  // the guard before the speech was kept

    // A new silent stretch: every discard once 5 s have gone resets again, until the next window.
    // 0.3 s of it went with the window's tail.
    for (int i = 0; i < 9; ++i) {
        feed(*transcriber, halfSecond, 6.0 + 0.5 * i, whole);
    }
    EXPECT_EQ(context->resets, 0);
    feed(*transcriber, halfSecond, 10.5, whole);
    EXPECT_EQ(context->resets, 1);
    feed(*transcriber, halfSecond, 11.0, whole);
    EXPECT_EQ(context->resets, 2);

    // At a drain everything left is silence and goes without reaching the engine.
    transcriber->enqueuePump(true).wait();
    EXPECT_EQ(engine->calls().size(), 1u);
    EXPECT_EQ(context->resets, 3);
}

TEST_F(WindowedTranscriberTests, QuietWindowsAndTextWithoutLettersYieldNoSegment) {
    // "?! …" has no letters, so it yields no segment and takes no index; "２ днів" counts because
    // letters outside ASCII count as letters.
    engine->script({{"?! …", 0.9, {}}});
    engine->script({{"２ днів", 0.9, {}}});
    auto transcriber = make();
    // A single block at -45 dBFS is speech, but its window as a whole lies below -50 dBFS.
    feed(*transcriber, SyntheticAudio().silence(1.0).tone(0.1, -45).silence(1.0), 0);
    // The lone -45 dBFS block opens a window, but the window as a whole is too quiet and never
    // reaches the engine.
    EXPECT_TRUE(engine->calls().empty());

    feed(*transcriber, SyntheticAudio().tone(0.3, -20).silence(1.0).tone(0.3, -20).silence(1.0), 2.0);
    EXPECT_EQ(engine->calls().size(), 2u);
    const auto segments = emitted();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].idx, 0);
    EXPECT_EQ(segments[0].text, "２ днів");
    // Only the surviving segment took an index, so it got 0 and the allocator holds one.
    EXPECT_EQ(allocator->count(), 1);
}

// One timing case: the tokens and confidence the engine returns, and the segment times and
// confidence expected from them.
struct TimingCase {
    const char* name;
    std::vector<AsrTokenTiming> tokens;
    double confidence;
    double t0;
    double t1;
    double expectedConfidence;
};

TEST_F(WindowedTranscriberTests, SegmentTimesFollowTheTokensClampedIntoTheWindow) {
    // The window runs from 10.7 s for 1.1 s.
    const std::vector<TimingCase> cases = {
        {"no timings", {}, 0.7, 10.7, 11.8, 0.7},
        {"clamped", {{"a", -0.2, 0.4, 1}, {"b", 0.5, 5.0, 1}}, 0.7, 10.7, 11.8, 0.7},
        {"rounded", {{"a", 0.123, 0.4, 1}, {"b", 0.2, 0.456, 1}}, 0.7, 10.82, 11.16, 0.7},
        {"zero length", {{"a", 0.5, 0.5, 1}}, 0.7, 11.2, 11.21, 0.7},
        {"ends before it starts", {{"a", 0.3, 0.2, 1}}, 0.7, 11.0, 11.01, 0.7},
        {"zero length at the end", {{"a", 1.1, 1.1, 1}}, 0.7, 11.8, 11.8, 0.7},
        {"not numbers", {{"a", kNaN, 0.4, 1}}, kNaN, 10.7, 11.8, -1},
        {"no confidence", {}, -1, 10.7, 11.8, -1},
    };
    for (const auto& timing : cases) {
        SCOPED_TRACE(timing.name);
        // Cleared and rebuilt for each case, so every case starts with an empty ring and an empty
        // sink.
        segments.clear();
        engine->script({{"word", timing.confidence, timing.tokens}});
        auto transcriber = make();
        feed(*transcriber, SyntheticAudio().silence(1.0).tone(0.5, -20).silence(1.0), 10.0);
        const auto result = emitted();
        ASSERT_EQ(result.size(), 1u);
        EXPECT_DOUBLE_EQ(result[0].t0, timing.t0);
        EXPECT_DOUBLE_EQ(result[0].t1, timing.t1);
        // An exact compare is possible because a non-number confidence must already have been
        // replaced by -1.
        EXPECT_EQ(result[0].confidence, timing.expectedConfidence);
    }
}

TEST_F(WindowedTranscriberTests, AWindowWhoseTimeIsNotFiniteIsDroppedWithALogLine) {
    auto transcriber = make();
    ::testing::internal::CaptureStderr();
    // With the clock starting at 1e307, the engine is still called, but the segment is dropped
    // before an index is taken.
    feed(*transcriber, SyntheticAudio().tone(0.3, -20).silence(1.0), 1e307);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine->calls().size(), 1u);
    EXPECT_TRUE(emitted().empty());
    EXPECT_EQ(allocator->count(), 0);
    EXPECT_THAT(log, HasSubstr("transcript dropped (me): window time is not a finite number"));
}

TEST_F(WindowedTranscriberTests, TrimmingNarrowsTheWindowToItsLoudPartWithGuards) {
    const SyntheticAudio audio = SyntheticAudio().tone(1.0, -20).silence(0.6);
    for (const bool trim : {true, false}) {
        SCOPED_TRACE(trim ? "trimmed" : "whole window");
        segments.clear();
        auto before = engine->calls().size();
        auto transcriber = make(Channel::them, trim);
        feed(*transcriber, audio, 3.0);
        // The 0.6 s of silence ends no utterance, so the drain sends the window. The whole window
        // is 1.6 s, or 25600 samples. Trimming keeps the speech plus 0.5 s after it, 1.5 s or
        // 24000 samples, and the segment's end moves from 4.6 to 4.5 to match.
        transcriber->enqueuePump(true).wait();  // the 0.6 s of silence is too short to end the utterance
        const auto calls = engine->calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().window.size(), trim ? 24000u : 25600u);
        ASSERT_EQ(emitted().size(), 1u);
        EXPECT_DOUBLE_EQ(emitted()[0].t0, 3.0);
        EXPECT_DOUBLE_EQ(emitted()[0].t1, trim ? 4.5 : 4.6);
    }
}

TEST(WindowedTranscriberTrimTests, SpeechSpanKeepsHalfASecondAroundTheLoudHops) {
    struct Case {
        const char* name;
        SyntheticAudio audio;
        WindowedTranscriber::Span span;
    };
    // Spans are sample ranges. For example, with loud audio in the middle, the speech covers
    // samples 19200 to 24000, and half a second (8000 samples) is added on each side, giving 11200
    // to 32000. For a short loud last hop, the start is 16000 less 8000 and the end is clamped to
    // the buffer's 16800 samples. A -65 dBFS tone counts as quiet, so nothing is trimmed.
    const std::vector<Case> cases = {
        {"two hops are never trimmed", SyntheticAudio().silence(0.2), {0, 3200}},
        {"no loud hop", SyntheticAudio().silence(2.0).tone(1.0, -65), {0, 48000}},
        {"loud in the middle", SyntheticAudio().silence(1.2).tone(0.3, -55).silence(1.0), {11200, 32000}},
        {"short loud last hop", SyntheticAudio().silence(1.0).tone(0.05, -20), {8000, 16800}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(WindowedTranscriber::speechSpan(test.audio.samples(), kRate), test.span);
    }
    // Zero and tiny amplitudes are floored at -120; 0.01 gives 20·log10(0.01) = -20, and an empty
    // span also gives -120.
    EXPECT_EQ(WindowedTranscriber::dbfs(0), -120);
    EXPECT_EQ(WindowedTranscriber::dbfs(1e-20), -120);
    EXPECT_NEAR(WindowedTranscriber::dbfs(0.01), -20, 1e-9);
    EXPECT_EQ(WindowedTranscriber::rmsDbfs({}), -120);
}

TEST(WindowedTranscriberTrimTests, OnlyZeroTurnsTrimmingOff) {
    // A null value leaves trimming on; only the exact string "0" turns it off, even with spaces or
    // as "00".
    EXPECT_TRUE(WindowedTranscriber::trimEnabled(nullptr));
    EXPECT_FALSE(WindowedTranscriber::trimEnabled("0"));
    for (const char* value : {"1", "", "00", "false", " 0"}) {
        EXPECT_TRUE(WindowedTranscriber::trimEnabled(value)) << value;
    }
}

TEST_F(WindowedTranscriberTests, ACaptureGapReanchorsTheClockAndASmallOneIsAbsorbed) {
    // The first utterance spans 0 to 0.8 with no lead guard, because it starts at the ring head. A
    // 0.6 s gap is logged and re-anchors the clock at 2.1, so the second window cannot use audio
    // from before the gap and the context resets once. A 0.4 s gap is absorbed: the clock keeps
    // counting from 1.5 as if no gap had occurred, so the speech sits at 1.5 to 2.0 and the window
    // runs from 1.2 to 2.3.
    for (const double gap : {0.6, 0.4}) {
        SCOPED_TRACE(gap);
        segments.clear();
        auto transcriber = make();
        const SyntheticAudio utterance = SyntheticAudio().tone(0.5, -20).silence(1.0);
        ::testing::internal::CaptureStderr();
        feed(*transcriber, utterance, 0);
        feed(*transcriber, utterance, 1.5 + gap);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const auto result = emitted();
        ASSERT_EQ(result.size(), 2u);
        EXPECT_DOUBLE_EQ(result[0].t0, 0);
        EXPECT_DOUBLE_EQ(result[0].t1, 0.8);
        auto* context = static_cast<CountingContext*>(engine->calls().back().context);
        if (gap > 0.5) {
            // The guard before the second speech lies before the gap: the window starts at the new anchor.
            EXPECT_THAT(log, HasSubstr("me capture gap: 0.6 s (stream re-anchored)"));
            EXPECT_DOUBLE_EQ(result[1].t0, 2.1);
            EXPECT_DOUBLE_EQ(result[1].t1, 2.9);
            EXPECT_EQ(context->resets, 1);
        } else {
            EXPECT_THAT(log, ::testing::Not(HasSubstr("capture gap")));
            EXPECT_DOUBLE_EQ(result[1].t0, 1.2);
            EXPECT_DOUBLE_EQ(result[1].t1, 2.3);
            EXPECT_EQ(context->resets, 0);
        }
    }
}

TEST_F(WindowedTranscriberTests, ANegativeFirstTimeAnchorsAtZero) {
    auto transcriber = make();
    // A negative first buffer time anchors the stream at 0, so the segment starts at 0.
    feed(*transcriber, SyntheticAudio().tone(0.3, -20).silence(1.0), -3.0);
    ASSERT_EQ(emitted().size(), 1u);
    EXPECT_DOUBLE_EQ(emitted()[0].t0, 0);
}

TEST_F(WindowedTranscriberTests, BothChannelsShareOneIndexSequence) {
    auto me = make(Channel::me);
    auto them = make(Channel::them);
    SyntheticAudio three;
    for (int i = 0; i < 3; ++i) {
        three.tone(0.3, -20).silence(1.0);
    }
    std::thread meThread([&] { feed(*me, three, 0); });
    // Both channels share one allocator from their own threads; indices must follow emission order
    // across channels and rise within each channel.
    std::thread themThread([&] { feed(*them, three, 0.05); });
    meThread.join();
    themThread.join();

    const auto result = emitted();
    ASSERT_EQ(result.size(), 6u);
    std::vector<std::int64_t> indices;
    std::map<Channel, std::vector<std::int64_t>> perChannel;
    for (const auto& segment : result) {
        indices.push_back(segment.idx);
        perChannel[segment.channel].push_back(segment.idx);
    }
    EXPECT_THAT(indices, ElementsAre(0, 1, 2, 3, 4, 5));  // in emission order
    EXPECT_EQ(perChannel[Channel::me].size(), 3u);
    EXPECT_TRUE(std::is_sorted(perChannel[Channel::them].begin(), perChannel[Channel::them].end()));
    EXPECT_EQ(me->segmentsEmitted() + them->segmentsEmitted(), 6);
}

TEST_F(WindowedTranscriberTests, HoldsAudioWhileTheEngineIsNotReady) {
    engine->ready = false;
    auto transcriber = make();
    ::testing::internal::CaptureStderr();
    // Held audio stays in the ring. Trace: speech from 2 to 3 gives the window 1.7 to 3.3, and the
    // second feed's speech from 4 to 5 gives 3.7 to 5.3. The notice is logged only once, which
    // find and rfind both finding the same spot shows.
    feed(*transcriber, SyntheticAudio().silence(2.0).tone(1.0, -20).silence(1.0), 0);
    feed(*transcriber, SyntheticAudio().tone(1.0, -20).silence(1.0), 4.0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(engine->calls().empty());
    const std::string notice = "me: holding audio until ASR models are ready";
    ASSERT_THAT(log, HasSubstr(notice));
    EXPECT_EQ(log.find(notice), log.rfind(notice));

    engine->ready = true;
    // Readiness is announced to the transcriber and then a pump is run, which sends the held
    // windows.
    transcriber->engineBecameReady();
    transcriber->enqueuePump(false).wait();
    const auto result = emitted();
    ASSERT_EQ(result.size(), 2u);
    EXPECT_DOUBLE_EQ(result[0].t0, 1.7);
    EXPECT_DOUBLE_EQ(result[0].t1, 3.3);
    EXPECT_DOUBLE_EQ(result[1].t0, 3.7);
    EXPECT_DOUBLE_EQ(result[1].t1, 5.3);
    EXPECT_EQ(transcriber->droppedWindows(), 0);
}

TEST_F(WindowedTranscriberTests, SpeechHeldPastTheRingCountsDroppedWindowsAndResyncs) {
    engine->ready = false;
    auto transcriber = make();
    // 40 s of speech fed in 1 s buffers while the engine is not ready overflows the ring; the
    // overflow counts one dropped window.
    feed(*transcriber, SyntheticAudio().tone(40.0, -20), 0, kRate);
    EXPECT_EQ(transcriber->droppedWindows(), 1);
    EXPECT_TRUE(engine->calls().empty());

    engine->ready = true;
    transcriber->enqueuePump(false).wait();
    const auto calls = engine->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_GE(resetsOf(calls.front()), 1);  // the lost audio breaks the carried state
    ASSERT_FALSE(emitted().empty());
    EXPECT_DOUBLE_EQ(emitted()[0].t0, 10.0);  // the first 10 s were overwritten
}

TEST_F(WindowedTranscriberTests, ADrainWaitsForTheModelsOnlyUntilItsTimeout) {
    engine->ready = false;
    auto transcriber = make(Channel::me, false, 0.3);
    // The drain waits for models only for the 0.3 s timeout, then logs the 1.0 s of speech plus
    // 0.2 s of silence as untranscribed.
    feed(*transcriber, SyntheticAudio().tone(1.0, -20).silence(0.2), 0);
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    transcriber->finish();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 2.0);
    EXPECT_TRUE(engine->calls().empty());
    EXPECT_THAT(log, HasSubstr("me: ASR models still loading at stop — 1.2 s of audio not transcribed"));
}

TEST_F(WindowedTranscriberTests, ADrainTranscribesOnceTheModelsArriveInTime) {
    engine->ready = false;
    // Models arrive after 150 ms, well within the 10 s timeout, so finish() sends the window,
    // including the 0.2 s of trailing silence that no cut had ended.
    auto transcriber = make(Channel::me, false, 10);
    feed(*transcriber, SyntheticAudio().tone(1.0, -20).silence(0.2), 0);
    std::thread loader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        engine->ready = true;
    });
    const auto started = std::chrono::steady_clock::now();
    transcriber->finish();
    loader.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
    ASSERT_EQ(emitted().size(), 1u);
    EXPECT_DOUBLE_EQ(emitted()[0].t1, 1.2);  // the trailing audio goes with the drain
}

TEST_F(WindowedTranscriberTests, AFailingWindowResetsOnlyItsChannelsContext) {
    // The first call throws. Only the context of the channel whose window failed is reset, once;
    // the other channel's context is untouched.
    engine->script({{}, "engine exploded"});
    auto me = make(Channel::me);
    auto them = make(Channel::them);
    const SyntheticAudio utterance = SyntheticAudio().tone(0.3, -20).silence(1.0);
    ::testing::internal::CaptureStderr();
    // The order of calls is me (fails), them, me. The failed window takes no index, so the them
    // segment gets 0. The later me speech at 1.3 gets a 0.3 s lead guard, starting at 1.0.
    feed(*me, utterance, 0);
    feed(*them, utterance, 0);
    feed(*me, utterance, 1.3);
    const std::string log = ::testing::internal::GetCapturedStderr();

    const auto calls = engine->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(resetsOf(calls[0]), 1);
    EXPECT_EQ(resetsOf(calls[1]), 0);
    EXPECT_THAT(log, HasSubstr("transcribe failed (me): engine exploded"));
    const auto result = emitted();
    ASSERT_EQ(result.size(), 2u);  // the failed window is lost, later ones go on
    EXPECT_EQ(result[0].channel, Channel::them);
    EXPECT_EQ(result[0].idx, 0);
    EXPECT_EQ(result[1].channel, Channel::me);
    EXPECT_DOUBLE_EQ(result[1].t0, 1.0);
}

}  // namespace
}  // namespace tallowin
