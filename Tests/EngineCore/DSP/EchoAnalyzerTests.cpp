#include "EngineCore/DSP/EchoAnalyzer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

constexpr std::size_t kRate = 16000;

// Speech-like activity: noise bursts of 150-500 ms with random loudness, separated by 100-400 ms pauses.
std::vector<float> speechLikeBursts(std::size_t samples, unsigned seed, float level) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> burstLength(kRate * 15 / 100, kRate / 2);
    std::uniform_int_distribution<std::size_t> pauseLength(kRate / 10, kRate * 4 / 10);
    std::uniform_real_distribution<float> loudness(0.3f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(samples, 0.0f);
    std::size_t at = pauseLength(random);
    while (at < samples) {
        const std::size_t end = std::min(samples, at + burstLength(random));
        const float gain = level * loudness(random);
        float lowpass = 0;
        for (; at < end; ++at) {
            lowpass = 0.6f * lowpass + 0.4f * noise(random);  // tilt the spectrum like voice
            out[at] = gain * lowpass;
        }
        at += pauseLength(random);
    }
    return out;
}

std::vector<float> delayed(const std::vector<float>& signal, std::size_t delay, float gain) {
    std::vector<float> out(signal.size(), 0.0f);
    for (std::size_t i = delay; i < signal.size(); ++i) {
        out[i] = gain * signal[i - delay];
    }
    return out;
}

void addNoise(std::vector<float>& signal, float level, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, level);
    for (float& s : signal) {
        s += noise(random);
    }
}

// Feeds both ends in 10 ms pieces, far first, as two capture threads would.
void feed(EchoAnalyzer& analyzer, const std::vector<float>& far, const std::vector<float>& near, std::size_t from,
          std::size_t to) {
    constexpr std::size_t piece = kRate / 100;
    for (std::size_t at = from; at + piece <= to; at += piece) {
        const double t = static_cast<double>(at) / kRate;
        analyzer.pushFar(std::vector<float>(far.begin() + at, far.begin() + at + piece), t);
        analyzer.pushNear(std::vector<float>(near.begin() + at, near.begin() + at + piece), t);
    }
}

TEST(EchoAnalyzerTests, BandBinRanges) {
    const std::pair<int, int> expected[] = {{0, 10}, {10, 19}, {19, 32}, {32, 51}, {51, 77}, {77, 115}, {115, 176}, {176, 256}};
    for (std::size_t i = 0; i < EchoAnalyzer::bandCount; ++i) {
        EXPECT_EQ(EchoAnalyzer::bandBinRanges()[i], expected[i]) << i;
    }
}

TEST(EchoAnalyzerTests, EngagesOnEchoEstimatesTheLagAndSuppressesFarOnlyFrames) {
    constexpr std::size_t lag = 10 * EchoAnalyzer::hop;  // 160 ms
    const std::size_t total = kRate * 8;
    const auto far = speechLikeBursts(total, 1, 0.5f);
    auto near = delayed(far, lag, 0.3f);
    addNoise(near, 1e-3f, 2);

    auto timeline = std::make_shared<GainTimeline>(4096);
    EchoAnalyzer analyzer(timeline);
    // Until the first estimate (after 62 near frames) every frame gets exactly 1, one point per frame.
    const std::size_t beforeEstimate = kRate;  // 61 frames
    feed(analyzer, far, near, 0, beforeEstimate);
    EXPECT_EQ(timeline->frameCount(), 61u);
    for (double t = 0; t < 1.0; t += 0.01) {
        EXPECT_EQ(timeline->gain(t), 1.0f);
    }
    feed(analyzer, far, near, beforeEstimate, total);

    EXPECT_TRUE(analyzer.isEngaged());
    EXPECT_GE(analyzer.confidence(), 0.6f);
    EXPECT_NEAR(analyzer.estimatedDelaySeconds(), 0.16, 0.016);
    // One point per near frame.
    EXPECT_EQ(timeline->frameCount(), (total - EchoAnalyzer::frameLength) / EchoAnalyzer::hop + 1);

    // In the last seconds, frames that hold a loud echo are pulled down hard.
    int loudEcho = 0;
    int suppressed = 0;
    for (std::size_t frame = 5 * kRate / 256; frame < total / 256 - 2; ++frame) {
        double energy = 0;
        for (std::size_t i = frame * 256; i < frame * 256 + 512; ++i) {
            energy += static_cast<double>(near[i]) * near[i];
        }
        if (energy / 512 > 1e-3) {
            ++loudEcho;
            const float gain = timeline->gain(static_cast<double>(frame * 256 + 256) / kRate);
            suppressed += gain < 0.2f ? 1 : 0;
            EXPECT_GE(gain, 0.02f);
        }
    }
    ASSERT_GT(loudEcho, 50);
    EXPECT_GT(suppressed, loudEcho * 9 / 10);
}

