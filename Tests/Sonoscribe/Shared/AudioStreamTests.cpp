/*
 * Tests for AudioStream, which collects written samples and hands them out as fixed-size chunks.
 * Chunks are taken either by pulling with readChunkIfAvailable or withChunkIfAvailable, or by a
 * bound callback that runs during write. The tests check chunk, skip and buffer sizes derived from
 * seconds and the sample rate, and the rejection of settings and times that cannot be counted in
 * samples. They also cover the startup and chunking strategies, how timestamps place blocks,
 * callback failure and re-entry, awaited background tasks, rate conversion of PCM buffers, and
 * concurrent readers.
 */
#include "Sonoscribe/Shared/AudioStream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace sonoscribe;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;
using Kind = AudioStreamError::Kind;

namespace {

// Each sample is distinct, so its value shows where it landed in a chunk. For example, ramp(3, 5)
// is {5, 6, 7}.
std::vector<float> ramp(std::size_t count, float first = 1.0f) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = first + static_cast<float>(i);
    }
    return values;
}

// Returns the kind of the AudioStreamError the action throws. If nothing is thrown, ADD_FAILURE
// marks the test failed, even when the caller expects invalidTime, the value returned so the
// comparison still compiles.
Kind errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const AudioStreamError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no AudioStreamError";
    return Kind::invalidTime;
}

}  // namespace

// One second at 16000 Hz gives 16000 samples. Without a skip, the hop equals the chunk, so the
// overlap is 0, and the default capacity here is two chunks.
TEST(AudioStream, SizesFromSeconds) {
    const AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 16000);
    EXPECT_EQ(stream.overlapSize(), 0);
    EXPECT_EQ(stream.chunkOverlap(), 0.0);
    EXPECT_EQ(stream.bufferCapacity(), 32000);
    EXPECT_FALSE(stream.hasNewChunk());
}

TEST(AudioStream, RefusesSettingsAndTimesItCannotCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto make = [](double duration, std::optional<double> skip, double start, double rate,
                   std::optional<double> capacity) {
        AudioStream(duration, skip, start, Chunking::useFixedSkip, Startup::waitForFullChunk, rate, capacity);
    };
    // 0.00001 s at 16000 Hz is 0.16 samples, which is less than one sample.
    EXPECT_EQ(errorOf([&] { make(0.00001, std::nullopt, 0, 16000, std::nullopt); }), Kind::invalidChunkDuration);
    // A skip longer than the chunk, or a skip of zero, is refused.
    EXPECT_EQ(errorOf([&] { make(1.0, 1.5, 0, 16000, std::nullopt); }), Kind::invalidChunkSkip);
    EXPECT_EQ(errorOf([&] { make(1.0, 0.0, 0, 16000, std::nullopt); }), Kind::invalidChunkSkip);
    // A 0.5 s buffer cannot hold a 1 s chunk. Compare the 1e9 s capacity below, which is refused
    // as invalid rather than too small.
    EXPECT_EQ(errorOf([&] { make(1.0, std::nullopt, 0, 16000, 0.5); }), Kind::bufferTooSmall);
    EXPECT_EQ(errorOf([&] { make(nan, std::nullopt, 0, 16000, std::nullopt); }), Kind::invalidChunkDuration);
    EXPECT_EQ(errorOf([&] { make(1e300, std::nullopt, 0, 16000, std::nullopt); }), Kind::invalidChunkDuration);
    EXPECT_EQ(errorOf([&] { make(1.0, inf, 0, 16000, std::nullopt); }), Kind::invalidChunkSkip);
    EXPECT_EQ(errorOf([&] { make(1.0, std::nullopt, 0, 16000, inf); }), Kind::invalidBufferCapacity);
    EXPECT_EQ(errorOf([&] { make(1.0, std::nullopt, 0, 16000, 1e9); }), Kind::invalidBufferCapacity);
    EXPECT_EQ(errorOf([&] { make(1.0, std::nullopt, nan, 16000, std::nullopt); }), Kind::invalidTime);
    EXPECT_EQ(errorOf([&] { make(1.0, std::nullopt, 0, 0, std::nullopt); }), Kind::invalidSampleRate);
    EXPECT_EQ(errorOf([&] { make(1.0, std::nullopt, 0, nan, std::nullopt); }), Kind::invalidSampleRate);

    // A 0.1 s chunk is 1600 samples, so the 1000 written now and the 600 below complete exactly
    // one chunk.
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    stream.write(ramp(1000));
    // Times that are not finite, or too large to count in samples, are refused.
    for (double time : {nan, inf, -inf, 1e300}) {
        EXPECT_EQ(errorOf([&] { stream.write(ramp(1000), time); }), Kind::invalidTime);
    }
    stream.write(ramp(600, 1001));  // refused writes left nothing behind
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The chunk is exactly ramp(1600), so none of the refused writes appended samples.
    EXPECT_EQ(chunk->chunk, ramp(1600));
    EXPECT_EQ(chunk->chunkStartTime, 0.0);
}

