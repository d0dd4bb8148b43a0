/*
 * Checks the g2pW path from characters to model runs. A BERT-style tokenizer is built from a
 * one-token-per-line vocabulary, and a resolver runs the model once per target character that has
 * candidates in the polyphone catalog. Array helpers build int32 inputs and read logits of any
 * stride and float type. Tokens are wrapped in [CLS] and [SEP], padded with [PAD] and cut to the
 * model length minus 2, so a target beyond that is skipped without a run. Model failures and
 * missing outputs end the call with an exception.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MandarinFixtures.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using Ids = std::vector<std::int32_t>;
using Labels = std::map<std::int64_t, std::string>;

// Ids follow line order: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 行 4, 长 5, 他 6.
constexpr const char* kVocabulary = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n长\n他\n";
// Each line pairs a character with one candidate reading, and a character's candidates keep file
// order, which decides ties below.
constexpr const char* kCatalog = "行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n长\tㄔㄤˊ\n长\tㄓㄤˇ\n";
// Labels: ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄤˇ 2, ㄔㄤˊ 3. The model picks the second candidate of 行 (id 4) and of 长 (id 5);
// every other id gets all-zero logits.
const std::vector<int> kLabelForId{4, 4, 4, 4, 0, 2, 4};

// Writes kVocabulary to a short-lived folder and loads the tokenizer from it.
MandarinBertTokenizer tokenizer() {
    const tallowin::test::TemporaryDirectory folder;
    tallowin::test::writeFile(folder.path() / "vocab.txt", kVocabulary);
    return MandarinBertTokenizer::load(folder.path() / "vocab.txt");
}

std::vector<std::string> repeated(const std::string& character, std::size_t count) {
    return std::vector<std::string>(count, character);
}

TEST(KokoroMandarinBertTokenizer, encodesCharactersWithPadding) {
    const MandarinBertTokenizer bert = tokenizer();
    EXPECT_EQ(bert.clsId(), 2);
    EXPECT_EQ(bert.sepId(), 3);
    EXPECT_EQ(bert.padId(), 0);
    EXPECT_EQ(bert.unkId(), 1);

    // 很 is not in the vocabulary and becomes [UNK] 1; each character's token position is its index
    // plus 1 for [CLS].
    const MandarinBertTokenizer::Encoded three = bert.encode({"他", "很", "行"});
    Ids ids{2, 6, 1, 4, 3};
    ids.resize(512, 0);
    EXPECT_EQ(three.inputIds, ids);
    Ids mask(5, 1);
    mask.resize(512, 0);
    EXPECT_EQ(three.attentionMask, mask);
    EXPECT_EQ(three.tokenTypeIds, Ids(512, 0));
    EXPECT_EQ(three.tokenPositionForChar, (std::vector<std::size_t>{1, 2, 3}));

    // 600 characters are cut to 512 - 2 = 510, the last at position 510, with [SEP] at 511 and no
    // padding left.
    const MandarinBertTokenizer::Encoded long_ = bert.encode(repeated("行", 600));
    EXPECT_EQ(long_.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(long_.tokenPositionForChar.back(), 510u);
    EXPECT_EQ(long_.inputIds[510], 4);
    EXPECT_EQ(long_.inputIds[511], 3);
    EXPECT_EQ(long_.attentionMask, Ids(512, 1));

    // A length of 2 holds only [CLS] and [SEP], so no character fits; a length of 1 cannot hold
    // even those.
    const MandarinBertTokenizer::Encoded none = bert.encode({"行"}, 2);
    EXPECT_EQ(none.inputIds, (Ids{2, 3}));
    EXPECT_TRUE(none.tokenPositionForChar.empty());
    EXPECT_THROW(bert.encode({"行"}, 1), std::invalid_argument);
}

TEST(KokoroMandarinBertTokenizer, vocabularyFiles) {
    const tallowin::test::TemporaryDirectory folder;
    const auto load = [&](const std::string& text) {
        tallowin::test::writeFile(folder.path() / "vocab.txt", text);
        return MandarinBertTokenizer::load(folder.path() / "vocab.txt");
    };
    const MandarinBertTokenizer::Vocabulary expected{
        {"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"行", 4}};
    EXPECT_EQ(load("[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n").vocab(), expected);
    EXPECT_EQ(load("[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n行\r\n").vocab(), expected);
    // The empty second line takes id 1 and shifts every later id, and the [PAD] on the last line
    // overrides the first.
    const MandarinBertTokenizer gaps = load("[PAD]\n\n[UNK]\n[CLS]\n[SEP]\n[PAD]");
    EXPECT_EQ(gaps.vocab().at(""), 1);  // an empty line inside the file is a token
    EXPECT_EQ(gaps.padId(), 5);         // the later line wins
    EXPECT_EQ(gaps.unkId(), 2);

    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"[CLS]\n[SEP]\n", "BERT vocab is missing required special token '[PAD]'"},
        {"", "BERT vocab is missing required special token '[CLS]'"},
        {"[UNK]\n[PAD]\n[SEP]\n", "BERT vocab is missing required special token '[CLS]'"},
    };
    // [CLS] is reported before [PAD], and [PAD] before [UNK]; an empty file gives the
    // missing-[CLS] error, not emptyVocab.
    for (const auto& c : cases) {
        try {
            load(c.text);
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const MandarinBertTokenizer::LoadError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    EXPECT_EQ(MandarinBertTokenizer::LoadError::emptyVocab("/g2pw/vocab.txt").what(),
              std::string("BERT vocab at /g2pw/vocab.txt is empty"));
    // A missing file surfaces as filesystem_error rather than LoadError.
    EXPECT_THROW(MandarinBertTokenizer::load(folder.path() / "missing.txt"), std::filesystem::filesystem_error);
}

class KokoroMandarinG2pwModel : public ::testing::Test {
protected:
    std::shared_ptr<test::InstrumentedModel> model(bool equalLogits = false) {
        // Equal and peaked bundles go to separate folders, so both can exist in one test.
        return std::make_shared<test::InstrumentedModel>(
            MLModel::load(test::writeG2pwBundle(folder_.path() / (equalLogits ? "equal" : "peak"), kLabelForId, 4,
                                                512, equalLogits),
                          {MLComputeUnits::cpuAndNeuralEngine}));
    }
    MandarinG2pwModel g2pw(std::shared_ptr<MLModel> model) {
        return MandarinG2pwModel(std::move(model), tokenizer(), MandarinPolyphoneCatalog(kCatalog), 512);
    }

    tallowin::test::TemporaryDirectory folder_;
};

TEST_F(KokoroMandarinG2pwModel, choosesAmongCandidatesOneRunPerTarget) {
    const auto runs = model();
    std::vector<std::int32_t> positions;
    runs->onInput = [&](const MLFeatureProvider& input) {
        // Records the token position passed on each run.
        positions.push_back(input.featureValue("target_position")->multiArrayValue()->storage<std::int32_t>()[0]);
        // With 3 characters, the real tokens fill positions 0 to 4, so the mask is 1 at 4 and 0 at
        // 5.
        EXPECT_EQ(input.featureValue("attention_mask")->multiArrayValue()->value(4), 1.0);
        EXPECT_EQ(input.featureValue("attention_mask")->multiArrayValue()->value(5), 0.0);
    };
    MandarinG2pwModel resolver = g2pw(runs);
    // Result keys are character indexes; 行 at 1 and 长 at 2 run at token positions 2 and 3.
    EXPECT_EQ(resolver.disambiguate({"他", "行", "长"}, {1, 2, 0, -1, 3}), (Labels{{1, "ㄏㄤˊ"}, {2, "ㄓㄤˇ"}}));
    EXPECT_EQ(runs->calls, 2);  // 他 has no candidates; -1 and 3 lie outside the text
    EXPECT_EQ(positions, (std::vector<std::int32_t>{2, 3}));
    EXPECT_TRUE(resolver.disambiguate({"他", "行"}, {}).empty());
    EXPECT_EQ(runs->calls, 2);
}

TEST_F(KokoroMandarinG2pwModel, tiesTakeTheFirstCandidateAndLongTextsStopAt510) {
    MandarinG2pwModel equal = g2pw(model(true));
    // With equal logits the candidate on the earlier catalog line wins: ㄒㄧㄥˊ over ㄏㄤˊ.
    EXPECT_EQ(equal.disambiguate({"行", "长"}, {0, 1}), (Labels{{0, "ㄒㄧㄥˊ"}, {1, "ㄔㄤˊ"}}));

    const auto runs = model();
    MandarinG2pwModel resolver = g2pw(runs);
    // Only 509 falls inside the 510 encoded characters, indexes 0 to 509; 510 and 599 are skipped
    // without a run.
    EXPECT_EQ(resolver.disambiguate(repeated("行", 600), {509, 510, 599}), (Labels{{509, "ㄏㄤˊ"}}));
    EXPECT_EQ(runs->calls, 1);
}

TEST_F(KokoroMandarinG2pwModel, failuresEndTheCall) {
    const auto runs = model();
    runs->failAtCall = 1;
    MandarinG2pwModel resolver = g2pw(runs);
    // A model error propagates as MLModelError rather than being wrapped in InferenceError.
    EXPECT_THROW(resolver.disambiguate({"行", "长"}, {0, 1}), MLModelError);

    const auto renamed = model();
    // Removing the logits feature from the output triggers the missingOutput kind.
    renamed->rewriteOutput = [](MLFeatureDictionary& features) { features.erase("logits"); };
    MandarinG2pwModel missing = g2pw(renamed);
    try {
        missing.disambiguate({"行"}, {0});
        ADD_FAILURE() << "resolved without logits";
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
        EXPECT_STREQ(error.what(), "g2pW model output 'logits' is missing");
    }
}

TEST(KokoroMandarinG2pwArrays, int32ArraysAndFlattenedLogits) {
    const auto array = MandarinG2pwModel::makeInt32Array({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(test::arrayValues(*array), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    try {
        MandarinG2pwModel::makeInt32Array({1, 2, 3}, {1, 512});
        ADD_FAILURE() << "made";
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_STREQ(error.what(), "g2pW shape mismatch: expected 512 elements for shape [1, 512], got 3");
    }
    // Logits are read through strides and type: a transposed float64 view and float16 values.
    const auto block = test::makeArray({6}, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5}, MLMultiArrayDataType::float64);
    // Element (i, j) of the 3×2 view sits at offset i + 3j, so reading it row by row gives 0.5,
    // 3.5, 1.5, 4.5, 2.5, 5.5.
    EXPECT_EQ(MandarinG2pwModel::flatten(*MLMultiArray::view(block, 0, {3, 2}, {1, 3})),
              (std::vector<float>{0.5F, 3.5F, 1.5F, 4.5F, 2.5F, 5.5F}));
    // 0.25 and -2 are exact in float16, so the comparison can be exact.
    EXPECT_EQ(MandarinG2pwModel::flatten(*test::makeArray({1, 2}, {0.25, -2}, MLMultiArrayDataType::float16)),
              (std::vector<float>{0.25F, -2.0F}));
}

}  // namespace
}  // namespace sonoscribe