TEST(EchoAnalyzerTests, DoubleTalkKeepsTheGainHigh) {
    constexpr std::size_t lag = 6 * EchoAnalyzer::hop;
    const std::size_t total = kRate * 9;
    const auto far = speechLikeBursts(total, 3, 0.5f);
    auto near = delayed(far, lag, 0.3f);
    addNoise(near, 1e-3f, 4);
    // The near speaker talks over the echo from 6 s on.
    const auto talker = speechLikeBursts(total, 5, 1.0f);
    const std::size_t talkFrom = 6 * kRate;
    for (std::size_t i = talkFrom; i < total; ++i) {
        near[i] += talker[i];
    }

    auto timeline = std::make_shared<GainTimeline>(4096);
    EchoAnalyzer analyzer(timeline);
    feed(analyzer, far, near, 0, talkFrom);
    ASSERT_TRUE(analyzer.isEngaged());
    EXPECT_NEAR(analyzer.estimatedDelaySeconds(), 0.096, 0.016);
    feed(analyzer, far, near, talkFrom, total);

    // Frames where the talker is loud and the echo is present: the near speech must come through.
    int talking = 0;
    int kept = 0;
    for (std::size_t frame = talkFrom / 256 + 4; frame < total / 256 - 2; ++frame) {
        double talkEnergy = 0;
        double echoEnergy = 0;
        for (std::size_t i = frame * 256; i < frame * 256 + 512; ++i) {
            talkEnergy += static_cast<double>(talker[i]) * talker[i];
            echoEnergy += 0.09 * static_cast<double>(far[i - lag]) * far[i - lag];
        }
        if (talkEnergy > 10 * echoEnergy && echoEnergy / 512 > 1e-3) {
            ++talking;
            kept += timeline->gain(static_cast<double>(frame * 256 + 256) / kRate) >= 0.7f ? 1 : 0;
        }
    }
    ASSERT_GT(talking, 20);
    EXPECT_GT(kept, talking * 8 / 10);
}

TEST(EchoAnalyzerTests, SteadyRoomNoiseWithoutEchoNeverEngages) {
    const std::size_t total = kRate * 5;
    const auto far = speechLikeBursts(total, 6, 0.5f);
    std::vector<float> near(total, 0.0f);
    addNoise(near, 0.05f, 9);
    auto timeline = std::make_shared<GainTimeline>(4096);
    EchoAnalyzer analyzer(timeline);
    feed(analyzer, far, near, 0, total);
    EXPECT_FALSE(analyzer.isEngaged());
    for (double t = 0.1; t < 4.9; t += 0.05) {
        EXPECT_EQ(timeline->gain(t), 1.0f);
    }
}

