/*
 * Runs a small stateful attention program at fp32 and fp16, checking every output and both caches
 * after each prediction against ReferenceCache, which replays the same writes in doubles.
 * cacheModel builds the program for a given element type name. The StateOps fixture loads it once
 * per parameter in SetUp, and step makes one prediction on a caller-owned MLState and compares
 * everything, so the tests only choose positions and seeds. The separate load test checks that
 * write_state refuses data whose type or shape differs from its state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

// A key-value cache as converted decoders keep one: each prediction writes the new key and value at its
// position with slice_update, stores the caches (write_state for the keys, the converter's
// coreml_update_state for the values) and attends over them. Checked against a cache the test keeps itself.

using namespace sonoscribe;
using sonoscribe::test::arrayValues;
using sonoscribe::test::BundleWriter;
using sonoscribe::test::makeArray;
using sonoscribe::test::ModelPrecision;

namespace {

constexpr std::int64_t kPositions = 4;
constexpr std::int64_t kWidth = 2;

BundleWriter cacheModel(const std::string& t) {
    // Both caches are [1, 4, 2]: four positions of width two. Each k and v input fills one [1, 1,
    // 2] row of them.
    const BundleWriter::Type cache{t, {1, kPositions, kWidth}};
    const BundleWriter::Type row{t, {1, 1, kWidth}};
    BundleWriter writer;
    writer.input("k", row);
    writer.input("v", row);
    writer.input("q", {t, {1, kWidth}});
    writer.input("pos", {"int32", {1}});
    writer.state("keys", cache);
    writer.state("values", cache);
    // begin is [0, pos, 0] and end is begin + [1, 1, 2]. For pos = 2 that gives [0, 2, 0] to [1,
    // 3, 2], which is exactly position 2's row.
    const std::string zero = writer.constant("zero", {"int32", {1}}, {0});
    const std::string extent = writer.constant("extent", {"int32", {3}}, {1, 1, kWidth});
    writer.op("concat", {{"values", BundleWriter::tuple({zero, "pos", zero})}, {"axis", writer.scalar("int32", 0)}},
              {{"begin", {"int32", {3}}}});
    writer.op("add", {{"x", "begin"}, {"y", extent}}, {{"end", {"int32", {3}}}});
    // Keys are read, updated, stored, then read again into key_cache, so the attention below uses
    // what write_state stored.
    writer.op("read_state", {{"input", "keys"}}, {{"old_keys", cache}});
    writer.op("slice_update", {{"x", "old_keys"}, {"update", "k"}, {"begin", "begin"}, {"end", "end"}},
              {{"new_keys", cache}});
    writer.op("write_state", {{"data", "new_keys"}, {"input", "keys"}}, {});
    writer.op("read_state", {{"input", "keys"}}, {{"key_cache", cache}});
    writer.op("read_state", {{"input", "values"}}, {{"old_values", cache}});
    writer.op("slice_update", {{"x", "old_values"}, {"update", "v"}, {"begin", "begin"}, {"end", "end"}},
              {{"new_values", cache}});
    // coreml_update_state both stores new_values and returns them as value_cache, which needs no
    // separate read_state.
    writer.op("coreml_update_state", {{"state", "values"}, {"value", "new_values"}}, {{"value_cache", cache}});
    // q [1, 2] broadcasts over the [1, 4, 2] keys. Summing the last axis gives one dot product per
    // position, [1, 4, 1], which is transposed to [1, 1, 4] and multiplied by the [1, 4, 2]
    // values, giving [1, 1, 2]. The raw scores act as weights, with no softmax.
    writer.op("mul", {{"x", "key_cache"}, {"y", "q"}}, {{"products", cache}});
    writer.op("reduce_sum", {{"x", "products"}, {"axes", writer.ints({-1})}, {"keep_dims", writer.boolean(true)}},
              {{"scores", {t, {1, kPositions, 1}}}});
    writer.op("transpose", {{"x", "scores"}, {"perm", writer.ints({0, 2, 1})}}, {{"weights", {t, {1, 1, kPositions}}}});
    writer.op("matmul", {{"x", "weights"}, {"y", "value_cache"}}, {{"attended", row}});
    writer.output("scores");
    writer.output("attended");
    return writer;
}

// The cache a stream should hold, and what the model should answer for it.
struct ReferenceCache {
    // Flat row-major [position][width], zero-filled like a fresh state.
    std::vector<double> keys = std::vector<double>(kPositions * kWidth, 0.0);
    std::vector<double> values = std::vector<double>(kPositions * kWidth, 0.0);

    // Overwrites one position's row in both caches and leaves the other rows as they were.
    void write(std::int64_t position, const std::vector<double>& key, const std::vector<double>& value) {
        for (std::int64_t j = 0; j < kWidth; ++j) {
            keys[static_cast<std::size_t>(position * kWidth + j)] = key[static_cast<std::size_t>(j)];
            values[static_cast<std::size_t>(position * kWidth + j)] = value[static_cast<std::size_t>(j)];
        }
    }
    // The dot product of q with each key row. Rows never written stay zero and score zero.
    std::vector<double> scores(const std::vector<double>& q) const {
        std::vector<double> result;
        for (std::int64_t p = 0; p < kPositions; ++p) {
            double sum = 0;
            for (std::int64_t j = 0; j < kWidth; ++j) sum += keys[static_cast<std::size_t>(p * kWidth + j)] * q[j];
            result.push_back(sum);
        }
        return result;
    }
    // Sums the value rows weighted by the raw scores, with no normalisation, as the model's matmul
    // does.
    std::vector<double> attended(const std::vector<double>& q) const {
        const std::vector<double> weights = scores(q);
        std::vector<double> result(kWidth, 0.0);
        for (std::int64_t p = 0; p < kPositions; ++p) {
            for (std::int64_t j = 0; j < kWidth; ++j) {
                result[static_cast<std::size_t>(j)] +=
                    weights[static_cast<std::size_t>(p)] * values[static_cast<std::size_t>(p * kWidth + j)];
            }
        }
        return result;
    }
};

class StateOps : public ::testing::TestWithParam<ModelPrecision> {
protected:
    void SetUp() override {
        // dtype is the element type name, "fp32" or "fp16", so each parameter loads its own
        // program.
        model_ = MLModel::load(cacheModel(GetParam().dtype).write(directory_.path() / "Cache.mlmodelc"));
    }

    // One step of a stream: writes (key, value) at `position` and checks the answer against `reference`.
    void step(MLState& state, ReferenceCache& reference, std::int64_t position, double seed) {
        const MLMultiArrayDataType type = GetParam().arrayType;
        // Eighths: exact in float16, so only the attention sums round.
        const std::vector<double> key{std::round(seed * 8) / 8, -std::round(seed * 4) / 8};
        const std::vector<double> value{0.5 - std::round(seed * 2) / 8, 0.25};
        const std::vector<double> q{0.75, std::round(seed * 3) / 8 - 0.5};
        const auto result = model_->prediction(
            MLDictionaryFeatureProvider({{"k", makeArray({1, 1, kWidth}, key, type)},
                                         {"v", makeArray({1, 1, kWidth}, value, type)},
                                         {"q", makeArray({1, kWidth}, q, type)},
                                         {"pos", makeArray({1}, {static_cast<double>(position)}, MLMultiArrayDataType::int32)}}),
            state);
        // The reference takes the same write before the comparison, and the check covers both
        // stored caches as well as the two outputs.
        reference.write(position, key, value);
        expectNear(arrayValues(*result->featureValue("scores")->multiArrayValue()), reference.scores(q));
        expectNear(arrayValues(*result->featureValue("attended")->multiArrayValue()), reference.attended(q));
        expectNear(arrayValues(*state.multiArray("keys")), reference.keys);
        expectNear(arrayValues(*state.multiArray("values")), reference.values);
    }

    void expectNear(const std::vector<double>& got, const std::vector<double>& expected) const {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The tolerance is absolute near zero and relative for large values: tolerance * (1 +
            // |expected|).
            EXPECT_NEAR(got[i], expected[i], GetParam().tolerance * (1 + std::fabs(expected[i]))) << i;
        }
    }

    tallowin::test::TemporaryDirectory directory_;
    std::shared_ptr<MLModel> model_;
};

}  // namespace

TEST_P(StateOps, AKeyValueCacheFillsAcrossPredictions) {
    const auto state = model_->makeState();
    // A fresh state starts with every key zero.
    EXPECT_EQ(arrayValues(*state->multiArray("keys")), std::vector<double>(kPositions * kWidth, 0.0));
    ReferenceCache reference;
    // Seeds 0.3, 1.3, 2.3 and 3.3 fill positions 0 to 3 in order, so every row gets written once.
    for (std::int64_t position = 0; position < kPositions; ++position) step(*state, reference, position, 0.3 + position);
    // Overwriting a position keeps the others.
    step(*state, reference, 1, -2.2);
}

TEST_P(StateOps, TwoStatesOfOneModelStayIndependent) {
    const auto first = model_->makeState();
    const auto second = model_->makeState();
    ReferenceCache firstReference;
    ReferenceCache secondReference;
    for (std::int64_t position = 0; position < kPositions; ++position) {
        step(*first, firstReference, position, 1.1 * position + 0.2);
        // The second stream fills positions in reverse, interleaved with the first. Each stream
        // has its own reference, so any leak between states fails the check.
        step(*second, secondReference, kPositions - 1 - position, -0.7 * position - 0.4);
    }
}

TEST_P(StateOps, PositionsOutsideTheCacheFailThePredictionAndKeepTheState) {
    const auto state = model_->makeState();
    ReferenceCache reference;
    step(*state, reference, 0, 1.5);
    const MLMultiArrayDataType type = GetParam().arrayType;
    // 4 is one past the last position, -1 is negative, and 1000 is far out. The expected message
    // is the same for all three.
    for (double position : {4.0, -1.0, 1000.0}) {
        try {
            model_->prediction(
                MLDictionaryFeatureProvider({{"k", makeArray({1, 1, kWidth}, {1, 1}, type)},
                                             {"v", makeArray({1, 1, kWidth}, {1, 1}, type)},
                                             {"q", makeArray({1, kWidth}, {1, 1}, type)},
                                             {"pos", makeArray({1}, {position}, MLMultiArrayDataType::int32)}}),
                *state);
            ADD_FAILURE() << "wrote at " << position;
        } catch (const MLModelError& error) {
            const std::string t = GetParam().dtype;
            EXPECT_EQ(std::string(error.what()),
                      "model Cache.mlmodelc: prediction failed: operation 'slice_update' at line 10: update " + t +
                          " [1, 1, 2] does not fit the slice [1, 0, 2] of " + t + " [1, 4, 2]");
        }
    }
    // After the failures, both caches must still equal the reference as it stood after the single
    // successful step.
    expectNear(arrayValues(*state->multiArray("keys")), reference.keys);
    expectNear(arrayValues(*state->multiArray("values")), reference.values);
}

// The name generator uses dtype, so the instantiated tests end in fp32 or fp16.
INSTANTIATE_TEST_SUITE_P(Precisions, StateOps,
                         ::testing::Values(ModelPrecision{"fp32", MLMultiArrayDataType::float32, 1e-6},
                                           ModelPrecision{"fp16", MLMultiArrayDataType::float16, 1e-3}),
                         [](const ::testing::TestParamInfo<ModelPrecision>& info) { return info.param.dtype; });

TEST(StateOpsLoad, WritesOfAnotherTypeOrShapeFailTheLoad) {
    // Builds a program that writes input x into an fp16 [1, 4] state, then returns the load error
    // text or "loaded".
    const auto loadError = [](const BundleWriter::Type& data) {
        BundleWriter writer;
        writer.input("x", data);
        writer.state("s", {"fp16", {1, 4}});
        writer.op("write_state", {{"data", "x"}, {"input", "s"}}, {});
        writer.op("identity", {{"x", "x"}}, {{"y", data}});
        writer.output("y");
        tallowin::test::TemporaryDirectory directory;
        try {
            MLModel::load(writer.write(directory.path() / "Bad.mlmodelc"));
        } catch (const MLModelError& error) {
            return std::string(error.what());
        }
        return std::string("loaded");
    };
    // The shape matches but the element type differs. The next case keeps the type and changes the
    // shape.
    EXPECT_EQ(loadError({"fp32", {1, 4}}),
              "model bundle Bad.mlmodelc: model.mil operation 'write_state' at line 5: cannot write "
              "tensor<fp32, [1, 4]> into a state of tensor<fp16, [1, 4]>");
    EXPECT_EQ(loadError({"fp16", {1, 5}}),
              "model bundle Bad.mlmodelc: model.mil operation 'write_state' at line 5: cannot write "
              "tensor<fp16, [1, 5]> into a state of tensor<fp16, [1, 4]>");
}