TEST(AudioStream, StartSilentLeadsWithTheOverlap) {
    // The chunk is 16000 samples and the hop is 4000, so the overlap is 12000. The buffer starts
    // with 12000 zeros, so one hop of real audio completes the first chunk.
    AudioStream stream(1.0, 0.25, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
    stream.write(ramp(3999));
    // 3999 samples are one short of the hop.
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(ramp(1, 4000));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->chunk.size(), 16000u);
    EXPECT_EQ(std::vector<float>(chunk->chunk.begin(), chunk->chunk.begin() + 12000), std::vector<float>(12000, 0.0f));
    EXPECT_EQ(std::vector<float>(chunk->chunk.begin() + 12000, chunk->chunk.end()), ramp(4000));
    // The silent lead counts as audio before the start time: 10.0 - 12000/16000 = 9.25.
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.25);
}

TEST(AudioStream, RampUpGrowsChunksByOneHop) {
    // With rampUpChunkSize, the first chunk comes after one 4000-sample hop and grows by one hop
    // per chunk until it reaches 16000. The start time stays at 3.0 while the chunk grows, then
    // advances 0.25 s per hop.
    AudioStream stream(1.0, 0.25, 3.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
    std::vector<std::pair<std::size_t, double>> seen;
    stream.bind([&](std::vector<float> chunk, double start) { seen.emplace_back(chunk.size(), start); });
    for (int i = 0; i < 6; ++i) {
        stream.write(ramp(4000, static_cast<float>(4000 * i)));
    }
    const std::vector<std::pair<std::size_t, double>> expected{
        {4000, 3.0}, {8000, 3.0}, {12000, 3.0}, {16000, 3.0}, {16000, 3.25}, {16000, 3.5}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(seen[i].second, expected[i].second) << i;
    }
}

TEST(AudioStream, MostRecentKeepsOnlyTheNewestChunk) {
    // 48000 samples make three chunks, but only the newest is kept. It holds samples 32000 onward,
    // with values 32001 to 48000, and starts at 2.0 s; the older two are gone, so the second read
    // is empty.
    AudioStream stream(1.0, std::nullopt, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    stream.write(ramp(48000));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(16000, 32001));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 2.0);
    EXPECT_FALSE(stream.readChunkIfAvailable());

    // With a hop, the overlap stays and the next chunk follows the newest data.
    AudioStream overlapping(1.0, 0.5, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    overlapping.write(ramp(16000));
    ASSERT_TRUE(overlapping.readChunkIfAvailable());
    overlapping.write(ramp(8000, 16001));
    const auto next = overlapping.readChunkIfAvailable();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunk, ramp(16000, 8001));
    EXPECT_DOUBLE_EQ(next->chunkStartTime, 0.5);
}

TEST(AudioStream, TimestampsFillGapsAndOverwrite) {
    // A write's time marks the end of its block. For example, 1600 samples ending at 0.1 s occupy
    // samples 0 to 1599, which is exactly where the buffer ends.
    AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    stream.write(ramp(1600), 0.1);                 // fits exactly
    // This block ends at 0.3 s, sample 4800, so it starts at 3200. The buffer ends at 1600, so
    // 1600 zeros fill the gap.
    stream.write(ramp(1600, 10000), 0.3);          // 1600 samples late: silence first
    // This block ends at sample 5600 and starts at 4000, while the buffer ends at 4800. The last
    // 800 stored samples are replaced.
    stream.write(ramp(1600, 20000), 0.35);         // 800 samples early: overwrites the newest 800
    stream.write(std::vector<float>{}, 5.0);       // an empty write changes nothing, even with a gap
    // 10400 samples ending at 1.0 s start at 5600, which is where the buffer ends, and fill the
    // chunk to 16000.
    stream.write(ramp(16000 - 5600, 30000), 1.0);  // completes the chunk exactly
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->chunk.size(), 16000u);
    std::vector<float> expected = ramp(1600);
    expected.insert(expected.end(), 1600, 0.0f);
    const std::vector<float> second = ramp(800, 10000);  // the half the third write did not overwrite
    expected.insert(expected.end(), second.begin(), second.end());
    const std::vector<float> third = ramp(1600, 20000);
    expected.insert(expected.end(), third.begin(), third.end());
    const std::vector<float> rest = ramp(10400, 30000);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(chunk->chunk, expected);
    EXPECT_EQ(chunk->chunkStartTime, 0.0);

    // A block far earlier than the stored audio moves the buffer's start back with it.
    AudioStream early(0.1, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    early.write(ramp(1600), 2.0);
    const auto moved = early.readChunkIfAvailable();
    ASSERT_TRUE(moved);
    EXPECT_DOUBLE_EQ(moved->chunkStartTime, 1.9);
}