TEST(EchoAnalyzerTests, DebugSwitchLogsTheEstimationSteps) {
    // The switch is read once per process: the check runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::ScopedEnvironment debug("TALLOWIN_ECHO_DEBUG", "1");
            const std::size_t total = kRate * 3;
            const auto far = speechLikeBursts(total, 1, 0.5f);
            auto near = delayed(far, 4 * EchoAnalyzer::hop, 0.3f);
            addNoise(near, 1e-3f, 2);
            auto timeline = std::make_shared<GainTimeline>(4096);
            EchoAnalyzer analyzer(timeline);
            feed(analyzer, far, near, 0, total);
            analyzer.pushNear(std::vector<float>(160, 0.0f), 4.0);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "echo est: frame=123 count=92 farActive=[0-9.]+ dtFrac=0\n.*"
        "echo est: best lag=4 r=0\\.[0-9]+\n.*"
        "echo: near gap 1\\.00 s \\(padded 1\\.00 s, shifted 0\\.00 s\\)");
}

// Session time of the centre of the newest frame once `received` samples (padding included) have arrived.
double newestFrameCentre(std::size_t received, double t0) {
    const std::size_t k = (received - EchoAnalyzer::frameLength) / EchoAnalyzer::hop;
    return t0 + static_cast<double>(EchoAnalyzer::hop * (k + 1)) / kRate;
}

TEST(EchoAnalyzerTests, FramesFormOnlyFromFullWindowsAndGapsArePadded) {
    auto timeline = std::make_shared<GainTimeline>(4096);
    EchoAnalyzer analyzer(timeline);
    analyzer.pushNear({}, 0.0);
    analyzer.pushNear(std::vector<float>(511, 0.1f), 0.0);
    EXPECT_EQ(timeline->frameCount(), 0u);
    analyzer.pushNear(std::vector<float>(1, 0.1f), 511.0 / kRate);
    ASSERT_EQ(timeline->frameCount(), 1u);
    EXPECT_DOUBLE_EQ(*timeline->readyThrough(), 256.0 / kRate);
    analyzer.pushNear(std::vector<float>(256, 0.1f), 512.0 / kRate);
    EXPECT_DOUBLE_EQ(*timeline->readyThrough(), 512.0 / kRate);

    // 768 samples received (0.048 s); a push at 1.048 s follows a 1 s pause: padded with zeros.
    analyzer.pushNear(std::vector<float>(256, 0.1f), 1.048);
    EXPECT_DOUBLE_EQ(*timeline->readyThrough(), newestFrameCentre(768 + 16000 + 256, 0.0));
    // A pause under 0.25 s is not padded.
    analyzer.pushNear(std::vector<float>(256, 0.1f), 1.064 + 0.2);
    EXPECT_DOUBLE_EQ(*timeline->readyThrough(), newestFrameCentre(768 + 16000 + 512, 0.0));
    // A 30 s pause pads 16.384 s and moves the stream origin by the rest: frames stay on session time.
    const double arrival = (768.0 + 16000 + 512) / kRate + 30.0;
    analyzer.pushNear(std::vector<float>(256, 0.1f), arrival);
    const std::size_t received = 768 + 16000 + 512 + 262144 + 256;
    EXPECT_EQ(timeline->frameCount(), (received - 512) / 256 + 1);
    EXPECT_NEAR(*timeline->readyThrough(), newestFrameCentre(received, 30.0 - 16.384), 1e-9);

    // Pushes without a usable time or with broken samples do no harm.
    const std::size_t frames = timeline->frameCount();
    analyzer.pushNear(std::vector<float>(256, 0.1f), std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(timeline->frameCount(), frames);
    analyzer.pushFar(std::vector<float>(2048, std::numeric_limits<float>::quiet_NaN()), 0.0);
    analyzer.pushNear(std::vector<float>(256, std::numeric_limits<float>::infinity()), arrival + 0.016);
    EXPECT_EQ(timeline->frameCount(), frames + 1);
    EXPECT_FALSE(analyzer.isEngaged());
    EXPECT_EQ(timeline->gain(arrival + 0.016), 1.0f);
}

}  // namespace
}  // namespace tallowin
