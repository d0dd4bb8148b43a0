/*
 * Tests for DelayedMicPipeline, which queues microphone buffers with their start times and hands
 * them to an Emit callback with the shared GainTimeline's gain applied per frame. flushReady
 * releases a buffer once its end plus the lookahead is at or before the given time, or once the
 * timeline's points reach its end, and drainAll releases everything. An empty buffer and an int16
 * buffer are refused at enqueue, and a buffer with a NaN start time is released without holding
 * back later ones. The tests read results through collect, which copies every emitted sample, so
 * the same checks hold for planar and interleaved layouts.
 */
#include "EngineCore/Session/DelayedMicPipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace tallowin {
namespace {

using sonoscribe::AudioFormat;
using sonoscribe::PCMBuffer;

// Fills every channel of every frame with value; indexing by stride lets the same loop serve
// planar and interleaved formats.
PCMBuffer constantBuffer(const AudioFormat& format, std::uint32_t frames, float value) {
    PCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        float* data = buffer.floatChannelData(c);
        for (std::uint32_t i = 0; i < frames; ++i) {
            data[i * buffer.stride()] = value;
        }
    }
    return buffer;
}

// One emitted buffer: its start time and a copy of each channel's samples, taken inside the
// callback so checks run on plain vectors after it returns.
struct Emitted {
    double t0;
    std::vector<std::vector<float>> channels;
};

// The returned Emit captures out by reference, so out must outlive every flush that uses it;
// sample(c, i) reads through whatever layout the buffer has.
DelayedMicPipeline::Emit collect(std::vector<Emitted>& out) {
    return [&out](const PCMBuffer& buffer, double t0) {
        Emitted e{t0, {}};
        for (std::uint32_t c = 0; c < buffer.format().channelCount; ++c) {
            std::vector<float> samples;
            for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
                samples.push_back(buffer.sample(c, i));
            }
            e.channels.push_back(std::move(samples));
        }
        out.push_back(std::move(e));
    };
}

TEST(DelayedMicPipelineTests, EmptyTimelineReleasesAfterTheLookahead) {
    auto timeline = std::make_shared<GainTimeline>(64);
    const auto format = AudioFormat::float32(16000, 1);
    // With no timeline points only elapsed time can release a buffer; 4000 frames at 16 kHz last
    // 0.25 s.
    DelayedMicPipeline pipeline(timeline, format, 0.25);
    pipeline.enqueue(constantBuffer(format, 4000, 0.5f), 0.0);   // ends at 0.25
    pipeline.enqueue(constantBuffer(format, 4000, 0.5f), 0.25);  // ends at 0.5
    std::vector<Emitted> out;
    // 0.49 is before the first buffer's end (0.25) plus the lookahead (0.25), so nothing is
    // released.
    pipeline.flushReady(0.49, collect(out));
    EXPECT_TRUE(out.empty());
    pipeline.flushReady(0.5, collect(out));  // an end exactly at the limit leaves
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].t0, 0.0);
    EXPECT_EQ(out[0].channels[0][100], 0.5f);  // unity gain
    // The second buffer ends at 0.5 and would need a flush at 0.75.
    EXPECT_EQ(pipeline.queuedBuffers(), 1u);
}

TEST(DelayedMicPipelineTests, ReleasesOnceTheTimelineCoversTheBuffer) {
    auto timeline = std::make_shared<GainTimeline>(64);
    const auto format = AudioFormat::float32(16000, 1);
    // 1600 frames at 16 kHz span 1.0 to 1.1, so with a 0.4 s lookahead time alone would release it
    // only at 1.5; the flushes at 1.0 test release by timeline coverage.
    DelayedMicPipeline pipeline(timeline, format, 0.4);
    pipeline.enqueue(constantBuffer(format, 1600, 1.0f), 1.0);
    std::vector<Emitted> out;
    timeline->append(0.5f, 1.05);
    // A last point at 1.05 falls short of the buffer's end at 1.1, so the buffer stays queued.
    pipeline.flushReady(1.0, collect(out));
    EXPECT_TRUE(out.empty());
    timeline->append(0.5f, 1.1);
    pipeline.flushReady(1.0, collect(out));
    ASSERT_EQ(out.size(), 1u);
    // Before the first point the gain is 1; the ramp reaches 0.5 by t = 1.05 and holds it.
    EXPECT_FLOAT_EQ(out[0].channels[0][0], 1.0f);
    EXPECT_FLOAT_EQ(out[0].channels[0][1599], 0.5f);
}

TEST(DelayedMicPipelineTests, RampsGainsAcrossChunksForEveryLayout) {
    for (bool interleaved : {false, true}) {
        auto timeline = std::make_shared<GainTimeline>(64);
        timeline->append(1.0f, 0.0);
        timeline->append(0.0f, 0.128);  // linear from 1 to 0 over 2048 frames
        const auto format = AudioFormat::float32(16000, 2, interleaved);
        // The two 1024-frame buffers cover exactly the 0.128 s ramp, so frame n of the pair
        // expects gain 1 - n/2048; frame 1024, the second buffer's first, expects 0.5.
        DelayedMicPipeline pipeline(timeline, format, 0.4);
        pipeline.enqueue(constantBuffer(format, 1024, 1.0f), 0.0);
        pipeline.enqueue(constantBuffer(format, 1024, 1.0f), 0.064);
        std::vector<Emitted> out;
        // drainAll releases both buffers whatever the lookahead and the timeline coverage.
        pipeline.drainAll(collect(out));
        ASSERT_EQ(out.size(), 2u);
        for (int b = 0; b < 2; ++b) {
            for (int c = 0; c < 2; ++c) {
                for (int i = 0; i < 1024; i += 37) {
                    const float expected = 1.0f - static_cast<float>(b * 1024 + i) / 2048.0f;
                    EXPECT_NEAR(out[b].channels[c][i], expected, 1e-5) << interleaved << " " << b << " " << i;
                }
            }
        }
        EXPECT_EQ(pipeline.queuedBuffers(), 0u);
    }
}

TEST(DelayedMicPipelineTests, DropsUnusableBuffersAndKeepsOrder) {
    auto timeline = std::make_shared<GainTimeline>(64);
    const auto format = AudioFormat::float32(16000, 1);
    DelayedMicPipeline pipeline(timeline, format, 0.4);
    pipeline.enqueue(constantBuffer(format, 0, 1.0f), 0.0);
    PCMBuffer ints(AudioFormat::int16(16000, 1), 10);
    ints.setFrameLength(10);
    pipeline.enqueue(ints, 0.0);
    EXPECT_EQ(pipeline.queuedBuffers(), 0u);

    // A buffer with no usable time must not block the ones behind it.
    pipeline.enqueue(constantBuffer(format, 160, 0.25f), std::numeric_limits<double>::quiet_NaN());
    // 160 frames last 0.01 s, so buffer i spans 0.01*i to 0.01*(i+1).
    for (int i = 0; i < 5; ++i) {
        pipeline.enqueue(constantBuffer(format, 160, static_cast<float>(i)), 0.01 * i);
    }
    std::vector<Emitted> out;
    // With the 0.4 s lookahead the limit is 0.045: buffers 0 to 3 end at or before it, buffer 4
    // ends at 0.05 and stays, and the NaN buffer comes out first, in enqueue order.
    pipeline.flushReady(0.445, collect(out));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].channels[0][0], 0.25f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i + 1].channels[0][0], static_cast<float>(i));
    }
    // drainAll releases the remaining buffer 4, making six in all.
    pipeline.drainAll(collect(out));
    EXPECT_EQ(out.size(), 6u);
}

}  // namespace
}  // namespace tallowin
