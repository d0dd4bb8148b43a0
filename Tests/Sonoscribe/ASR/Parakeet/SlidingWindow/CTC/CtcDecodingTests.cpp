/*
 * Tests turning CTC token ids into text, and greedy decoding of per-frame scores from nested
 * vectors and from a [batch, frames, vocabulary] MLMultiArray. Greedy decoding takes each frame's
 * best id and drops blanks and repeats of the previous id. It then maps ids to pieces, where "▁"
 * becomes a space and spaces at either end are trimmed. The array form reads only batch 0 through
 * the array's strides and accepts float32 and float16. Any other layout is refused with a
 * processingFailed ASRError.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/MultiArrays.hpp"

namespace sonoscribe {
namespace {

// NaN and infinity probe how the best-of-frame search compares values.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 0 "▁he", 1 "llo", 2 "▁world", 3 "▁", 4 "x"; 5 is the blank and has no piece.
const CtcVocabulary kVocabulary{{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}, {3, "\u2581"}, {4, "x"}};
// The blank lies one past the last piece, so each frame holds six values, ids 0 to 5.
constexpr std::int64_t kBlank = 5;

// One frame of six values whose best is `token`.
std::vector<float> peak(std::int64_t token) {
    // The gap between -5 and -0.1 keeps the best id clear even after float16 rounding in the array
    // tests.
    std::vector<float> frame(6, -5.0f);
    frame[static_cast<std::size_t>(token)] = -0.1f;
    return frame;
}

// Pieces are joined, each "▁" turned into a space, and only the outer ends trimmed: {0, 1, 2}
// gives " hello world", then "hello world".
TEST(CtcTokenIdDecodingTest, piecesBecomeText) {
    const struct {
        std::vector<std::int64_t> ids;
        std::string text;
    } cases[] = {
        {{0, 1, 2}, "hello world"},
        {{3, 0, 1, 3}, "hello"},           // a lone mark at either end leaves no space
        {{0, 3, 3, 2}, "he   world"},      // interior marks are never collapsed
        {{0, 99, -1, 1}, "hello"},         // unknown ids contribute nothing
        {{}, ""},
        {{3, 3}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeCtcTokenIds(c.ids, kVocabulary), c.text);
    }
    // With an empty vocabulary every id is unknown, so nothing is emitted.
    EXPECT_EQ(decodeCtcTokenIds(std::vector<std::int64_t>{0, 1}, CtcVocabulary{}), "");
    // Only blanks are trimmed: a line break at an end stays.
    EXPECT_EQ(decodeCtcTokenIds(std::vector<std::int64_t>{0, 1}, CtcVocabulary{{0, "\u2581a\t"}, {1, "\n\u3000"}}),
              "a\t\n");
}

// An id is emitted when it is the frame's best, is not the blank, and differs from the best id of
// the last non-empty frame.
TEST(CtcGreedyDecodeTest, collapsesRepeatsAndDropsBlanks) {
    const std::vector<float> empty;
    const struct {
        const char* name;
        std::vector<std::vector<float>> frames;
        std::int64_t blankId;
        std::string text;
    } cases[] = {
        {"no frames", {}, kBlank, ""},
        {"only blanks", {peak(5), peak(5)}, kBlank, ""},
        {"repeat collapses", {peak(4), peak(4), peak(4)}, kBlank, "x"},
        {"blank separates", {peak(4), peak(4), peak(5), peak(4)}, kBlank, "xx"},
        {"empty frame does not separate", {peak(4), empty, peak(4)}, kBlank, "x"},
        {"words", {peak(0), peak(5), peak(1), peak(1), peak(2)}, kBlank, "hello world"},
        // Token 7 has no piece, yet as the previous id it lets the next 4 be emitted again.
        {"unknown id still counts as previous", {peak(4), {0, 0, 0, 0, 0, 0, 0, 9}, peak(4)}, kBlank, "xx"},
        {"blank -1 never matches", {peak(4), peak(5), peak(4)}, -1, "xx"},
        {"interior double mark", {peak(0), peak(3), peak(5), peak(3), peak(2)}, kBlank, "he   world"},
        {"ties keep the lowest index", {{-1, -1, -1, -1, -1, -1}}, kBlank, "he"},
        {"NaN at index 0 keeps index 0", {{kNaN, 5, 5, 5, 5, 5}}, kBlank, "he"},
        {"NaN later is never best", {{-9, -9, -9, -9, 1, kNaN}}, kBlank, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctcGreedyDecode(c.frames, kVocabulary, c.blankId), c.text);
    }
}

// The expected text comes from the vector form, which ties both forms to the same decoding rules.
TEST(CtcGreedyDecodeTest, multiArrayReadsBatchZeroThroughStrides) {
    const std::vector<std::vector<float>> frames{peak(0), peak(5), peak(1), peak(1), peak(5), peak(2), peak(2)};
    std::vector<double> rowMajor;
    for (const auto& frame : frames) rowMajor.insert(rowMajor.end(), frame.begin(), frame.end());
    const std::string expected = ctcGreedyDecode(frames, kVocabulary, kBlank);
    ASSERT_EQ(expected, "hello world");

    const auto contiguous = test::makeArray({1, 7, 6}, rowMajor);
    EXPECT_EQ(ctcGreedyDecode(*contiguous, kVocabulary, kBlank), expected);
    // Stored as float16, the -5 and -0.1 values keep their order, so the text is unchanged.
    const auto half = test::makeArray({1, 7, 6}, rowMajor, MLMultiArrayDataType::float16);
    EXPECT_EQ(ctcGreedyDecode(*half, kVocabulary, kBlank), expected);

    // The same values stored vocabulary-major ([1, 6, 7]) and read as [1, 7, 6] through swapped strides.
    std::vector<double> transposed(rowMajor.size());
    // Element (t, v) moves to index v * 7 + t.
    for (std::size_t t = 0; t < 7; ++t)
        for (std::size_t v = 0; v < 6; ++v) transposed[v * 7 + t] = rowMajor[t * 6 + v];
    const auto storage = test::makeArray({1, 6, 7}, transposed);
    // Strides {42, 1, 7} put logical (0, t, v) at t + 7v. For t = 2 and v = 1 this reads index 9,
    // which holds rowMajor[13], the same element.
    const auto view = MLMultiArray::view(storage, 0, {1, 7, 6}, {42, 1, 7});
    EXPECT_EQ(ctcGreedyDecode(*view, kVocabulary, kBlank), expected);

    // A second batch is ignored.
    std::vector<double> twoBatches = rowMajor;
    // Batch 1 makes id 4 best in every frame, so reading it would change the text.
    for (std::size_t i = 0; i < rowMajor.size(); ++i) twoBatches.push_back(i % 6 == 4 ? 1.0 : -1.0);
    EXPECT_EQ(ctcGreedyDecode(*test::makeArray({2, 7, 6}, twoBatches), kVocabulary, kBlank), expected);
}

// Unlike the vector form, each frame here starts from -inf with index 0. A NaN at index 0 loses to
// any finite value, and a frame with nothing above -inf falls back to id 0.
TEST(CtcGreedyDecodeTest, multiArrayFramesStartFromMinusInfinity) {
    // NaN at index 0 gives way to the first finite value; a frame of -inf and NaN gives token 0.
    const auto array = test::makeArray({1, 3, 6}, {kNaN, -9, -9, -9, 1, -9,  //
                                                   -kInf, kNaN, -kInf, -kInf, -kInf, -kInf,  //
                                                   -9, -9, 3, -9, -9, -9});
    // Frame 0 picks id 4 ("x"), frame 1 id 0 ("▁he") and frame 2 id 2 ("▁world").
    EXPECT_EQ(ctcGreedyDecode(*array, kVocabulary, kBlank), "x he world");
    EXPECT_EQ(ctcGreedyDecode(*test::makeArray({1, 0, 6}, {}), kVocabulary, kBlank), "");
    // With no values every frame is token 0, emitted once.
    EXPECT_EQ(ctcGreedyDecode(*test::makeArray({1, 3, 0}, {}), kVocabulary, kBlank), "he");
}

// Any rank other than three, a batch of 0, or a type other than float32 or float16 is refused, and
// the message names the shape and type.
TEST(CtcGreedyDecodeTest, multiArrayOfAnotherLayoutIsRefused) {
    const struct {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        const char* described;
    } cases[] = {
        {{7, 6}, MLMultiArrayDataType::float32, "[7, 6] float32"},
        {{1, 1, 7, 6}, MLMultiArrayDataType::float32, "[1, 1, 7, 6] float32"},
        {{0, 7, 6}, MLMultiArrayDataType::float32, "[0, 7, 6] float32"},
        {{1, 7, 6}, MLMultiArrayDataType::int32, "[1, 7, 6] int32"},
        {{1, 7, 6}, MLMultiArrayDataType::float64, "[1, 7, 6] float64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.described);
        const auto array = MLMultiArray::make(c.shape, c.type);
        try {
            ctcGreedyDecode(*array, kVocabulary, kBlank);
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find(c.described), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace sonoscribe
