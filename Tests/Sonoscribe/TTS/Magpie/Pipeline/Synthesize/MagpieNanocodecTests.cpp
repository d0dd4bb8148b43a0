/*
 * Checks MagpieNanocodec, which turns a grid of codes, one row per codebook, into audio. It runs
 * the codec model on windows of tIn frames that advance by stride. When a window is longer than
 * its stride, its first tIn − stride frames are context whose audio is dropped. The first window
 * is padded at the front with frame 0 and the last at the back with the final frame, and only
 * frames × 1,024 samples are returned. A repeating test codec makes every expected sample
 * predictable, and the fixture records the tokens of every call.
 */
#include <gtest/gtest.h>

#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::InstrumentedModel;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::magpieErrorOf;

namespace {

namespace fs = std::filesystem;
using Grid = MagpieNanocodec::Grid;
// Samples per frame, passed to the decoder and produced for each frame by the repeating codec.
constexpr std::size_t kSamples = 1024;

// Frame f holds code f in codebook 0 and 1000 + f in codebook 1.
Grid grid(std::int32_t frames) {
    Grid rows(2);
    for (std::int32_t f = 0; f < frames; ++f) {
        rows[0].push_back(f);
        rows[1].push_back(1000 + f);
    }
    return rows;
}

// What the repeating codec makes of grid(frames): each frame's codebook-0 code, 1,024 times.
std::vector<float> repeated(std::int32_t frames) {
    std::vector<float> samples;
    for (std::int32_t f = 0; f < frames; ++f) samples.insert(samples.end(), kSamples, static_cast<float>(f));
    return samples;
}

class MagpieNanocodecTest : public ::testing::Test {
protected:
    // A repeating codec of `frames` frames per call (undeclared when none), instrumented; every call's codebook-0
    // and codebook-1 tokens are kept.
    std::shared_ptr<InstrumentedModel> codec(std::optional<std::int64_t> frames) {
        // The frame count goes into the bundle name, so each count gets its own bundle; an
        // undeclared count is named 0.
        const fs::path bundle = directory_.path() / ("codec" + std::to_string(frames.value_or(0)) + ".mlmodelc");
        MagpieBundles::writeRepeatingCodec(bundle, frames);
        auto model = std::make_shared<InstrumentedModel>(MLModel::load(bundle));
        // Records each call's flattened tokens input: codebook 0's window first, then codebook
        // 1's.
        model->onInput = [this](const MLFeatureProvider& input) {
            windows_.push_back(test::arrayValues(*input.featureValue("tokens")->multiArrayValue()));
        };
        return model;
    }

    tallowin::test::TemporaryDirectory directory_;
    std::vector<std::vector<double>> windows_;
};

}  // namespace

TEST_F(MagpieNanocodecTest, FrameCountComesFromTheTokensInput) {
    struct Case {
        std::optional<std::int64_t> declared;
        std::int64_t tIn;
        std::int64_t stride;
    };
    // Windows of 256 or 300 frames advance by their full length. Windows of 128, 64 and 17 frames
    // advance by 16 less, keeping 16 frames of context. An undeclared count acts as 256.
    for (const Case& c : {Case{256, 256, 256}, Case{300, 300, 300}, Case{128, 128, 112}, Case{64, 64, 48},
                          Case{17, 17, 1}, Case{std::nullopt, 256, 256}}) {
        const MagpieNanocodec nanocodec(codec(c.declared), 2, kSamples);
        EXPECT_EQ(nanocodec.tIn(), c.tIn) << c.declared.value_or(0);
        EXPECT_EQ(nanocodec.stride(), c.stride) << c.declared.value_or(0);
    }
}

TEST_F(MagpieNanocodecTest, WholeWindowsCutTheRepeatedTail) {
    const auto model = codec(256);
    const MagpieNanocodec nanocodec(model, 2, kSamples);
    // An empty grid returns no audio and never calls the model.
    EXPECT_TRUE(nanocodec.decode(grid(0)).empty());
    EXPECT_EQ(model->calls, 0);

    EXPECT_EQ(nanocodec.decode(grid(300)), repeated(300));
    ASSERT_EQ(windows_.size(), 2u);
    // The second window: frames 256 to 299, then 212 copies of frame 299, in both codebooks.
    for (std::size_t j = 0; j < 256; ++j) {
        // j = 0 is frame 256 and j = 43 reaches frame 299; after that, the window repeats 299.
        const double frame = static_cast<double>(std::min<std::size_t>(256 + j, 299));
        EXPECT_EQ(windows_[1][j], frame) << j;
        // Codebook 1's codes follow codebook 0's 256 codes in the flattened input.
        EXPECT_EQ(windows_[1][256 + j], 1000 + frame) << j;
    }
}

