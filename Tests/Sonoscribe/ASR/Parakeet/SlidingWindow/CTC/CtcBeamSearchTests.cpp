#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/MultiArrays.hpp"

namespace sonoscribe {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::filesystem::path fixtures() {
    return std::filesystem::path(TALLOWIN_TESTS_DIR) / "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/Fixtures";
}

// The committed frame table with its exact totals (see make_beam_search_reference.py).
struct Reference {
    Reference() {
        std::ifstream in(fixtures() / "beam_search_reference.json");
        json = nlohmann::json::parse(in);
        for (const auto& [id, piece] : json["vocabulary"].items()) vocabulary.emplace(std::stoll(id), piece);
        frames = json["logProbs"].get<std::vector<std::vector<float>>>();
        blankId = json["blankId"];
    }
    nlohmann::json json;
    CtcVocabulary vocabulary;
    std::vector<std::vector<float>> frames;
    std::int64_t blankId = 0;
};

TEST(CtcBeamSearchTest, logAddExp) {
    EXPECT_EQ(logAddExp(-kInf, -kInf), -kInf);
    EXPECT_EQ(logAddExp(-kInf, -2.0f), -2.0f);
    EXPECT_EQ(logAddExp(-3.0f, -kInf), -3.0f);
    EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6);
    EXPECT_NEAR(logAddExp(-1000.0f, -1000.0f), -1000.0f + std::log(2.0f), 1e-3);  // no underflow
}

TEST(CtcBeamSearchTest, frameTableDecodesGreedilyAndFusedWithTheBigramModel) {
    const Reference reference;
    EXPECT_EQ(ctcGreedyDecode(reference.frames, reference.vocabulary, reference.blankId), "the hat sat");
    const auto lm = ARPALanguageModel::load(fixtures() / "standard.arpa");
    for (const auto& c : reference.json["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const ARPALanguageModel* model = c["lm"].get<bool>() ? &lm : nullptr;
        const auto beams = ctcBeamSearchHypotheses(reference.frames, reference.vocabulary, model, c["beamWidth"],
                                                   c["lmWeight"], c["wordBonus"], reference.blankId,
                                                   c["tokenCandidates"]);
        EXPECT_EQ(ctcBeamSearch(reference.frames, reference.vocabulary, model, c["beamWidth"], c["lmWeight"],
                                c["wordBonus"], reference.blankId, c["tokenCandidates"]),
                  c["text"].get<std::string>());
        // Without pruning the search is exact: its best totals are the brute-force ones, each word scored once.
        const auto& best = c["best"];
        ASSERT_GE(beams.size(), best.size());
        for (std::size_t i = 0; i < best.size(); ++i) {
            EXPECT_EQ(beams[i].prefix, best[i]["prefix"].get<std::vector<std::int64_t>>()) << i;
            EXPECT_NEAR(beams[i].total(), best[i]["total"].get<double>(), 2e-4) << i;
        }
    }
}

TEST(CtcBeamSearchTest, peakedFramesWithoutModelEqualGreedy) {
    // Every frame puts almost all mass on one id; repeats, blanks and a repeated token across a blank included.
    const std::vector<std::int64_t> best{0, 0, 5, 1, 5, 1, 2, 2, 3, 5, 4, 4, 5, 0};
    std::vector<std::vector<float>> frames;
    for (const std::int64_t id : best) {
        std::vector<float> frame(6, std::log(0.002f));
        frame[static_cast<std::size_t>(id)] = std::log(0.99f);
        frames.push_back(frame);
    }
    const CtcVocabulary vocabulary{{0, "\u2581a"}, {1, "b"}, {2, "\u2581c"}, {3, "d"}, {4, "\u2581e"}};
    const std::string greedy = ctcGreedyDecode(frames, vocabulary, 5);
    ASSERT_EQ(greedy, "abb cd e a");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 0.5f, 1.0f, 5, 3), greedy);
}

