/*
 * Tests the static helpers of StreamingNemotronMultilingualBuffers: reading the speech-gate
 * settings from text, joining and trimming the mel cache around a chunk, copying single encoder
 * and decoder steps, choosing the largest logit, and filling a window batch. The helpers in the
 * anonymous namespace build float32 or float16 arrays with known contents and read them back by
 * index, so each test can check where every value landed. expectRefused is the common check that
 * bad shapes, types or indices raise ASRError::processingFailed instead of reading out of bounds.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualBuffers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Platform/CoreML/Float16.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using Buffers = StreamingNemotronMultilingualBuffers;
using Shape = std::vector<std::int64_t>;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A float32 array whose element at C-order index i is values[i].
std::shared_ptr<MLMultiArray> floats(const Shape& shape, const std::vector<float>& values) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array->storage<float>().begin());
    return array;
}

// A float16 array filled from floats; only values exact in float16 come back unchanged, such as
// 65504, the largest finite float16.
std::shared_ptr<MLMultiArray> halves(const Shape& shape, const std::vector<float>& values) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
    convertFloatToHalf(values.data(), array->storage<std::uint16_t>().data(), values.size());
    return array;
}

// A [1, rows, frames] mel whose (0, f, t) is 1000 f + t + 1 (so no element is 0).
std::shared_ptr<MLMultiArray> mel(std::int64_t rows, std::int64_t frames) {
    // Each value marks its row and source frame, so a copied frame can be traced back: (0, 1, 8)
    // holds 1009, and a 0 can only be fill.
    auto array = MLMultiArray::make({1, rows, frames}, MLMultiArrayDataType::float32);
    for (std::int64_t f = 0; f < rows; ++f) {
        for (std::int64_t t = 0; t < frames; ++t) array->storage<float>()[f * frames + t] = 1000.0f * f + t + 1;
    }
    return array;
}

// Reads through value(), so it works for float16, float32 and strided views alike.
float at(const MLMultiArray& array, std::int64_t f, std::int64_t t) {
    const std::int64_t index[] = {0, f, t};
    return static_cast<float>(array.value(index));
}

// Reads every element by flat index through value(), giving plain numbers to compare whatever the
// storage type.
std::vector<double> contents(const MLMultiArray& array) {
    std::vector<double> values;
    for (std::size_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

// Throws ASRError::processingFailed.
template <typename Body>
void expectRefused(Body&& body) {
    // Exceptions of other types are not caught here, so gtest reports them as errors rather than
    // as refusals.
    try {
        body();
        ADD_FAILURE() << "not refused";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << error.what();
    }
}

}  // namespace

TEST(StreamingNemotronMultilingualBuffers, SpeechGateThresholdParsing) {
    // Only values strictly between 0 and 1 are accepted, written with no surrounding whitespace;
    // hex floats parse. Every other case, including 0, 1, NaN, an empty string, null and a comma
    // decimal, yields 0.
    const std::pair<const char*, float> cases[] = {
        {"0.02", 0.02f},  {"1e-2", 0.01f}, {"+0.5", 0.5f},  {"0x1p-4", 0.0625f}, {"0", 0.0f},     {"1", 0.0f},
        {"-0.1", 0.0f},   {"1.5", 0.0f},   {"nan", 0.0f},   {"abc", 0.0f},       {" 0.02", 0.0f}, {"0.02 ", 0.0f},
        {"\t0.02", 0.0f}, {"", 0.0f},      {nullptr, 0.0f}, {"0,5", 0.0f},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Buffers::parseVadRmsThreshold(text), expected) << (text ? text : "(unset)");
    }
}

TEST(StreamingNemotronMultilingualBuffers, SpeechGateHangoverParsing) {
    // Positive decimal integers are accepted, with a plus sign or leading zeros; zero, negatives,
    // whitespace, fractions, hex, overflowing text and null all fall back to 2.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"3", 3},     {"+3", 3}, {"007", 7}, {"0", 2},   {"-1", 2},
        {"", 2},      {" 3", 2}, {"3.0", 2}, {"0x3", 2}, {"1234567890123456789012345", 2},
        {nullptr, 2},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Buffers::parseVadHangoverChunks(text), expected) << (text ? text : "(unset)");
    }
}

TEST(StreamingNemotronMultilingualBuffers, SpeechGateSettingsAreReadOncePerProcess) {
    const float threshold = Buffers::vadRmsThreshold();
    const std::int64_t hangover = Buffers::vadHangoverChunks();
    // The values were already read above, so setting the variables now must not change them; the
    // scoped objects restore the environment when the test ends.
    tallowin::test::ScopedEnvironment thresholdVariable("SONOSCRIBE_VAD_RMS_THRESHOLD", "0.25");
    tallowin::test::ScopedEnvironment hangoverVariable("SONOSCRIBE_VAD_HANGOVER_CHUNKS", "7");
    EXPECT_EQ(Buffers::vadRmsThreshold(), threshold);
    EXPECT_EQ(Buffers::vadHangoverChunks(), hangover);
}

TEST(StreamingNemotronMultilingualBuffers, PrependMelCachePlacesTheCacheThenTheChunk) {
    const auto chunk = mel(2, 112);
    // Without a cache the first 9 frames are silence.
    auto joined = Buffers::prependMelCachePure(nullptr, *chunk, 121, 2, 9);
    // As called here, the arguments are cache, chunk, total frames, mel rows and cache frames, so
    // 121 = 9 cache frames + 112 chunk frames.
    ASSERT_EQ(joined->shape(), (Shape{1, 2, 121}));
    for (std::int64_t f = 0; f < 2; ++f) {
        for (std::int64_t t = 0; t < 9; ++t) EXPECT_EQ(at(*joined, f, t), 0.0f);
        for (std::int64_t t = 9; t < 121; ++t) ASSERT_EQ(at(*joined, f, t), at(*chunk, f, t - 9));
    }
    // A full cache fills frames 0 to 8; a short one is not right-aligned.
    const auto cache = mel(2, 9);
    joined = Buffers::prependMelCachePure(cache.get(), *chunk, 121, 2, 9);
    for (std::int64_t t = 0; t < 9; ++t) EXPECT_EQ(at(*joined, 1, t), at(*cache, 1, t));
    const auto shortCache = mel(2, 5);
    // A 5-frame cache fills frames 0 to 4 and frames 5 to 8 stay zero, so the cache is
    // left-aligned.
    joined = Buffers::prependMelCachePure(shortCache.get(), *chunk, 121, 2, 9);
    for (std::int64_t t = 0; t < 5; ++t) EXPECT_EQ(at(*joined, 0, t), at(*shortCache, 0, t));
    for (std::int64_t t = 5; t < 9; ++t) EXPECT_EQ(at(*joined, 0, t), 0.0f);
    // A long chunk contributes only what fits, a short one leaves the end silent.
    joined = Buffers::prependMelCachePure(nullptr, *mel(2, 130), 121, 2, 9);
    EXPECT_EQ(at(*joined, 0, 120), 112.0f);
    // A 100-frame chunk ends at output frame 108, which is chunk frame 99 in row 1, 1000 + 99 + 1
    // = 1100; frames 109 to 120 stay zero.
    joined = Buffers::prependMelCachePure(nullptr, *mel(2, 100), 121, 2, 9);
    EXPECT_EQ(at(*joined, 1, 108), 1100.0f);
    for (std::int64_t t = 109; t < 121; ++t) EXPECT_EQ(at(*joined, 1, t), 0.0f);
}

TEST(StreamingNemotronMultilingualBuffers, MelCacheKeepsTheChunksLastFrames) {
    const auto chunk = mel(2, 112);
    // The last 9 of 112 frames start at 112 - 9 = 103.
    const auto cache = Buffers::extractMelCachePure(*chunk, 2, 9);
    ASSERT_EQ(cache->shape(), (Shape{1, 2, 9}));
    for (std::int64_t t = 0; t < 9; ++t) EXPECT_EQ(at(*cache, 1, t), at(*chunk, 1, 103 + t));
    // A chunk shorter than the cache is kept whole, not padded up to 9 frames.
    const auto shortChunk = mel(2, 6);
    EXPECT_EQ(Buffers::extractMelCachePure(*shortChunk, 2, 9)->shape(), (Shape{1, 2, 6}));
}

TEST(StreamingNemotronMultilingualBuffers, MelIsReadByItsElementTypeAndShapeIsChecked) {
    const auto half = halves({1, 2, 3}, {1.5f, 2.5f, 3.5f, -1.0f, -2.0f, 65504.0f});
    // With one cache frame, output frame t is chunk frame t - 1: frame 1 of row 0 is 1.5, and
    // frame 3 of row 1 is 65504.
    const auto joined = Buffers::prependMelCachePure(nullptr, *half, 4, 2, 1);
    EXPECT_EQ(at(*joined, 0, 1), 1.5f);
    EXPECT_EQ(at(*joined, 1, 3), 65504.0f);
    // The extracted frame is chunk frame 2, and the result is float32, so row 1 sits at flat index
    // 1.
    EXPECT_EQ(Buffers::extractMelCachePure(*half, 2, 1)->storage<float>()[1], 65504.0f);
    // Fewer mel rows than the model's, the wrong rank, or integers: refused, never read out of bounds.
    expectRefused([] { Buffers::prependMelCachePure(nullptr, *mel(1, 4), 6, 2, 2); });
    expectRefused([] { Buffers::extractMelCachePure(*floats({2, 4}, std::vector<float>(8)), 2, 2); });
    expectRefused([] {
        Buffers::extractMelCachePure(*MLMultiArray::make({1, 2, 4}, MLMultiArrayDataType::int32), 2, 2);
    });
}

TEST(StreamingNemotronMultilingualBuffers, EncoderStepsAreCopiedThroughStridesWithTheirBoundsChecked) {
    // "encoded" [1, 3, 2] as a transposed view of a [1, 2, 3] block: (0, d, t) = 10 t + d.
    const auto block = floats({1, 2, 3}, {0, 1, 2, 10, 11, 12});
    // With strides {6, 1, 3}, element (0, d, t) lies at block index 3t + d, so frame 1 reads 10,
    // 11, 12.
    const auto encoded = MLMultiArray::view(block, 0, {1, 3, 2}, {6, 1, 3});
    auto step = MLMultiArray::make({1, 3, 1}, MLMultiArrayDataType::float32);
    Buffers::fillEncoderStep(*step, *encoded, 1);
    EXPECT_EQ(contents(*step), (std::vector<double>{10, 11, 12}));
    EXPECT_EQ(Buffers::extractEncoderStep(*encoded, 0)->shape(), (Shape{1, 3, 1}));

    // The projected output is laid out [1, frames, width], and a step is [1, 1, width]: frame 1 is
    // 3.5, 4.5, 5.5 and frame 0 starts with 0.5.
    const auto projected = halves({1, 2, 3}, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f});
    auto projectedStep = MLMultiArray::make({1, 1, 3}, MLMultiArrayDataType::float32);
    Buffers::fillEncoderProjStep(*projectedStep, *projected, 1);
    EXPECT_EQ(projectedStep->storage<float>()[2], 5.5f);
    EXPECT_EQ(Buffers::extractEncoderProjStep(*projected, 0)->storage<float>()[0], 0.5f);

    // A buffer of another width, a frame past the end, a negative frame, a buffer of another type.
    auto narrow = MLMultiArray::make({1, 2, 1}, MLMultiArrayDataType::float32);
    expectRefused([&] { Buffers::fillEncoderStep(*narrow, *encoded, 0); });
    // Frame 2 equals the frame count, so it is one past the end.
    expectRefused([&] { Buffers::fillEncoderStep(*step, *encoded, 2); });
    expectRefused([&] { Buffers::fillEncoderStep(*step, *encoded, -1); });
    expectRefused([&] { Buffers::fillEncoderProjStep(*projectedStep, *projected, 2); });
    // Width 640 does not match the 3 channels of projected.
    auto wide = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    expectRefused([&] { Buffers::fillEncoderProjStep(*wide, *projected, 0); });
    auto integers = MLMultiArray::make({1, 3, 1}, MLMultiArrayDataType::int32);
    expectRefused([&] { Buffers::fillEncoderStep(*integers, *encoded, 0); });
    expectRefused([&] { Buffers::encodedFrameCount(*MLMultiArray::make({1, 3}, MLMultiArrayDataType::float32)); });
    // The frame count is the last dimension of encoded.
    EXPECT_EQ(Buffers::encodedFrameCount(*encoded), 2);
}

TEST(StreamingNemotronMultilingualBuffers, DecoderOutputKeepsPositionZero) {
    // Position p of channel h sits at flat index 2h + p; position 0 holds h and position 1 holds
    // -1, so any -1 in the result means the wrong position was taken.
    std::vector<float> values(640 * 2);
    for (std::size_t h = 0; h < 640; ++h) {
        values[h * 2] = static_cast<float>(h);
        values[h * 2 + 1] = -1.0f;
    }
    const auto step = Buffers::sliceDecoderOutput(*floats({1, 640, 2}, values));
    ASSERT_EQ(step->shape(), (Shape{1, 640, 1}));
    for (std::size_t h = 0; h < 640; ++h) ASSERT_EQ(step->storage<float>()[h], static_cast<float>(h));
    // An output with no positions has no position 0 to keep.
    expectRefused([] { Buffers::sliceDecoderOutput(*MLMultiArray::make({1, 640, 0}, MLMultiArrayDataType::float32)); });
}

TEST(StreamingNemotronMultilingualBuffers, LargestLogitSkipsNaNAndTheFirstMaximumWins) {
    // The index is flat over all elements, and a tie keeps the earlier one.
    EXPECT_EQ(Buffers::findMaxIndex(*floats({4}, {0.5f, 2.0f, 2.0f, 1.0f}), 99), 1);
    // NaN is skipped; the first 3.0 is at flat index 2.
    EXPECT_EQ(Buffers::findMaxIndex(*floats({1, 1, 5}, {kNaN, 1.0f, 3.0f, kNaN, 3.0f}), 99), 2);
    // All -infinity still has a maximum at index 0, while all NaN gives the fallback argument, 99.
    EXPECT_EQ(Buffers::findMaxIndex(*floats({3}, {-INFINITY, -INFINITY, -INFINITY}), 99), 0);
    EXPECT_EQ(Buffers::findMaxIndex(*floats({2}, {kNaN, kNaN}), 99), 99);
    EXPECT_EQ(Buffers::findMaxIndex(*halves({2, 2}, {1.0f, 4.0f, 4.0f, 2.0f}), 99), 1);
    // Read in C order through the strides: the transposed view of [[1, 9], [5, 0]] is [[1, 5], [9, 0]].
    const auto block = floats({2, 2}, {1, 9, 5, 0});
    // Strides {1, 2} put (i, j) at block index i + 2j, so in C order the 9 comes third, at index
    // 2.
    EXPECT_EQ(Buffers::findMaxIndex(*MLMultiArray::view(block, 0, {2, 2}, {1, 2}), 99), 2);
    expectRefused([] { Buffers::findMaxIndex(*MLMultiArray::make({3}, MLMultiArrayDataType::int32), 0); });

    // Batched logits [1, K, 1, V]: each row on its own.
    const auto batched = halves({1, 2, 1, 3}, {0.0f, 7.0f, 7.0f, kNaN, kNaN, kNaN});
    EXPECT_EQ(Buffers::findMaxIndexInRow(*batched, 0, 99), 1);
    EXPECT_EQ(Buffers::findMaxIndexInRow(*batched, 1, 99), 99);
    // Row 2 is past the two rows in dimension 1.
    expectRefused([&] { Buffers::findMaxIndexInRow(*batched, 2, 99); });
    // Only rank-4 batched logits are accepted.
    expectRefused([] { Buffers::findMaxIndexInRow(*floats({1, 2, 3}, std::vector<float>(6)), 0, 99); });
}

TEST(StreamingNemotronMultilingualBuffers, WindowBatchTakesTheWindowsFramesAndZerosTheRest) {
    std::vector<float> values;
    for (int t = 0; t < 3; ++t) {
        for (int w = 0; w < 640; ++w) values.push_back(static_cast<float>(t) + static_cast<float>(w) / 256.0f);
    }
    const auto projected = halves({1, 3, 640}, values);
    auto batch = MLMultiArray::make({1, 4, 640}, MLMultiArrayDataType::float32);
    // The 42 fill shows that every slot of the batch is written, either with a frame or with zero.
    std::fill(batch->storage<float>().begin(), batch->storage<float>().end(), 42.0f);
    // As called here, the frames start at 1 and two are taken: batch row 0 is frame 1, row 1 is
    // frame 2, and rows 2 and 3 are zeroed.
    Buffers::fillWindowBatch(*batch, *projected, 1, 2);
    const auto data = batch->storage<float>();
    for (int w = 0; w < 640; ++w) {
        // Every value here is exact in float16, so the conversion must give it back exactly.
        ASSERT_EQ(data[w], values[640 + w]);
        ASSERT_EQ(data[640 + w], values[1280 + w]);
        ASSERT_EQ(data[1280 + w], 0.0f);
        ASSERT_EQ(data[1920 + w], 0.0f);
    }
    // Starting at frame 2, two frames would reach frame 3 of a 3-frame source.
    expectRefused([&] { Buffers::fillWindowBatch(*batch, *projected, 2, 2); });
    // Five frames are more than both the batch's 4 rows and the source's 3 frames.
    expectRefused([&] { Buffers::fillWindowBatch(*batch, *projected, 0, 5); });
    // A source width of 4 does not match the batch width of 640.
    expectRefused([&] { Buffers::fillWindowBatch(*batch, *halves({1, 3, 4}, std::vector<float>(12)), 0, 1); });
}