TEST_F(MagpieNanocodecTest, OverlappingWindowsDropTheirContext) {
    for (const std::optional<std::int64_t> frames : {std::optional<std::int64_t>(64), std::optional<std::int64_t>()}) {
        windows_.clear();
        const MagpieNanocodec nanocodec(codec(frames), 2, kSamples);
        EXPECT_EQ(nanocodec.decode(grid(100)), repeated(100));
        if (!frames) {
            EXPECT_EQ(windows_.size(), 1u);  // undeclared: 256 frames per call
            continue;
        }
        ASSERT_EQ(windows_.size(), 3u);  // starts 0, 48 and 96
        for (std::size_t j = 0; j < 64; ++j) {
            // The first window's 16 context slots repeat frame 0, then hold frames 0 to 47. The
            // last window holds context 80 to 95, then 96 to 99, then frame 99 repeated.
            EXPECT_EQ(windows_[0][j], static_cast<double>(j < 16 ? 0 : j - 16)) << j;
            EXPECT_EQ(windows_[2][j], static_cast<double>(std::min<std::size_t>(80 + j, 99))) << j;
        }
    }
}

TEST_F(MagpieNanocodecTest, OutputsAreReadThroughStridesAndType) {
    const auto model = codec(64);
    // The "audio" output comes back as float16 and must be converted. 70 frames span two windows,
    // so the per-window offsets are exercised too.
    model->float16Outputs = {"audio"};
    EXPECT_EQ(MagpieNanocodec(model, 2, kSamples).decode(grid(70)), repeated(70));
}

TEST_F(MagpieNanocodecTest, BadGridsAndOutputsFail) {
    const auto model = codec(64);
    const MagpieNanocodec nanocodec(model, 2, kSamples);
    Grid shortRow = grid(10);
    shortRow[1].pop_back();
    Grid extraRow = grid(10);
    extraRow.push_back(extraRow[0]);
    // One row, three rows, rows of unequal length and an empty grid are all refused as "nanocodec"
    // failures before any model call.
    for (const Grid& bad : {Grid{grid(10)[0]}, extraRow, shortRow, Grid{}}) {
        const MagpieError error = magpieErrorOf([&] { nanocodec.decode(bad); });
        EXPECT_EQ(error.kind(), MagpieError::Kind::inferenceFailed);
        EXPECT_EQ(error.text(), "nanocodec");
    }
    EXPECT_EQ(model->calls, 0);

    // A window's "audio" must hold its context and its stride: 16 + 48 frames here, so 63 frames fall short.
    model->rewriteOutput = [](MLFeatureDictionary& features) {
        const std::vector<double> values = test::arrayValues(*features.at("audio").multiArrayValue());
        // Keeps only 63 frames of samples, one short of the 16 + 48 a full window needs.
        const std::vector<double> shorter(values.begin(), values.begin() + 63 * kSamples);
        features.insert_or_assign("audio", MLFeatureValue(test::makeArray({1, 63 * 1024}, shorter)));
    };
    EXPECT_EQ(magpieErrorOf([&] { nanocodec.decode(grid(100)); }).text(), "nanocodec");
    // Ten frames need only 16 + 10 frames of audio.
    EXPECT_EQ(nanocodec.decode(grid(10)), repeated(10));

    // With no "audio" key at all, the detail names the missing key.
    model->rewriteOutput = [](MLFeatureDictionary& features) { features.erase("audio"); };
    const MagpieError missing = magpieErrorOf([&] { nanocodec.decode(grid(1)); });
    EXPECT_EQ(missing.kind(), MagpieError::Kind::inferenceFailed);
    EXPECT_EQ(missing.detail(), "missing 'audio' output key");

    model->rewriteOutput = nullptr;
    // Failing the next call lets the model's own MLModelError escape without being wrapped.
    model->failAtCall = model->calls.load();
    EXPECT_THROW(nanocodec.decode(grid(1)), MLModelError);
}
