/*
 * Runs cond and while_loop through bundles in both precisions and checks the results exactly or
 * within a per-precision tolerance. It then checks that malformed blocks are rejected at load
 * time, each with a specific message. Finally it checks that a loop variable outgrowing its
 * declared block input fails at prediction time. Every test builds a graph with BundleWriter,
 * writes it to a temporary folder and loads it with MLModel::load. Blocks are opened with
 * beginBlock and closed with endBlock, in the order the op expects them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

// cond and while_loop with their nested blocks, through real bundles in float32 and float16, against
// values the tests compute with plain loops.

using namespace sonoscribe;
using sonoscribe::test::arrayValues;
using sonoscribe::test::BundleWriter;
using sonoscribe::test::makeArray;
using sonoscribe::test::ModelPrecision;

namespace {

// Reads the named output's multi-array as doubles.
std::vector<double> outputValues(const MLFeatureProvider& provider, const std::string& name) {
    return arrayValues(*provider.featureValue(name)->multiArrayValue());
}

class ControlFlowOps : public ::testing::TestWithParam<ModelPrecision> {
protected:
    // Each parameterized test gets its own fixture and therefore its own temporary directory, so
    // the fixed folder name never collides.
    std::shared_ptr<MLModel> load(const BundleWriter& writer) {
        return MLModel::load(writer.write(directory_.path() / "Flow.mlmodelc"));
    }
    // Rounds like a value stored in the model's element type.
    double stored(double value) const {
        return GetParam().dtype == "fp16" ? halfToFloat(floatToHalf(static_cast<float>(value)))
                                          : static_cast<float>(value);
    }

    tallowin::test::TemporaryDirectory directory_;
};

// y = x * 2 when the sum of x is positive, else x - offset (a value of the enclosing scope).
BundleWriter condModel(const std::string& t) {
    BundleWriter writer;
    writer.input("x", {t, {2, 3}});
    // offset [1, 2, 3] broadcasts over both rows of the [2, 3] input, so element i subtracts i % 3
    // + 1.
    const std::string offset = writer.constant("offset", {t, {3}}, {1, 2, 3});
    writer.op("reduce_sum", {{"x", "x"}, {"axes", writer.ints({0, 1})}, {"keep_dims", writer.boolean(false)}},
              {{"s", {t, {}}}});
    writer.op("greater", {{"x", "s"}, {"y", writer.scalar(t, 0)}}, {{"positive", {"bool", {}}}});
    // The first block is the then branch and the second the else branch. Each returns one value,
    // which becomes y.
    writer.op("cond", {{"pred", "positive"}}, {{"y", {t, {2, 3}}}});
    writer.beginBlock();
    writer.op("mul", {{"x", "x"}, {"y", writer.scalar(t, 2)}}, {{"doubled", {t, {2, 3}}}});
    writer.endBlock({"doubled"});
    writer.beginBlock();
    // This branch reads offset from the enclosing scope, which must be visible inside the block.
    writer.op("sub", {{"x", "x"}, {"y", offset}}, {{"shifted", {t, {2, 3}}}});
    writer.endBlock({"shifted"});
    writer.output("y");
    return writer;
}

TEST_P(ControlFlowOps, CondRunsTheBranchItsPredicateSelects) {
    const ModelPrecision& precision = GetParam();
    const auto model = load(condModel(precision.dtype));
    // The positive input sums to 5.5 and the negative one to -2.5, so each selects a different
    // branch. Every input and result here is exact in fp16, so EXPECT_EQ holds in both precisions.
    const std::vector<double> positive{0.25, -1.5, 2, 3.75, 0, 1};
    const std::vector<double> negative{-0.25, -1.5, 2, -3.75, 0, 1};
    const auto predict = [&](const std::vector<double>& x) {
        return outputValues(*model->prediction(MLDictionaryFeatureProvider(
                            {{"x", makeArray({2, 3}, x, precision.arrayType)}})),
                        "y");
    };
    std::vector<double> doubled;
    std::vector<double> shifted;
    for (std::size_t i = 0; i < 6; ++i) {
        doubled.push_back(positive[i] * 2);
        // Mirrors the broadcast subtraction: i = 4 gives 0 - 2 = -2.
        shifted.push_back(negative[i] - static_cast<double>(i % 3 + 1));
    }
    EXPECT_EQ(predict(positive), doubled);
    EXPECT_EQ(predict(negative), shifted);
}

// A recurrent layer as the PyTorch converter lowers GRUs: a while_loop over time whose body gathers one
// step, runs linear layers, and appends to a sequence that grows by one row per iteration (its block
// inputs leave the row count unknown). A cond inside the body halves the state from step 2 on.
constexpr int kSteps = 5;
// Row j of each matrix gives output j, as linear takes its weight as [outputs, inputs].
const std::vector<double> kInputWeights{0.5, -0.25, 0.75, -0.5, 0.25, 1.0};  // [2, 3]
const std::vector<double> kStateWeights{0.5, -0.75, 0.25, 0.5};             // [2, 2]

BundleWriter loopModel(const std::string& t) {
    BundleWriter writer;
    writer.input("x", {t, {kSteps, 3}});
    writer.input("h0", {t, {1, 2}});
    const std::string w = writer.constant("w", {t, {2, 3}}, kInputWeights);
    const std::string u = writer.constant("u", {t, {2, 2}}, kStateWeights);
    // The counter is an int32 tensor of one element, and so are its bound and the less result.
    const std::string first = writer.constant("first", {"int32", {1}}, {0});
    const std::string steps = writer.constant("steps", {"int32", {1}}, {kSteps});
    // The loop variables are (counter, state, sequence). The sequence starts as h0 itself, so it
    // ends with kSteps + 1 rows.
    writer.op("while_loop", {{"loop_vars", BundleWriter::tuple({first, "h0", "h0"})}},
              {{"i_end", {"int32", {1}}}, {"h_end", {t, {1, 2}}}, {"sequence", {t, {-1, 2}}}});
    // The first block is the condition. Its inputs bind the current loop variables, and it returns
    // whether another iteration runs.
    writer.beginBlock({{"i_c", {"int32", {1}}}, {"h_c", {t, {1, 2}}}, {"seq_c", {t, {-1, 2}}}});
    writer.op("less", {{"x", "i_c"}, {"y", steps}}, {{"more", {"bool", {1}}}});
    writer.endBlock({"more"});
    // The body block receives the same three variables and must return their next values in the
    // same order.
    writer.beginBlock({{"i", {"int32", {1}}}, {"h", {t, {1, 2}}}, {"seq", {t, {-1, 2}}}});
    // Takes row i of x as a [1, 3] step.
    writer.op("gather", {{"x", "x"}, {"indices", "i"}, {"axis", writer.scalar("int32", 0)}}, {{"xt", {t, {1, 3}}}});
    writer.op("linear", {{"x", "xt"}, {"weight", w}}, {{"a", {t, {1, 2}}}});
    writer.op("linear", {{"x", "h"}, {"weight", u}}, {{"b", {t, {1, 2}}}});
    writer.op("add", {{"x", "a"}, {"y", "b"}}, {{"pre", {t, {1, 2}}}});
    writer.op("tanh", {{"x", "pre"}}, {{"next", {t, {1, 2}}}});
    // late is true from the third iteration (i = 2) on.
    writer.op("greater_equal", {{"x", "i"}, {"y", writer.scalar("int32", 2)}}, {{"late", {"bool", {1}}}});
    writer.op("cond", {{"pred", "late"}}, {{"h_new", {t, {1, 2}}}});
    writer.beginBlock();
    writer.op("mul", {{"x", "next"}, {"y", writer.scalar(t, 0.5)}}, {{"halved", {t, {1, 2}}}});
    writer.endBlock({"halved"});
    writer.beginBlock();
    // An else block with no ops, passing next through unchanged from the body's scope.
    writer.endBlock({"next"});
    // Appends the new state as one more row. The declared -1 row count lets the shape change on
    // every iteration.
    writer.op("concat", {{"values", BundleWriter::tuple({"seq", "h_new"})}, {"axis", writer.scalar("int32", 0)}},
              {{"seq_new", {t, {-1, 2}}}});
    writer.op("add", {{"x", "i"}, {"y", writer.scalar("int32", 1)}}, {{"i_next", {"int32", {1}}}});
    writer.endBlock({"i_next", "h_new", "seq_new"});
    writer.output("h_end");
    writer.output("sequence");
    return writer;
}

TEST_P(ControlFlowOps, WhileLoopRunsARecurrenceWithAGrowingSequence) {
    const ModelPrecision& precision = GetParam();
    const auto model = load(loopModel(precision.dtype));
    std::vector<double> x;
    // Deterministic inputs in [-1.5, 1.5], so both precisions see the same data.
    for (int i = 0; i < kSteps * 3; ++i) x.push_back(std::sin(0.9 * i) * 1.5);
    const std::vector<double> h0{0.25, -0.5};
    const auto result = model->prediction(MLDictionaryFeatureProvider(
        {{"x", makeArray({kSteps, 3}, x, precision.arrayType)}, {"h0", makeArray({1, 2}, h0, precision.arrayType)}}));

    // The reference recurrence: next = tanh(W x_t + U h), halved for t >= 2. Each new state is
    // appended after h0. The state h itself is not rounded, and the tolerance absorbs that.
    std::vector<double> h = h0;
    std::vector<double> sequence = h0;
    for (int t = 0; t < kSteps; ++t) {
        std::vector<double> next(2);
        for (int j = 0; j < 2; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += stored(kInputWeights[j * 3 + k]) * stored(x[t * 3 + k]);
            for (int k = 0; k < 2; ++k) sum += stored(kStateWeights[j * 2 + k]) * h[k];
            next[j] = std::tanh(sum) * (t >= 2 ? 0.5 : 1.0);
        }
        h = next;
        sequence.insert(sequence.end(), h.begin(), h.end());
    }
    const std::vector<double> hEnd = outputValues(*result, "h_end");
    const std::vector<double> got = outputValues(*result, "sequence");
    // h0 plus one row per step gives 6 rows of 2.
    ASSERT_EQ(result->featureValue("sequence")->multiArrayValue()->shape(), (std::vector<std::int64_t>{kSteps + 1, 2}));
    for (std::size_t i = 0; i < sequence.size(); ++i) EXPECT_NEAR(got[i], sequence[i], precision.tolerance) << i;
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(hEnd[i], h[i], precision.tolerance) << i;
}

// fp16 gets a much wider tolerance than fp32. The name generator suffixes each test with its
// dtype, so the test names read .../fp32 and .../fp16.
INSTANTIATE_TEST_SUITE_P(Precisions, ControlFlowOps,
                         ::testing::Values(ModelPrecision{"fp32", MLMultiArrayDataType::float32, 1e-5},
                                           ModelPrecision{"fp16", MLMultiArrayDataType::float16, 4e-3}),
                         [](const ::testing::TestParamInfo<ModelPrecision>& info) { return info.param.dtype; });

// Returns the message of the MLModelError the load throws, which must carry the io code. A
// successful load yields "loaded", which contains none of the expected texts, so the caller's
// substring check fails. Other exception types propagate out of the test.
std::string loadError(const BundleWriter& writer) {
    tallowin::test::TemporaryDirectory directory;
    try {
        MLModel::load(writer.write(directory.path() / "Bad.mlmodelc"));
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::io);
        return error.what();
    }
    return "loaded";
}

struct Malformed {
    std::string name;
    // Run between the graph's input and output, so each case only writes its faulty op.
    std::function<void(BundleWriter&)> statements;  // defines "y" from the input "x" (fp32 [2])
    std::string error;                              // expected within the load error
};

// cond(pred) with the given blocks, each returning the named values it defines first.
void writeCond(BundleWriter& writer, const std::string& pred,
               const std::vector<std::function<std::string(BundleWriter&)>>& blocks) {
    writer.op("cond", {{"pred", pred}}, {{"y", {"fp32", {2}}}});
    for (const auto& block : blocks) {
        writer.beginBlock();
        writer.endBlock({block(writer)});
    }
}

std::string relu(BundleWriter& writer) {
    writer.op("relu", {{"x", "x"}}, {{"r", {"fp32", {2}}}});
    return "r";
}

// Returns the enclosing input without adding an op, giving an empty block.
std::string inputX(BundleWriter&) { return "x"; }

}  // namespace

TEST(ControlFlowOpsLoad, MalformedBlocksFailTheLoadWithTheirReason) {
    // Each expected text is matched as a substring of the load error, so the model prefix around
    // it does not matter.
    const std::vector<Malformed> cases{
        {"non-bool predicate",
         [](BundleWriter& w) { writeCond(w, "x", {relu, inputX}); },
         "operation 'cond' at line 5: input 'pred' must be one bool, not tensor<fp32, [2]>"},
        {"one block",
         [](BundleWriter& w) { writeCond(w, w.boolean(true), {relu}); },
         "needs two blocks (then, else), found 1"},
        {"extra block output",
         [](BundleWriter& w) {
             // Written by hand, because writeCond gives every block exactly one output.
             w.op("cond", {{"pred", w.boolean(true)}}, {{"y", {"fp32", {2}}}});
             w.beginBlock();
             w.endBlock({"x", "x"});
             w.beginBlock();
             w.endBlock({"x"});
         },
         "the then block returns 2 value(s) for 1 result(s)"},
        {"branch of another type",
         [](BundleWriter& w) {
             writeCond(w, w.boolean(false), {inputX, [](BundleWriter& b) {
                                                  b.op("cast", {{"x", "x"}, {"dtype", b.string("fp16")}},
                                                       {{"h", {"fp16", {2}}}});
                                                  return std::string("h");
                                              }});
         },
         "output 0 of the else block is tensor<fp16, [2]> where tensor<fp32, [2]> is expected"},
        {"block name used outside",
         [](BundleWriter& w) {
             writeCond(w, w.boolean(true), {relu, inputX});
             // r is defined inside the then block, so it is out of scope after the cond even
             // though y is not.
             w.op("add", {{"x", "r"}, {"y", "y"}}, {{"z", {"fp32", {2}}}});
         },
         "unknown variable 'r'"},
        {"loop body returns too few values",
         [](BundleWriter& w) {
             w.op("while_loop", {{"loop_vars", BundleWriter::tuple({"x", "x"})}},
                  {{"y", {"fp32", {2}}}, {"y2", {"fp32", {2}}}});
             w.beginBlock({{"a", {"fp32", {2}}}, {"b", {"fp32", {2}}}});
             // The body must return one value per loop variable (two here) but returns only c.
             w.endBlock({w.constant("stop", {"bool", {}}, {0})});
             w.beginBlock({{"c", {"fp32", {2}}}, {"d", {"fp32", {2}}}});
             w.endBlock({"c"});
         },
         "the body block returns 1 value(s) for 2 result(s)"},
        {"loop condition is not a bool",
         [](BundleWriter& w) {
             // The condition block returns its fp32 input instead of a bool.
             w.op("while_loop", {{"loop_vars", "x"}}, {{"y", {"fp32", {2}}}});
             w.beginBlock({{"a", {"fp32", {2}}}});
             w.endBlock({"a"});
             w.beginBlock({{"c", {"fp32", {2}}}});
             w.endBlock({"c"});
         },
         "the value of the cond block must be one bool, not tensor<fp32, [2]>"},
        {"loop block input count",
         [](BundleWriter& w) {
             w.op("while_loop", {{"loop_vars", "x"}}, {{"y", {"fp32", {2}}}});
             // The condition block declares no inputs while loop_vars has one.
             w.beginBlock();
             w.endBlock({w.constant("stop", {"bool", {}}, {0})});
             w.beginBlock({{"c", {"fp32", {2}}}});
             w.endBlock({"c"});
         },
         "the cond block takes 0 input(s) for 1 loop variable(s)"},
        {"blocks on an op without any",
         [](BundleWriter& w) {
             // relu takes no blocks, so attaching one makes the op unsupported rather than
             // ignored.
             w.op("relu", {{"x", "x"}}, {{"y", {"fp32", {2}}}});
             w.beginBlock();
             w.endBlock({"x"});
         },
         "unsupported operation 'relu' at line 5"},
    };
    // Every case uses input x fp32 [2] and output y declared fp32 [2], matching what the
    // statements define.
    for (const Malformed& entry : cases) {
        SCOPED_TRACE(entry.name);
        BundleWriter writer;
        writer.input("x", {"fp32", {2}});
        entry.statements(writer);
        writer.output("y", {"fp32", {2}});
        const std::string error = loadError(writer);
        EXPECT_NE(error.find(entry.error), std::string::npos) << error;
    }
}

TEST(ControlFlowOpsLoad, LoopVariablesThatOutgrowTheirBlockTypesFailThePrediction) {
    // The body appends to a loop variable whose block inputs declare a fixed shape.
    BundleWriter writer;
    writer.input("x", {"fp32", {1}});
    // The loop constant is always true, so the loop would not end on its own. Trace: the first
    // check binds a to fp32 [1] and passes, the body doubles b into bb of fp32 [2], and the second
    // check rejects bb as input a.
    writer.op("while_loop", {{"loop_vars", "x"}}, {{"y", {"fp32", {-1}}}});
    writer.beginBlock({{"a", {"fp32", {1}}}});
    writer.endBlock({writer.constant("go", {"bool", {}}, {1})});
    writer.beginBlock({{"b", {"fp32", {1}}}});
    writer.op("concat", {{"values", BundleWriter::tuple({"b", "b"})}, {"axis", writer.scalar("int32", 0)}},
              {{"bb", {"fp32", {-1}}}});
    writer.endBlock({"bb"});
    writer.output("y");
    tallowin::test::TemporaryDirectory directory;
    // The mismatch is not found at load time, because the declared -1 output shape admits any
    // length.
    const auto model = MLModel::load(writer.write(directory.path() / "Grow.mlmodelc"));
    try {
        model->prediction(MLDictionaryFeatureProvider(
            {{"x", makeArray({1}, {1}, MLMultiArrayDataType::float32)}}));
        ADD_FAILURE() << "predicted";
    } catch (const MLModelError& error) {
        // The message carries the model folder's name, then the op and the block input that
        // failed.
        EXPECT_EQ(std::string(error.what()),
                  "model Grow.mlmodelc: prediction failed: operation 'while_loop' at line 5: block input 'a' is "
                  "declared tensor<fp32, [1]> but gets fp32 [2]");
    }
}