TEST(CtcBeamSearchTest, degenerateArguments) {
    const Reference reference;
    const auto& frames = reference.frames;
    const auto& vocabulary = reference.vocabulary;
    const auto search = [&](const std::vector<std::vector<float>>& f, std::int64_t width, std::int64_t candidates,
                            std::int64_t blank) {
        return ctcBeamSearch(f, vocabulary, nullptr, width, 0, 0, blank, candidates);
    };
    EXPECT_EQ(search({}, 4, 5, 5), "");
    EXPECT_EQ(search({{}, {0.0f}}, 4, 5, 5), "");
    EXPECT_EQ(search(frames, 0, 5, 5), "");
    EXPECT_EQ(search(frames, 4, 0, 5), "");
    EXPECT_EQ(search(frames, -3, 5, 5), "");
    EXPECT_EQ(search(frames, 4, -1, 5), "");
    // Without a blank in range every id is a candidate and no frame is blank: each frame's token is emitted.
    EXPECT_EQ(search({{0, -9}, {0, -9}, {-9, 0}}, 4, 2, -1), "the cat");
    // Frames shorter than the first: ids beyond them score -inf there, never out of range.
    EXPECT_EQ(search({{-9, -9, 0, -9, -9, -9}, {0}, {-9, -9, -9, 0}}, 4, 5, 5), "hat the s");
    // NaN values sort after every number.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(search({{nan, 0, nan, nan, nan, -1}}, 4, 2, 5), "cat");
}

TEST(CtcBeamSearchTest, wordStateWithAModel) {
    // 0 "▁x" starts a word, 1 "y" continues it, 2 "▁" is a word start alone, 3 has no piece; 4 is the blank.
    ARPALanguageModel lm;
    lm.unigrams["x"] = {-1.0f, -0.5f};
    lm.unigrams["xy"] = {-2.0f, 0.0f};
    const CtcVocabulary vocabulary{{0, "\u2581x"}, {1, "y"}, {2, "\u2581"}};
    const auto only = [](std::int64_t id) {
        std::vector<float> frame(5, -kInf);
        frame[static_cast<std::size_t>(id)] = 0.0f;
        return frame;
    };
    const auto best = [&](const std::vector<std::vector<float>>& frames) {
        return ctcBeamSearchHypotheses(frames, vocabulary, &lm, 4, 2.0f, 0.25f, 4, 4).front();
    };
    // "▁x y ▁x": "xy" is scored when the second word starts, "x" once at the end after "xy".
    const CtcBeam xyx = best({only(0), only(1), only(0)});
    EXPECT_EQ(xyx.prefix, (std::vector<std::int64_t>{0, 1, 0}));
    EXPECT_FLOAT_EQ(xyx.lmScore, (-2.0f * 2.0f + 0.25f) + ((0.0f + -1.0f) * 2.0f + 0.25f));
    EXPECT_EQ(xyx.prevWord, "xy");
    // A lone mark starts an empty word: "x" is scored when it comes, the empty word never.
    const CtcBeam lone = best({only(0), only(2)});
    EXPECT_FLOAT_EQ(lone.lmScore, -1.0f * 2.0f + 0.25f);
    EXPECT_TRUE(lone.wordPieces.empty());
    // An id without a piece extends the prefix and adds an empty piece; the word is still "x".
    const CtcBeam unknown = best({only(0), only(3)});
    EXPECT_EQ(unknown.prefix, (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(unknown.wordPieces, (std::vector<std::string>{"x", ""}));
    EXPECT_FLOAT_EQ(unknown.lmScore, -1.0f * 2.0f + 0.25f);
    // Repeats: two frames of "x" emit once; with a blank between they emit twice.
    EXPECT_EQ(best({only(0), only(0)}).prefix, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(best({only(0), only(4), only(0)}).prefix, (std::vector<std::int64_t>{0, 0}));
}

TEST(CtcBeamSearchTest, multiArrayFormMatchesArrayForm) {
    const Reference reference;
    const auto lm = ARPALanguageModel::load(fixtures() / "standard.arpa");
    std::vector<double> values;
    for (const auto& frame : reference.frames) values.insert(values.end(), frame.begin(), frame.end());
    const auto array = test::makeArray({1, static_cast<std::int64_t>(reference.frames.size()), 6}, values);
    EXPECT_EQ(ctcBeamSearch(*array, reference.vocabulary, &lm, 8, 0.5f, 1.0f, reference.blankId, 3), "the cat sat");
    EXPECT_EQ(ctcBeamSearch(*array, reference.vocabulary, nullptr, 8, 0.5f, 1.0f, reference.blankId, 3),
              "the hat sat");
    const auto wrong = MLMultiArray::make({7, 6}, MLMultiArrayDataType::float32);
    EXPECT_THROW(ctcBeamSearch(*wrong, reference.vocabulary, nullptr, 8, 0, 0, 5, 3), ASRError);
}

}  // namespace
}  // namespace sonoscribe