TEST(AudioStream, CallbacksBindUnbindAndFail) {
    // The chunk is 0.1 s, 1600 samples, and the buffer holds 1.0 s.
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        if (++calls == 1) {
            throw std::runtime_error("consumer failed");
        }
    });
    // The callback's exception leaves write after the first of the three chunks.
    EXPECT_THROW(stream.write(ramp(4800)), std::runtime_error);  // three chunks; the first one fails
    EXPECT_EQ(calls, 1);
    // Three chunks were formed, and after the failure two remain, so calls reaches 3. The chunk
    // whose callback threw is not delivered again.
    stream.write(ramp(1));  // the next write delivers what stayed
    EXPECT_EQ(calls, 3);

    stream.unbind();
    // 4800 + 1 + 1599 = 6400 samples make a fourth chunk. No callback is bound, so it waits to be
    // pulled.
    stream.write(ramp(1599, 2));
    EXPECT_EQ(calls, 3);
    // The template argument picks the container the chunk arrives in. The callback's result comes
    // back wrapped in an optional.
    const auto pulled = stream.withChunkIfAvailable<std::deque<float>>(
        [](std::deque<float> chunk, double start) { return std::make_pair(chunk.size(), start); });
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->first, 1600u);
    EXPECT_DOUBLE_EQ(pulled->second, 0.3);
    // With no chunk left the optional is empty, even for a callback that returns nothing.
    EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>, double) {}));

    // A callback may write to the stream it is called from.
    std::vector<double> starts;
    // The first call writes a copy of its chunk back, which forms one more chunk at 0.5 s. Only
    // the first call writes, so the re-entry ends after one level.
    stream.bind<std::deque<float>>([&](std::deque<float> chunk, double start) {
        starts.push_back(start);
        if (starts.size() == 1) {
            stream.write(std::vector<float>(chunk.begin(), chunk.end()));
        }
    });
    stream.write(ramp(1600));
    EXPECT_EQ(starts, (std::vector<double>{0.4, 0.5}));
}

TEST(AudioStream, TaskCallbacksRunEveryChunkAndAreAwaited) {
    std::mutex mutex;
    std::vector<double> starts;
    {
        // The chunk is 0.01 s, 160 samples, and the 0.1 s buffer holds exactly the 1600 samples
        // written, which make ten chunks.
        AudioStream stream(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 0.1);
        stream.bind(TaskPriority::background, [&](std::vector<float> chunk, double start) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(mutex);
            EXPECT_EQ(chunk.size(), 160u);
            starts.push_back(start);
        });
        stream.write(ramp(1600));
    }  // the stream waits for its tasks
    // Background tasks may finish in any order, so the starts are sorted before comparing.
    std::sort(starts.begin(), starts.end());
    ASSERT_EQ(starts.size(), 10u);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_NEAR(starts[i], 0.01 * static_cast<double>(i), 1e-9);
    }
}

TEST(AudioStream, BuffersAreConvertedToTheStreamRate) {
    AudioStream stream(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // One second of 48 kHz stereo, 48000 frames, arrives as one second at 16000 Hz, which makes
    // two 0.5 s chunks.
    PCMBuffer stereo(AudioFormat::float32(48000, 2, true), 48000);
    stereo.setFrameLength(48000);
    stream.write(stereo);
    EXPECT_TRUE(stream.readChunkIfAvailable());
    EXPECT_TRUE(stream.readChunkIfAvailable());
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStream, ConcurrentReadersTakeEachChunkOnce) {
    // The chunk is 160 samples, and the 100 s buffer keeps every chunk until it is read.
    AudioStream stream(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000,
                       100.0);
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    auto reader = [&] {
        // A reader keeps going after done is set until no chunk is left, so chunks formed by the
        // last writes are still taken.
        while (!done.load() || stream.hasNewChunk()) {
            if (stream.readChunkIfAvailable()) {
                ++taken;
            } else {
                std::this_thread::yield();
            }
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    // 200 writes of 80 samples are 16000 samples, or 100 chunks. A total of 100 shows that no
    // chunk was taken twice or lost.
    for (int i = 0; i < 200; ++i) {
        stream.write(ramp(80));
    }
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(taken.load(), 100);
}
