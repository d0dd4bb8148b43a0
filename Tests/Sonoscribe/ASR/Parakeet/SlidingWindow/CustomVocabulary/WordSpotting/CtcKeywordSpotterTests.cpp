/*
 * Checks the CTC keyword spotter against generated model pairs whose audio carries a coded piece
 * per frame. It covers the staged mel-then-encoder pass and the chunked path that splits long
 * audio into overlapping windows and blends them. It also covers the log-softmax with temperature
 * and blank bias, term selection and score thresholds, the window-constrained search, and loading
 * terms with CTC tokens from a fake model hub. The coded fixture records every model input through
 * instrumented wrappers, so tests compare what each window fed the models with what came out. The
 * log-probability tests build their own frames and run no models.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include <cmath>
#include <limits>
#include <list>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/CtcCodedModels.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestSupport.hpp"
#include "../TokenizerFixture.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
using LogProbs = CtcKeywordSpotter::LogProbs;

// Used negated as the score of a spot that cannot be made and of a piece whose probability is
// zero.
constexpr float kInf = std::numeric_limits<float>::infinity();
// kBlank is the last of the kPieces ids and is the blank id every coded spotter gets; the hub test
// checks it equals the served vocabulary's size of 31.
constexpr std::int64_t kPieces = 32;
constexpr std::int64_t kBlank = kPieces - 1;

// Terms whose text is shorter than minTermLength are not spotted: "ab" is skipped at the default 3
// and found at 2.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
    CustomVocabularyContext context;
    context.terms = std::move(terms);
    context.minTermLength = minTermLength;
    return context;
}

// The fifth constructor argument holds the CTC token ids; the three before it stay empty, so the
// term carries nothing else.
CustomVocabularyTerm ctcTerm(const std::string& text, std::vector<std::int64_t> ids) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
}

// One model pass per window of the coded pair, as the mel model saw it: the valid length and the first sample.
struct Pass {
    std::int64_t audioLength = 0;
    float firstSample = 0.0f;
    std::size_t nonZeroTail = 0;  // non-zero "audio" values at or after the valid length
    // Defaulted equality lets a whole vector of recorded passes be compared with the expected one.
    bool operator==(const Pass&) const = default;
};

class CtcKeywordSpotterCoded : public ::testing::Test {
protected:
    // Each call builds a fresh coded pair in its own temporary folder and instruments both models
    // before handing them to the spotter. mel_ and encoder_ therefore point at the latest
    // spotter's models, while the hooks of earlier ones still write into the same passes and
    // melLengths.
    CtcKeywordSpotter spotter(const test::CtcCodedOptions& options = {}) {
        TemporaryDirectory& folder = folders_.emplace_back();
        CtcModels models = test::makeCtcCodedModels(folder.path(), options);
        mel_ = test::instrument(models.melSpectrogram);
        encoder_ = test::instrument(models.encoder);
        // firstSample equals the code of the frame a window starts at, e.g. 9 for a window
        // starting at frame 130, so it shows where each window begins.
        mel_->onInput = [this](const MLFeatureProvider& input) {
            const auto audio = input.featureValue("audio")->multiArrayValue();
            const auto length = static_cast<std::int64_t>(input.featureValue("audio_length")->multiArrayValue()->value(
                std::size_t{0}));
            Pass pass{length, static_cast<float>(audio->value(std::size_t{0})), 0};
            // Scans only the buffer beyond the valid length, where any non-zero value would be
            // stale or unpadded audio.
            for (auto i = static_cast<std::size_t>(length); i < audio->count(); ++i) {
                if (audio->value(i) != 0.0) ++pass.nonZeroTail;
            }
            passes.push_back(pass);
        };
        // Shows whether the encoder was given the valid frame count or the full feature length.
        encoder_->onInput = [this](const MLFeatureProvider& input) {
            melLengths.push_back(
                static_cast<std::int64_t>(input.featureValue("mel_length")->multiArrayValue()->value(std::size_t{0})));
        };
        return CtcKeywordSpotter(std::move(models), kBlank);
    }

    std::vector<Pass> passes;
    std::vector<std::int64_t> melLengths;
    std::shared_ptr<test::InstrumentedModel> mel_;
    std::shared_ptr<test::InstrumentedModel> encoder_;

private:
    // A list, so adding a folder never moves the earlier ones whose models may still be in use.
    std::list<TemporaryDirectory> folders_;
};

// Frames hold 1600 samples, so a 240,000-sample window gives 150 frames. 240,001 samples need a
// second window from sample 208,000 holding 32,001 samples, i.e. ceil(32001 / 1600) = 21 frames
// whose first 20 overlap, giving 151 in all. 48,001 samples round up to 31 frames and a single
// sample to 1.
TEST_F(CtcKeywordSpotterCoded, PassesCoverFifteenSecondsAndTrimByTheCeilingOfValidFrames) {
    struct Case {
        std::int64_t samples;
        std::vector<Pass> passes;
        std::int64_t frames;
    };
    // The code at frame 130 is sample 208,000, where a second window begins.
    const std::vector<Case> cases = {
        {240000, {{240000, 7.0f, 0}}, 150},
        {240001, {{240000, 7.0f, 0}, {32001, 9.0f, 0}}, 150 + 21 - 20},
        {48000, {{48000, 7.0f, 0}}, 30},
        {48001, {{48001, 7.0f, 0}}, 31},
        {1, {{1, 7.0f, 0}}, 1},
    };
    const CtcKeywordSpotter coded = spotter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        passes.clear();
        const std::vector<float> samples = test::ctcCodedSamples(c.samples, {{0, 7}, {130, 9}, {149, 11}});
        // Audio longer than one window must take the chunked path; the rest take a single staged
        // pass.
        const auto result = c.samples > CtcKeywordSpotter::maxModelSamples ? coded.computeLogProbsChunked(samples)
                                                                           : coded.computeWithStagedModels(samples);
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(result.totalFrames, c.frames);
        ASSERT_EQ(result.logProbs.size(), static_cast<std::size_t>(c.frames));
        EXPECT_EQ(result.audioSamplesUsed, c.samples);
        // Seconds of valid audio per kept frame; long audio keeps its first window's.
        const double covered = static_cast<double>(std::min(c.samples, CtcKeywordSpotter::maxModelSamples));
        // For 48,001 samples this is 48001 / 31 / 16000 seconds; for 240,001 it stays 240000 / 150
        // / 16000 = 0.1.
        EXPECT_DOUBLE_EQ(result.frameDuration, covered / static_cast<double>(std::min<std::int64_t>(c.frames, 150)) /
                                                   16000.0);
        EXPECT_GT(result.logProbs[0][7], -1e-3f);  // the code of frame 0 wins its frame
    }
}

// Constant noise of 300,000 samples needs two windows, the second holding 300000 - 208000 = 92,000
// valid samples, and the 48,000-sample staged pass makes a third. Every buffer value past the
// valid length must be zero, both for the default audio input and for rank-1 float16 audio.
TEST_F(CtcKeywordSpotterCoded, AudioIsZeroPastTheValidSamplesInEveryDeclaredShapeAndType) {
    for (const test::CtcCodedOptions& options :
         {test::CtcCodedOptions{}, test::CtcCodedOptions{.audioRank = 1, .audioType = "fp16"}}) {
        const CtcKeywordSpotter coded = spotter(options);
        passes.clear();
        std::vector<float> noise(300000, 0.25f);
        coded.computeLogProbsChunked(noise);
        coded.computeWithStagedModels(std::span<const float>(noise).first(48000));
        ASSERT_EQ(passes.size(), 3u);
        for (const Pass& pass : passes) EXPECT_EQ(pass.nonZeroTail, 0u);
        EXPECT_EQ(passes[1].audioLength, 300000 - 208000);
    }
}

TEST_F(CtcKeywordSpotterCoded, EveryDeclaredLayoutGivesTheSameLogProbabilities) {
    // ceil(100000 / 1600) = 63 frames; frame 3 codes piece 16, frame 4 piece 24 and frame 40 piece
    // 5.
    const std::vector<float> samples = test::ctcCodedSamples(100000, {{3, 16}, {4, 24}, {40, 5}});
    const CtcKeywordSpotter reference = spotter();
    const auto expected = reference.computeWithStagedModels(samples);
    ASSERT_EQ(expected.logProbs.size(), 63u);
    EXPECT_GT(expected.logProbs[3][16], -1e-6f);
    // An uncoded frame gives the blank a log-probability near 0 and other pieces about -20.
    EXPECT_GT(expected.logProbs[10][kBlank], -1e-6f);
    EXPECT_NEAR(expected.logProbs[10][16], -20.0f, 1e-3f);

    struct Case {
        const char* name;
        test::CtcCodedOptions options;
        float tolerance;
    };
    // Each layout must match the default exactly, except float16 logits, which may differ by up to
    // 1e-3.
    const std::vector<Case> cases = {
        {"rank-1 audio", {.audioRank = 1}, 0.0f},
        {"float16 audio", {.audioType = "fp16"}, 0.0f},
        {"rank-4 output", {.outputRank = 4}, 0.0f},
        {"float16 output", {.outputType = "fp16"}, 1e-3f},
        {"raw and head outputs", {.headOutput = true}, 0.0f},
        {"no mel_length", {.melLength = false}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        melLengths.clear();
        const auto result = spotter(c.options).computeWithStagedModels(samples);
        ASSERT_EQ(result.logProbs.size(), expected.logProbs.size());
        for (std::size_t t = 0; t < result.logProbs.size(); ++t) {
            ASSERT_EQ(result.logProbs[t].size(), static_cast<std::size_t>(kPieces));
            for (std::size_t v = 0; v < result.logProbs[t].size(); ++v) {
                ASSERT_NEAR(result.logProbs[t][v], expected.logProbs[t][v], c.tolerance) << t << ", " << v;
            }
        }
        // Without "mel_length" the encoder is told the features' whole length.
        EXPECT_EQ(melLengths, std::vector<std::int64_t>{c.options.melLength ? 63 : 150});
    }
}

// The head output is read through a log-softmax when the raw one is missing. A rank-2 output, an
// encoder with neither output, a zero mel_length and mel features that are absent each raise an
// ASRError with a fixed message.
TEST_F(CtcKeywordSpotterCoded, HeadOutputIsReadWhenTheRawOneIsAbsentAndOtherOutputsAreRefused) {
    const auto flat = spotter({.rawOutput = false, .headOutput = true})
                          .computeWithStagedModels(test::ctcCodedSamples(16000, {{2, 16}}));
    ASSERT_EQ(flat.logProbs.size(), 10u);
    // The log-softmax of a frame whose coded piece is 1 and whose 31 other pieces are 0: 1 - log(e
    // + 31).
    EXPECT_NEAR(flat.logProbs[2][16], 1.0f - std::log(std::exp(1.0f) + 31.0f), 1e-5f);

    try {
        spotter({.outputRank = 2}).computeWithStagedModels(std::vector<float>(1600));
        FAIL() << "a rank-2 output was read";
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Unexpected CTC output rank: [150, 32]");
    }
    // Built last, so mel_ and encoder_ now wrap this spotter's models and the rewrites below act
    // on it.
    const CtcKeywordSpotter coded = spotter();
    encoder_->rewriteOutput = [](MLFeatureDictionary& features) { features.erase("ctc_head_raw_output"); };
    try {
        coded.computeWithStagedModels(std::vector<float>(1600));
        FAIL() << "an encoder without CTC output was read";
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Missing CTC head output from encoder model "
                                             "(expected ctc_head_raw_output or ctc_head_output)");
    }
    // The encoder still lacks its CTC output, yet the zero mel_length is what gets reported.
    mel_->rewriteOutput = [](MLFeatureDictionary& features) {
        features.at("mel_length").multiArrayValue()->setValue(std::size_t{0}, 0.0);
    };
    try {
        coded.computeWithStagedModels(std::vector<float>(1600));
        FAIL() << "a mel length of 0 was passed on";
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Invalid mel_length for CTC encoder input");
    }
    // Replaces the previous mel rewrite, so mel_length is valid again and only the features are
    // missing.
    mel_->rewriteOutput = [](MLFeatureDictionary& features) { features.erase("melspectrogram_features"); };
    try {
        coded.computeWithStagedModels(std::vector<float>(1600));
        FAIL() << "a mel model without features was read";
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model");
    }
}

// Frames covered by two windows take the log of the mean of the two probabilities; frames seen by
// one window keep its value.
TEST_F(CtcKeywordSpotterCoded, OverlapFramesAreTheLogOfTheMeanProbability) {
    const CtcKeywordSpotter coded = spotter();
    // The second window's model sees only flat logits and a piece it can never produce.
    int calls = 0;
    // Every call drives piece 5 to -infinity; on the second call, the second window, all other
    // logits are zeroed first, leaving 31 equal pieces.
    encoder_->rewriteOutput = [&](MLFeatureDictionary& features) {
        auto logits = features.at("ctc_head_raw_output").multiArrayValue();
        for (std::size_t i = 0; i < logits->count(); ++i) {
            if (calls == 1) logits->setValue(i, 0.0);
            if (i % kPieces == 5) logits->setValue(i, -std::numeric_limits<double>::infinity());
        }
        ++calls;
    };
    // The second window holds 320000 - 208000 = 112,000 samples, or 70 frames, so the merged
    // result has 130 + 70 = 200.
    const std::vector<float> samples = test::ctcCodedSamples(320000, {{135, 16}});
    const auto merged = coded.computeLogProbsChunked(samples);
    ASSERT_EQ(merged.totalFrames, 200);
    // Resetting calls makes each separate run see the same rewrite its window saw in the chunked
    // run.
    calls = 0;
    const auto first = coded.computeWithStagedModels(samples);
    calls = 1;
    const auto second = coded.computeWithStagedModels(std::span<const float>(samples).subspan(208000));

    for (std::int64_t t : {0, 129, 130, 135, 149, 150, 199}) {
        SCOPED_TRACE(t);
        const auto& frame = merged.logProbs[static_cast<std::size_t>(t)];
        // Two zero probabilities average to zero, so the blend stays -infinity.
        EXPECT_EQ(frame[5], -kInf);
        for (std::size_t v : {0u, 16u, 31u}) {
            float expected = 0.0f;
            if (t < 130) {
                expected = first.logProbs[static_cast<std::size_t>(t)][v];
            } else if (t < 150) {
                const float a = first.logProbs[static_cast<std::size_t>(t)][v];
                const float b = second.logProbs[static_cast<std::size_t>(t - 130)][v];
                // At frame 135, piece 16 has about 0 in the first window and log(1/31) in the flat
                // second, blending to log((1 + 1/31) / 2).
                expected = std::log((std::exp(a) + std::exp(b)) / 2.0f);
            } else {
                expected = second.logProbs[static_cast<std::size_t>(t - 130)][v];
            }
            EXPECT_NEAR(frame[v], expected, 1e-4f) << v;
        }
    }
    // Equal values blend to themselves.
    encoder_->rewriteOutput = nullptr;
    // Without the rewrite both windows see the same coded frames in the overlap, so the blend
    // equals the single-window value.
    const auto plain = coded.computeLogProbsChunked(samples);
    calls = 0;
    const auto alone = coded.computeWithStagedModels(samples);
    EXPECT_NEAR(plain.logProbs[135][16], alone.logProbs[135][16], 1e-6f);
    EXPECT_NEAR(plain.logProbs[140][kBlank], alone.logProbs[140][kBlank], 1e-6f);
}

// The arguments after the frames are the blank id 2, a temperature and a blank bias; an empty
// frame stays empty.
TEST(CtcKeywordSpotterSoftmax, TemperatureBiasAndEmptyFrames) {
    const LogProbs raw = {{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f}};
    const LogProbs plain = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 1.0f, 0.0f);
    const float total = std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f));
    EXPECT_NEAR(plain[0][0], 1.0f - total, 1e-6f);
    EXPECT_NEAR(plain[0][2], 3.0f - total, 1e-6f);
    EXPECT_TRUE(plain[1].empty());
    EXPECT_NEAR(plain[2][1], -std::log(2.0f), 1e-6f);

    // Temperature 2 halves the logits to 0.5, 1 and 1.5 before the log-softmax, and the bias 0.5
    // is then subtracted from the blank's log-probability alone.
    const LogProbs biased = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 2.0f, 0.5f);
    const float halfTotal = std::log(std::exp(0.5f) + std::exp(1.0f) + std::exp(1.5f));
    EXPECT_NEAR(biased[0][0], 0.5f - halfTotal, 1e-6f);
    EXPECT_NEAR(biased[0][2], 1.5f - halfTotal - 0.5f, 1e-6f);
    EXPECT_NEAR(biased[2][1], -std::log(2.0f), 1e-6f);  // the blank lies beyond this frame: untouched
}

// Frames where each listed token has log-probability `score` on its own frame, between silent (blank) frames;
// every other value is -30.
LogProbs scriptedFrames(const std::vector<std::int64_t>& tokens, float score, std::size_t leading = 10) {
    // Eight pieces with blank 7; the result holds the leading silent frames, one frame per token
    // and five trailing silent frames, e.g. 10 + 2 + 5 = 17.
    constexpr std::size_t pieces = 8;
    constexpr std::size_t blank = 7;
    auto silent = [] {
        std::vector<float> frame(pieces, -30.0f);
        frame[blank] = 0.0f;
        return frame;
    };
    LogProbs frames(leading, silent());
    for (std::int64_t token : tokens) {
        std::vector<float> frame(pieces, -30.0f);
        frame[static_cast<std::size_t>(token)] = score;
        frames.push_back(frame);
    }
    for (int i = 0; i < 5; ++i) frames.push_back(silent());
    return frames;
}

// With a minimum score, the needed score drops by 1 for each token beyond three (-12 becomes -14
// for five tokens) and stays put for shorter terms; without one, -15 applies at every length. A
// score 0.1 above the threshold is spotted, and one 0.1 below is not.
TEST(CtcKeywordSpotterTerms, ThresholdsRelaxPerTokenBeyondThreeOnlyWhenAScoreIsGiven) {
    struct Case {
        std::vector<std::int64_t> tokens;
        std::optional<float> minScore;
        float needed;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2}, -12.0f, -12.0f},       {{0, 1, 2, 3, 4}, -12.0f, -14.0f}, {{0}, -12.0f, -12.0f},
        {{0, 1, 2, 3, 4}, std::nullopt, -15.0f}, {{0}, std::nullopt, -15.0f},
    };
    // Empty models suffice, since these calls start from log probabilities.
    const CtcKeywordSpotter spotter(CtcModels{}, 7);
    for (const Case& c : cases) {
        for (const float offset : {0.1f, -0.1f}) {
            SCOPED_TRACE(testing::Message() << c.tokens.size() << " tokens, offset " << offset);
            const LogProbs frames = scriptedFrames(c.tokens, c.needed + offset);
            const auto result = spotter.spotKeywordsFromLogProbs(frames, 0.08,
                                                                 vocabularyOf({ctcTerm("term", c.tokens)}), c.minScore);
            ASSERT_EQ(result.detections.size(), offset > 0 ? 1u : 0u);
            if (offset > 0) {
                const auto& detection = result.detections[0];
                // The score equals the per-frame value rather than a sum over the tokens, and
                // endFrame is one past the last token's frame.
                EXPECT_NEAR(detection.score, c.needed + offset, 1e-4f);
                EXPECT_EQ(detection.startFrame, 10);
                EXPECT_EQ(detection.endFrame, 10 + static_cast<std::int64_t>(c.tokens.size()));
                EXPECT_DOUBLE_EQ(detection.startTime, 10 * 0.08);
                EXPECT_DOUBLE_EQ(detection.endTime, static_cast<double>(detection.endFrame) * 0.08);
                EXPECT_EQ(detection.totalFrames, static_cast<std::int64_t>(frames.size()));
            }
        }
    }
}

// "abc" is spotted through its plain token ids, since it has no CTC list. "abd" has an empty CTC
// list, which takes precedence over its token ids, so it is not spotted, and "abe" has no ids at
// all. "six" starts at frame 11, after the 10 silent frames and token 5.
TEST(CtcKeywordSpotterTerms, TermsAreChosenByLengthAndTokenListsInVocabularyOrder) {
    const CtcKeywordSpotter spotter(CtcModels{}, 7);
    const LogProbs frames = scriptedFrames({5, 6}, -1.0f);
    const std::vector<CustomVocabularyTerm> terms = {
        ctcTerm("ab", {5, 6}),  // too short
        CustomVocabularyTerm("abc", std::nullopt, std::nullopt, std::vector<std::int64_t>{5, 6}),
        CustomVocabularyTerm("abd", std::nullopt, std::nullopt, std::vector<std::int64_t>{5, 6},
                             std::vector<std::int64_t>{}),  // the empty CTC list wins
        CustomVocabularyTerm("abe"),                        // no ids at all
        ctcTerm("six", {6}),
    };
    const auto result = spotter.spotKeywordsFromLogProbs(frames, 0.1, vocabularyOf(terms));
    ASSERT_EQ(result.detections.size(), 2u);
    EXPECT_EQ(result.detections[0].term.text(), "abc");
    EXPECT_EQ(result.detections[1].term.text(), "six");
    EXPECT_EQ(result.detections[1].startFrame, 11);
    EXPECT_EQ(result.totalFrames, 17);
    EXPECT_EQ(result.logProbs, frames);

    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(frames, 0.1, vocabularyOf(terms, 2)).detections.size(), 3u);
    const auto none = spotter.spotKeywordsFromLogProbs({}, 0.1, vocabularyOf(terms));
    EXPECT_TRUE(none.detections.empty());
    // With no frames nothing is spotted, and the duration reported is 0 rather than the 0.1 passed
    // in.
    EXPECT_EQ(none.frameDuration, 0.0);
}

// The window is clamped to the frames, and positions are reported as indices into the whole
// sequence. A window that is empty or too short for the tokens scores -infinity with start and end
// at its clamped start: 11 to 20 reports 11, -3 to 0 reports 0, and 9 to 10 holds one frame for
// two tokens.
TEST(CtcKeywordSpotterTerms, ConstrainedSearchClampsItsWindowAndCountsFramesInTheFullSequence) {
    const CtcKeywordSpotter spotter(CtcModels{}, 7);
    const LogProbs frames = scriptedFrames({5, 6}, -1.0f, 4);  // 5 at frame 4, 6 at frame 5; 11 frames
    const std::vector<std::int64_t> tokens = {5, 6};

    const auto whole = spotter.ctcWordSpotConstrained(frames, tokens, -5, 10);
    EXPECT_NEAR(whole.score, -1.0f, 1e-5f);
    EXPECT_EQ(whole.startFrame, 4);
    EXPECT_EQ(whole.endFrame, 6);

    const auto inside = spotter.ctcWordSpotConstrained(frames, tokens, 3, 7);
    EXPECT_NEAR(inside.score, -1.0f, 1e-5f);
    EXPECT_EQ(inside.startFrame, 4);
    EXPECT_EQ(inside.endFrame, 6);

    // Frames 5 to 10 give token 5 only its -30 values, pulling the score below -10.
    const auto cut = spotter.ctcWordSpotConstrained(frames, tokens, 5, 11);  // token 5 lies outside
    EXPECT_LT(cut.score, -10.0f);

    struct Empty {
        std::int64_t start, end, reported;
    };
    for (const Empty& c : {Empty{11, 20, 11}, Empty{6, 6, 6}, Empty{-3, 0, 0}, Empty{9, 10, 9}}) {
        SCOPED_TRACE(c.start);
        const auto spot = spotter.ctcWordSpotConstrained(frames, tokens, c.start, c.end);
        EXPECT_EQ(spot.score, -kInf);
        EXPECT_EQ(spot.startFrame, c.reported);
        EXPECT_EQ(spot.endFrame, c.reported);
    }
    // An empty token list scores -infinity as well.
    EXPECT_EQ(spotter.ctcWordSpotConstrained(frames, {}, 0, 11).score, -kInf);
}

// The coded pair served by a fake hub as both variants, with the committed tokenizer and a vocabulary.
class CtcKeywordSpotterHub : public ::testing::Test {
protected:
    // Allows downloads, points the hub environment at the private data folder and serves both
    // variants with the committed tokenizer and a vocabulary of ids 0 to 30, each mapped to "p",
    // so its size of 31 equals kBlank.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        std::string vocabulary = "{";
        // Builds {"0": "p", "1": "p", ...}, prefixing a comma to every entry after the first.
        for (int id = 0; id < kBlank; ++id) vocabulary += (id ? ", \"" : "\"") + std::to_string(id) + "\": \"p\"";
        vocabulary += "}";
        test::serveCtcCodedRepositories(
            hub, staging.path(), vocabulary,
            tallowin::test::readFile(test::tokenizerFixtureDirectory() / "tokenizer.json"));
    }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

// The comment line is skipped, "hello world" gets CTC ids from the tokenizer, and "abc: a b c"
// becomes a term with alias "a b c", no plain token ids and weight 10.
TEST_F(CtcKeywordSpotterHub, PlantedTermIsSpottedInTwentySecondsOfCodedAudio) {
    TemporaryDirectory lists;
    tallowin::test::writeFile(lists.path() / "terms.txt", "# planted\nhello world\nabc: a b c\n");
    const auto [vocab, models] =
        CustomVocabularyContext::loadWithCtcTokens((lists.path() / "terms.txt").string(), CtcModelVariant::ctc06b);
    EXPECT_EQ(models.directory, CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b));
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    ASSERT_EQ(vocab.terms.size(), 2u);
    EXPECT_EQ(vocab.terms[0].ctcTokenIds(), (std::vector<std::int64_t>{16, 24}));  // "▁hello", "▁world"
    EXPECT_EQ(vocab.terms[1].aliases(), (std::vector<std::string>{"a b c"}));
    EXPECT_FALSE(vocab.terms[1].tokenIds());
    EXPECT_EQ(vocab.terms[1].weight(), 10.0f);
    EXPECT_EQ(vocab, vocabularyOf(vocab.terms));  // default thresholds

    CtcModels counted = models;
    const auto mel = test::instrument(counted.melSpectrogram);
    // The blank id passed is the vocabulary's size, 31.
    const CtcKeywordSpotter spotter(counted, static_cast<std::int64_t>(models.vocabulary.size()));
    ASSERT_EQ(spotter.blankId(), kBlank);
    // 320,000 samples need two mel passes and give 200 frames of 0.1 s; frames 160 to 162 lie past
    // the overlap, in the second window only.
    const std::vector<float> audio = test::ctcCodedSamples(320000, {{160, 16}, {161, 16}, {162, 24}});
    const auto result = spotter.spotKeywordsWithLogProbs(audio, vocab);
    EXPECT_EQ(mel->calls, 2);
    EXPECT_EQ(result.totalFrames, 200);
    EXPECT_NEAR(result.frameDuration, 0.1, 1e-12);
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& detection = result.detections[0];
    EXPECT_EQ(detection.term.text(), "hello world");
    EXPECT_EQ(detection.startFrame, 160);
    // The end frame is exclusive, so 163 frames of 0.1 s end the detection at 16.3 s.
    EXPECT_EQ(detection.endFrame, 163);
    EXPECT_NEAR(detection.startTime, 16.0, 1e-9);
    EXPECT_NEAR(detection.endTime, 16.3, 1e-9);
    EXPECT_GT(detection.score, -1e-3f);

    // Empty audio runs no window and yields no frames.
    const auto empty = spotter.spotKeywordsWithLogProbs({}, vocab);
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_TRUE(empty.logProbs.empty());
}

}  // namespace
}  // namespace sonoscribe
