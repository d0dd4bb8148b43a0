/*
 * Tests the TDT v3 greedy decoder using two model doubles: one echoes the token it is fed and
 * counts its runs, and one reads a token code and a duration bin straight from each encoder frame.
 * Because encoder outputs are built with that (code, bin) pair in channels 0 and 1, every test
 * fixes what the joint emits frame by frame. Checks cover tokens, timestamps, durations, scores,
 * the state carried between chunks, the emission threshold and bad duration bins. Further tests
 * cover the language filters, encoder frame layouts and errors, decoder projection normalisation,
 * duration-bin mapping and the decoder state's make, reset and update.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"

using namespace sonoscribe;

namespace {

// The id CodedJoint returns when it emits nothing; the filter tests pass it as the blank id as
// well.
constexpr std::int64_t kBlank = 8192;
// Eight channels keep the arrays small; smallConfig sets the same value as the encoder hidden size
// so frames of this width are accepted.
constexpr std::int64_t kHidden = 8;

// Decoder double: "decoder" echoes the target token in element 0; every run adds 1 to the hidden state.
class EchoDecoder final : public MLModel {
public:
    EchoDecoder() : MLModel({}, {}) {}
    // Mutable because run is const; it counts every prediction.
    mutable int runs = 0;

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, const MLPredictionOptions& options) const override {
        ++runs;
        // Element 0 of the decoded output holds the fed token, which is how CodedJoint learns the
        // last token the decoder saw.
        const double token = input.featureValue("targets")->multiArrayValue()->value(std::size_t{0});
        auto decoded = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
        decoded->setValue(std::size_t{0}, token);
        // Results are written into the backings the caller supplies; h gains 1 per run, so h[0]
        // counts runs since the state was made.
        auto h = options.outputBackings.at("h_out");
        auto c = options.outputBackings.at("c_out");
        const auto hIn = input.featureValue("h_in")->multiArrayValue();
        for (std::size_t i = 0; i < h->count(); ++i) {
            h->setValue(i, hIn->value(i) + 1);
        }
        return std::make_shared<MLDictionaryFeatureProvider>(MLFeatureDictionary{
            {"decoder", MLFeatureValue(decoded)}, {"h_out", MLFeatureValue(h)}, {"c_out", MLFeatureValue(c)}});
    }
};

// Joint double: the encoder frame carries (token code, duration bin); it emits the code unless the decoder
// already holds it, in which case it says blank with the frame's duration bin.
class CodedJoint final : public MLModel {
public:
    CodedJoint() : MLModel({}, {}) {}

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, const MLPredictionOptions& options) const override {
        const auto encoder = input.featureValue("encoder_step")->multiArrayValue();
        const auto decoder = input.featureValue("decoder_step")->multiArrayValue();
        const double code = encoder->value(std::vector<std::int64_t>{0, 0, 0});
        const double bin = encoder->value(std::vector<std::int64_t>{0, 1, 0});
        const double held = decoder->value(std::vector<std::int64_t>{0, 0, 0});
        // A code of 0, or a code equal to the one already fed to the decoder, means blank. This
        // makes each frame emit its code once and then go blank.
        const bool emit = code != 0 && code != held;
        options.outputBackings.at("token_id")->setValue(std::size_t{0}, emit ? code : kBlank);
        // 0.75 for an emitted token and 0.9 for blank; the first test's score of 1.5 is two
        // emissions at 0.75.
        options.outputBackings.at("token_prob")->setValue(std::size_t{0}, emit ? 0.75 : 0.9);
        // The bin is returned whether or not a token is emitted; the tests rely on the default
        // configuration mapping these small bins to the same number of frames.
        options.outputBackings.at("duration")->setValue(std::size_t{0}, bin);
        return std::make_shared<MLDictionaryFeatureProvider>(MLFeatureDictionary{
            {"token_id", MLFeatureValue(options.outputBackings.at("token_id"))},
            {"token_prob", MLFeatureValue(options.outputBackings.at("token_prob"))},
            {"duration", MLFeatureValue(options.outputBackings.at("duration"))}});
    }
};

// Encoder output [1, hidden, frames] with (code, bin) per frame.
std::shared_ptr<MLMultiArray> encoderFrames(const std::vector<std::pair<int, int>>& frames) {
    // Frame t's code goes to [0, 0, t] and its bin to [0, 1, t]; the other six channels stay zero.
    auto array = MLMultiArray::make({1, kHidden, static_cast<std::int64_t>(frames.size())}, MLMultiArrayDataType::float32);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        array->setValue(std::vector<std::int64_t>{0, 0, static_cast<std::int64_t>(t)}, frames[t].first);
        array->setValue(std::vector<std::int64_t>{0, 1, static_cast<std::int64_t>(t)}, frames[t].second);
    }
    return array;
}

ASRConfig smallConfig() {
    ASRConfig config;
    config.encoderHiddenSize = kHidden;
    return config;
}

}  // namespace

// Trace: frame 0 is blank and advances 1. Frame 1 emits 5 with bin 2, so its duration is 2 and
// decoding jumps to frame 3. Frame 3 emits 6 with duration 1. Frames 4 to 7 are blank. The score
// is 0.75 + 0.75 = 1.5.
TEST(TdtDecoderV3, DecodesCodedFramesWithTimesAndDurations) {
    EchoDecoder decoder;
    CodedJoint joint;
    TdtDecoderV3 tdt(smallConfig());
    TdtDecoderState state = TdtDecoderState::make(2);
    // Frames: token 5 at frame 1 (advance 2), token 6 at frame 3 (advance 1), blanks elsewhere.
    TdtDecoderV3::Arguments arguments;
    arguments.encoderOutput = encoderFrames({{0, 1}, {5, 2}, {0, 1}, {6, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}});
    arguments.encoderSequenceLength = 8;
    arguments.actualAudioFrames = 8;
    const TdtHypothesis result = tdt.decodeWithTimings(arguments, decoder, joint, state);
    EXPECT_EQ(result.ySequence, (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(result.timestamps, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(result.tokenDurations, (std::vector<std::int64_t>{2, 1}));
    EXPECT_FLOAT_EQ(result.score, 1.5f);
    EXPECT_EQ(state.lastToken, 6);
    EXPECT_FALSE(state.timeJump);         // last chunk
    EXPECT_FALSE(state.predictorOutput);  // last chunk
    // Priming plus one run per emitted token plus the flush's runs on the last token.
    EXPECT_GE(decoder.runs, 3);
    // Since EchoDecoder adds 1 per run, h[0] is at least the three runs counted above.
    EXPECT_GE(state.hiddenState->value(std::size_t{0}), 3.0);
}

// A sequence length of 1, and then a start index of 30 past three frames, each give nothing to
// decode. timeJump stays 7 and the decoder never runs, so not even priming happens.
TEST(TdtDecoderV3, ShortOrExhaustedInputLeavesStateUntouched) {
    EchoDecoder decoder;
    CodedJoint joint;
    TdtDecoderV3 tdt(smallConfig());
    TdtDecoderState state = TdtDecoderState::make(2);
    state.timeJump = 7;
    TdtDecoderV3::Arguments arguments;
    arguments.encoderOutput = encoderFrames({{5, 1}, {0, 1}, {0, 1}});
    arguments.encoderSequenceLength = 1;
    arguments.actualAudioFrames = 3;
    EXPECT_TRUE(tdt.decodeWithTimings(arguments, decoder, joint, state).ySequence.empty());
    arguments.encoderSequenceLength = 3;
    arguments.initialTimeIndexOverride = 30;
    EXPECT_TRUE(tdt.decodeWithTimings(arguments, decoder, joint, state).ySequence.empty());
    EXPECT_EQ(state.timeJump, 7);
    EXPECT_EQ(decoder.runs, 0);
}

// This chunk is not the last, with a global offset of 100, so token 5 at local frame 0 is stamped
// 100.
TEST(TdtDecoderV3, ChunkCarriesTimeJumpAndCachedOutput) {
    EchoDecoder decoder;
    CodedJoint joint;
    TdtDecoderV3 tdt(smallConfig());
    TdtDecoderState state = TdtDecoderState::make(2);
    TdtDecoderV3::Arguments arguments;
    arguments.encoderOutput = encoderFrames({{5, 1}, {0, 1}, {0, 1}, {9, 4}});
    arguments.encoderSequenceLength = 4;
    arguments.actualAudioFrames = 4;
    arguments.isLastChunk = false;
    arguments.globalFrameOffset = 100;
    const TdtHypothesis first = tdt.decodeWithTimings(arguments, decoder, joint, state);
    EXPECT_EQ(first.ySequence, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(first.timestamps, (std::vector<std::int64_t>{100}));
    // Token 9 at frame 3 would advance to 7 >= 4 frames: not emitted; the position 3 + 4 leaves a jump of 3.
    EXPECT_EQ(state.timeJump, 3);
    // The cached predictor output is EchoDecoder's output for the last kept token, so its element
    // 0 is 5.
    ASSERT_TRUE(state.predictorOutput);
    EXPECT_EQ(state.predictorOutput->value(std::size_t{0}), 5.0);
}

// The threshold is inclusive here: token 5 at global frame 100 is dropped and 6 at 101 is kept,
// though both frames are decoded.
TEST(TdtDecoderV3, EmissionThresholdDecodesButDropsEarlyTokens) {
    EchoDecoder decoder;
    CodedJoint joint;
    TdtDecoderV3 tdt(smallConfig());
    TdtDecoderState state = TdtDecoderState::make(2);
    TdtDecoderV3::Arguments arguments;
    arguments.encoderOutput = encoderFrames({{5, 1}, {6, 1}, {0, 1}, {0, 1}});
    arguments.encoderSequenceLength = 4;
    arguments.actualAudioFrames = 4;
    arguments.globalFrameOffset = 100;
    arguments.emitTokensAfterGlobalFrame = 101;
    const TdtHypothesis result = tdt.decodeWithTimings(arguments, decoder, joint, state);
    EXPECT_EQ(result.ySequence, (std::vector<std::int64_t>{6}));
    EXPECT_EQ(result.timestamps, (std::vector<std::int64_t>{101}));
}

TEST(TdtDecoderV3, RefusesLimitsThatCannotDecode) {
    EchoDecoder decoder;
    CodedJoint joint;
    ASRConfig config = smallConfig();
    // Bin 1, which every frame below uses, maps to -1 frames, so decoding throws instead of
    // advancing.
    config.tdtConfig.durationBins = {0, -1};
    TdtDecoderV3 tdt(config);
    TdtDecoderState state = TdtDecoderState::make(2);
    TdtDecoderV3::Arguments arguments;
    arguments.encoderOutput = encoderFrames({{5, 1}, {0, 1}});
    arguments.encoderSequenceLength = 2;
    arguments.actualAudioFrames = 2;
    EXPECT_THROW(tdt.decodeWithTimings(arguments, decoder, joint, state), ASRError);
}

TEST(TdtDecoderV3, LanguageCorrections) {
    const Vocabulary vocabulary = {{1, "\xE2\x96\x81the"}, {2, "\xE2\x96\x81\xD0\xB4\xD0\xB0"}, {42, "ok"},
                                   {506, "a"},          {1502, "b"},                           {7, "\xC3\xA9"}};
    std::int64_t label = 1;
    float score = 0.9f;
    std::optional<std::vector<std::int64_t>> ids = std::vector<std::int64_t>{1, 2};
    std::optional<std::vector<float>> logits = std::vector<float>{3.0f, 1.0f};
    // Label and score are updated in place. Under Russian, label 1 is replaced by candidate 2 from
    // ids; blank stays blank; under English, label 7 is left as it is.
    TdtDecoderV3::tokenLanguageFilter(label, score, ids, logits, Language::russian, &vocabulary, kBlank);
    EXPECT_EQ(label, 2);
    label = kBlank;
    TdtDecoderV3::tokenLanguageFilter(label, score, ids, logits, Language::russian, &vocabulary, kBlank);
    EXPECT_EQ(label, kBlank);
    label = 7;
    TdtDecoderV3::tokenLanguageFilter(label, score, ids, logits, Language::english, &vocabulary, kBlank);
    EXPECT_EQ(label, 7);

    label = 506;
    score = 1;
    const std::vector<std::int64_t> topIds = {506, kBlank, 1502, 42};
    const std::vector<float> topLogits = {5, 4, 3, 1};
    // Ids 506 and 1502 are passed over, and so is kBlank, leaving 42.
    TdtDecoderV3::applyEnglishBlocklist(label, score, topIds, topLogits, vocabulary, kBlank);
    EXPECT_EQ(label, 42);
    // The new score is 42's softmax over all four top logits, blank and skipped ids included.
    // Shifted by the maximum 5, that is e^-4 / (1 + e^-1 + e^-2 + e^-4), about 0.0183 / 1.5215 ≈
    // 0.012.
    const float sum = std::exp(0.0f) + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-4.0f);
    EXPECT_FLOAT_EQ(score, std::exp(-4.0f) / sum);
}

TEST(EncoderFrameView, LayoutsBoundsAndTypes) {
    auto hiddenFirst = MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float32);
    // Hidden size 1024 sits on axis 1 and only 100 of the 188 frames are valid, so frame 100 is
    // out of range while 99 copies.
    EncoderFrameView view(hiddenFirst, 100, 1024);
    EXPECT_EQ(view.hiddenAxis(), 1);
    EXPECT_EQ(view.count(), 100);
    std::vector<float> destination(1024 * 16);
    EXPECT_THROW(view.copyFrame(100, destination.data(), 1), ASRError);
    view.copyFrame(99, destination.data(), 16);

    // With hidden size on the last axis the view uses axis 2; when both trailing axes equal the
    // hidden size, as on the next line, axis 1 is chosen.
    EXPECT_EQ(EncoderFrameView(MLMultiArray::make({1, 188, 1024}, MLMultiArrayDataType::float32), 188, 1024).hiddenAxis(), 2);
    EXPECT_EQ(EncoderFrameView(MLMultiArray::make({1, 1024, 1024}, MLMultiArrayDataType::float32), 5, 1024).hiddenAxis(), 1);

    struct Bad {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        std::int64_t valid;
        const char* message;
    };
    // Each bad shape, batch, frame count or type must throw with exactly this text.
    const Bad cases[] = {
        {{1, 1024, 188}, MLMultiArrayDataType::float32, 0, "ASR processing failed: Encoder output has no frames"},
        {{2, 1024, 188}, MLMultiArrayDataType::float32, 5, "ASR processing failed: Unsupported batch dimension: 2"},
        {{1, 1024}, MLMultiArrayDataType::float32, 5, "ASR processing failed: Invalid encoder output shape: [1, 1024]"},
        {{1, 512, 10}, MLMultiArrayDataType::float32, 5,
         "ASR processing failed: Encoder hidden size mismatch: [1, 512, 10], expected 1024"},
        {{1, 1024, 4}, MLMultiArrayDataType::float16, 5, "ASR processing failed: Unsupported encoder output type: float16"},
    };
    for (const Bad& bad : cases) {
        try {
            EncoderFrameView(MLMultiArray::make(bad.shape, bad.type), bad.valid, 1024);
            ADD_FAILURE() << bad.message;
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), bad.message);
        }
    }
}

// A [1, 1, 640] and a [1, 640, 1] projection normalise to the same 640 values. A second step, a
// width of 512 or a destination of the wrong shape each throw. mapDurationBin looks up the bin's
// index, so 3 gives 3 and 5 is out of range.
TEST(TdtModelInference, DecoderProjectionLayoutsAndErrors) {
    auto rowFirst = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    auto columnFirst = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < 640; ++i) {
        rowFirst->setValue(i, static_cast<double>(i));
        columnFirst->setValue(i, static_cast<double>(i));
    }
    auto a = TdtModelInference::normalizeDecoderProjection(*rowFirst, nullptr);
    auto b = TdtModelInference::normalizeDecoderProjection(*columnFirst, nullptr);
    for (std::size_t i = 0; i < 640; ++i) {
        ASSERT_EQ(a->value(i), b->value(i));
    }
    EXPECT_THROW(TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({1, 2, 640}, MLMultiArrayDataType::float32), nullptr), ASRError);
    EXPECT_THROW(TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({1, 512, 1}, MLMultiArrayDataType::float32), nullptr), ASRError);
    EXPECT_THROW(TdtModelInference::normalizeDecoderProjection(*rowFirst, MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32)), ASRError);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(3, std::vector<std::int64_t>{0, 1, 2, 3, 4}), 3);
    EXPECT_THROW(TdtDurationMapping::mapDurationBin(5, std::vector<std::int64_t>{0, 1, 2, 3, 4}), ASRError);
}

// make(2) builds a [2, 1, 640] hidden state. reset zeros that same array in place and clears
// lastToken. update takes h_out by pointer and leaves the cell state alone.
TEST(TdtDecoderState, MakeResetAndUpdate) {
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    state.lastToken = 3;
    state.timeJump = 1;
    state.hiddenState->setValue(std::size_t{5}, 2.0);
    const auto hidden = state.hiddenState;
    state.reset();
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.hiddenState->value(std::size_t{5}), 0.0);
    EXPECT_FALSE(state.lastToken);
    auto replacement = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    state.update(MLDictionaryFeatureProvider(MLFeatureDictionary{{"h_out", MLFeatureValue(replacement)}}));
    EXPECT_EQ(state.hiddenState, replacement);
    EXPECT_NE(state.cellState, replacement);
}
