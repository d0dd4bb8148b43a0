/*
 * Tests how a model loaded from a bundle describes itself, predicts, and reports errors. Each test
 * builds a small program with BundleWriter and loads it through the fixture's load, which writes
 * the bundle into the fixture's temporary directory and passes the shared configuration. Inputs go
 * in as MLDictionaryFeatureProvider features, and multi-arrays come back through output. Most
 * tests share scaleModel, which casts to fp16, doubles, adds a constant bias and casts back, and
 * also passes its input through unchanged. The later tests cover flexible input shapes, concurrent
 * predictions on one model, state, and load failures.
 */
#include "Platform/CoreML/Runtime/ProgramModel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::arrayValues;
using sonoscribe::test::BundleWriter;
using sonoscribe::test::makeArray;
using sonoscribe::test::MilVersion;

namespace {

// Returns null when the provider has no feature of that name. Otherwise it returns whatever
// multiArrayValue gives, so callers dereference it only for outputs the program declares.
std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

class ProgramModelTest : public ::testing::Test {
protected:
    // The bundle name becomes the prefix of error messages, as in "model Model.mlmodelc: ...". A
    // test that loads twice in one fixture passes distinct names, because both bundles land in the
    // same directory.
    std::shared_ptr<MLModel> load(const BundleWriter& writer, const std::string& name = "Model.mlmodelc") {
        return MLModel::load(writer.write(directory_.path() / name), configuration_);
    }

    tallowin::test::TemporaryDirectory directory_;
    // The compute units given here are read back through model->configuration() in the first test.
    MLModelConfiguration configuration_{MLComputeUnits::cpuAndNeuralEngine, true, std::nullopt};
};

// y = x * 2 + b (fp16 inside, fp32 at the edges, as converted models are), and the input passed through.
BundleWriter scaleModel(MilVersion version) {
    // The v1_0 program targets ios17 and every later version targets ios18, so one builder covers
    // both runtimes.
    BundleWriter writer(version, version == MilVersion::v1_0 ? "ios17" : "ios18");
    writer.input("x", {"fp32", {2, 3}});
    writer.op("cast", {{"x", "x"}, {"dtype", writer.string("fp16")}}, {{"x16", {"fp16", {2, 3}}}});
    writer.op("mul", {{"x", "x16"}, {"y", writer.scalar("fp16", 2)}}, {{"m", {"fp16", {2, 3}}}});
    const std::string b = writer.constant("b", {"fp16", {3}}, {0.1, 0.2, 0.3});
    writer.op("add", {{"x", "m"}, {"y", b}}, {{"s", {"fp16", {2, 3}}}});
    writer.op("cast", {{"x", "s"}, {"dtype", writer.string("fp32")}}, {{"y", {"fp32", {2, 3}}}});
    // "same" reads x straight through in fp32, so it shows exactly which values the program
    // received, whatever the input's strides or element type.
    writer.op("identity", {{"x", "x"}}, {{"same", {"fp32", {2, 3}}}});
    writer.output("y");
    writer.output("same");
    return writer;
}

}  // namespace

TEST_F(ProgramModelTest, PredictsWithFloat16ComputeAndDescribesItself) {
    // Both versions run the same program and must give identical results. Each gets its own bundle
    // name because they share one temporary directory.
    for (MilVersion version : {MilVersion::v1_0, MilVersion::v1_3}) {
        const auto model = load(scaleModel(version), version == MilVersion::v1_0 ? "A.mlmodelc" : "B.mlmodelc");
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        const MLModelDescription& description = model->modelDescription();
        ASSERT_EQ(description.inputDescriptionsByName.count("x"), 1u);
        EXPECT_EQ(description.inputDescriptionsByName.at("x").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{2, 3}));
        EXPECT_EQ(description.outputDescriptionsByName.at("y").multiArrayConstraint->dataType,
                  MLMultiArrayDataType::float32);
        EXPECT_EQ(description.metadata.creatorDefined.at("com.github.apple.coremltools.version"), "8.1");

        // 1000.1 is chosen so that its doubled value, 2000.2, cannot be held in fp16, while the
        // other inputs double exactly.
        const auto result = model->prediction(
            MLDictionaryFeatureProvider({{"x", makeArray({2, 3}, {1, 2, 3, -1, 0.5, 1000.1})}}));
        const std::vector<double> y = arrayValues(*output(*result, "y"));
        // Every intermediate is rounded to fp16: 0.1 -> 0.0999755859375, 2000.2 + 0.3 -> 2000.0.
        const double b0 = halfToFloat(floatToHalf(0.1f));
        const double b1 = halfToFloat(floatToHalf(0.2f));
        const double b2 = halfToFloat(floatToHalf(0.3f));
        // For x = 1 the product 2 is exact in fp16, so only the sum with the rounded bias rounds.
        EXPECT_EQ(y[0], halfToFloat(floatToHalf(static_cast<float>(2 + b0))));
        EXPECT_EQ(y[4], halfToFloat(floatToHalf(static_cast<float>(1 + b1))));
        EXPECT_EQ(y[5], halfToFloat(floatToHalf(static_cast<float>(halfToFloat(floatToHalf(2000.0f)) + b2))));
        // "same" never passes through fp16, so 1000.1 keeps its fp32 value rather than a
        // half-precision one.
        EXPECT_EQ(arrayValues(*output(*result, "same")), (std::vector<double>{1, 2, 3, -1, 0.5, 1000.0999755859375}));
    }
}

TEST_F(ProgramModelTest, ReadsStridedAndConvertedInputs) {
    const auto model = load(scaleModel(MilVersion::v1_3));
    // A padded layout (row stride 16) and a float16 array where the model takes float32.
    auto padded = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {16, 1}, true);
    const double values[6] = {1, 2, 3, 4, 5, 6};
    for (std::size_t i = 0; i < 6; ++i) padded->setValue(i, values[i]);
    padded->storage<float>()[3] = 99.0f;  // padding, never read
    const auto result = model->prediction(MLDictionaryFeatureProvider({{"x", padded}}));
    EXPECT_EQ(arrayValues(*output(*result, "same")), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // The float16 values 1 to 6 are exact, so the converted fp32 input must match them exactly.
    auto half = makeArray({2, 3}, {1, 2, 3, 4, 5, 6}, MLMultiArrayDataType::float16);
    const auto fromHalf = model->prediction(MLDictionaryFeatureProvider({{"x", half}}));
    EXPECT_EQ(arrayValues(*output(*fromHalf, "same")), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ProgramModelTest, WritesIntoOutputBackingsEvenWhenTheyAliasAnInput) {
    const auto model = load(scaleModel(MilVersion::v1_3));
    auto x = makeArray({2, 3}, {1, 2, 3, 4, 5, 6});
    // "y" goes into x itself; "same" (a view of x inside the program) into a strided backing.
    auto strided = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {8, 2}, true);
    MLPredictionOptions options;
    // A backing for a name that is not an output is accepted without error; the prediction below
    // succeeds.
    options.outputBackings = {{"y", x}, {"same", strided}, {"unknown", makeArray({1}, {0})}};
    const auto result = model->prediction(MLDictionaryFeatureProvider({{"x", x}}), options);
    // Pointer equality: the result hands back the caller's backing objects themselves, not copies.
    EXPECT_EQ(output(*result, "y"), x);
    EXPECT_EQ(output(*result, "same"), strided);
    // "same" still shows the original 1 to 6, so the program read x before y was written into it.
    EXPECT_EQ(arrayValues(*strided), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // y = x * 2 + b in fp16, so x[0] = 1 * 2 + 0.1 ≈ 2.1 and x[5] = 6 * 2 + 0.3 ≈ 12.3, within
    // half-precision tolerance.
    EXPECT_NEAR(x->value(0), 2.1, 1e-3);
    EXPECT_NEAR(x->value(5), 12.3, 1e-2);
    EXPECT_EQ(strided->storage<float>()[1], 0.0f);  // between strided elements: untouched

    MLPredictionOptions wrongShape;
    wrongShape.outputBackings = {{"y", makeArray({3, 2}, {})}};
    try {
        model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({2, 3}, {})}}), wrongShape);
        ADD_FAILURE() << "accepted a backing of the wrong shape";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::featureType);
        EXPECT_EQ(std::string(error.what()),
                  "model Model.mlmodelc: output backing for \"y\" has shape [3, 2] but the output has shape [2, 3]");
    }
}

TEST_F(ProgramModelTest, BadInputsGiveFeatureErrors) {
    const auto model = load(scaleModel(MilVersion::v1_3));
    // Returns the message of a featureType error, or "predicted" if nothing was thrown. Exceptions
    // of any other type escape and fail the test.
    const auto errorOf = [&](const MLFeatureProvider& input) -> std::string {
        try {
            model->prediction(input);
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.code(), MLModelError::Code::featureType);
            return error.what();
        }
        return "predicted";
    };
    // The four cases reach four separate checks in turn: presence, shape, element type, and
    // whether the feature is a multi-array.
    EXPECT_EQ(errorOf(MLDictionaryFeatureProvider(MLFeatureDictionary{})), "model Model.mlmodelc: input \"x\" is missing");
    EXPECT_EQ(errorOf(MLDictionaryFeatureProvider({{"x", makeArray({3, 2}, {})}})),
              "model Model.mlmodelc: input \"x\" has shape [3, 2] but the model takes tensor<fp32, [2, 3]>");
    EXPECT_EQ(errorOf(MLDictionaryFeatureProvider({{"x", makeArray({2, 3}, {}, MLMultiArrayDataType::int32)}})),
              "model Model.mlmodelc: input \"x\" has element type Int32 but the model takes Float32");
    EXPECT_EQ(errorOf(MLDictionaryFeatureProvider(MLFeatureDictionary{{"x", MLFeatureValue::ofDouble(1)}})),
              "model Model.mlmodelc: input \"x\" must be a multi-array");
}

TEST_F(ProgramModelTest, FlexibleInputsAcceptShapesWithinTheirBounds) {
    BundleWriter writer;
    // The default shape is {1, 4}, and each dimension gets its own range. Dimension 0 must be
    // exactly 1, and dimension 1 may be anything from 2 to 8.
    writer.rangeInput("audio", {"fp32", {1, 4}}, {{1, 1}, {2, 8}});
    writer.op("reduce_sum", {{"x", "audio"}, {"axes", writer.ints({-1})}, {"keep_dims", writer.boolean(false)}},
              {{"total", {"fp32", {1}}}});
    writer.output("total");
    const auto model = load(writer);
    // The input is `length` ones, so the reduced total equals `length` whenever the shape is
    // accepted.
    const auto sum = [&](std::int64_t length) {
        return output(*model->prediction(MLDictionaryFeatureProvider(
                          {{"audio", makeArray({1, length}, std::vector<double>(static_cast<std::size_t>(length), 1.0))}})),
                      "total")
            ->value(0);
    };
    EXPECT_EQ(sum(2), 2.0);
    EXPECT_EQ(sum(8), 8.0);
    // A length of 9 is one above the upper bound of 8, and 1 is one below the lower bound of 2.
    // Both are refused at prediction.
    EXPECT_THROW(sum(9), MLModelError);
    EXPECT_THROW(sum(1), MLModelError);
    const auto& constraint = *model->modelDescription().inputDescriptionsByName.at("audio").multiArrayConstraint;
    EXPECT_EQ(constraint.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
    EXPECT_EQ(constraint.shapeConstraint.sizeRangeForDimension[1].upperBound, 8);
}

TEST_F(ProgramModelTest, ConcurrentPredictionsOnOneModelAgree) {
    BundleWriter writer;
    writer.input("x", {"fp32", {1, 64}});
    std::vector<double> weights;
    // (i * 37) % 101 runs over 0 to 100, so the weights fall in [-0.5, 0.5) without any random
    // generator.
    for (int i = 0; i < 64 * 64; ++i) weights.push_back(((i * 37) % 101) / 101.0 - 0.5);
    const std::string w = writer.constant("w", {"fp32", {64, 64}}, weights);
    writer.op("linear", {{"x", "x"}, {"weight", w}}, {{"h", {"fp32", {1, 64}}}});
    writer.op("tanh", {{"x", "h"}}, {{"y", {"fp32", {1, 64}}}});
    writer.output("y");
    const auto model = load(writer);
    const auto run = [&](double scale) {
        std::vector<double> x;
        for (int i = 0; i < 64; ++i) x.push_back(scale * (i % 7 - 3));
        return arrayValues(*output(*model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({1, 64}, x)}})), "y"));
    };
    std::vector<std::vector<double>> expected;
    // The expected results are computed serially first. Each thread then repeats its own scale 25
    // times and must match them exactly, so any interference between concurrent predictions on the
    // shared model shows up as a mismatch.
    for (int t = 0; t < 4; ++t) expected.push_back(run(0.1 * (t + 1)));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 25; ++k) {
                // Each thread increments only its own slot of mismatches, so the counters need no
                // lock.
                if (run(0.1 * (t + 1)) != expected[static_cast<std::size_t>(t)]) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(ProgramModelTest, StatefulPredictionsAdvanceTheState) {
    BundleWriter writer;
    // The program reads acc, adds x to it, writes the sum back and outputs it, so each prediction
    // adds x to the accumulator.
    writer.input("x", {"fp16", {1, 2}});
    writer.state("acc", {"fp16", {1, 2}});
    writer.op("read_state", {{"input", "acc"}}, {{"old", {"fp16", {1, 2}}}});
    writer.op("add", {{"x", "old"}, {"y", "x"}}, {{"sum", {"fp16", {1, 2}}}});
    writer.op("write_state", {{"data", "sum"}, {"input", "acc"}}, {});
    writer.output("sum");
    const auto model = load(writer);
    ASSERT_EQ(model->modelDescription().stateDescriptionsByName.count("acc"), 1u);
    // A model that declares state refuses a prediction made without an MLState.
    EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider(
                     {{"x", makeArray({1, 2}, {1, 2}, MLMultiArrayDataType::float16)}})),
                 MLModelError);
    // After two additions of {1, 2} the sum is {2, 4}, which shows that makeState starts acc at
    // zero.
    const auto state = model->makeState();
    const auto input = MLDictionaryFeatureProvider({{"x", makeArray({1, 2}, {1, 2}, MLMultiArrayDataType::float16)}});
    model->prediction(input, *state);
    const auto second = model->prediction(input, *state);
    EXPECT_EQ(arrayValues(*output(*second, "sum")), (std::vector<double>{2, 4}));
    EXPECT_EQ(arrayValues(*state->multiArray("acc")), (std::vector<double>{2, 4}));
}

TEST_F(ProgramModelTest, LoadFailuresAreIoErrorsNamingTheBundle) {
    BundleWriter writer;
    writer.input("x", {"fp32", {4}});
    // make_list is rejected while the program is parsed, so load itself throws with the io code
    // rather than a prediction failing.
    writer.op("make_list", {{"init_length", writer.scalar("int32", 1)}}, {{"y", {"fp32", {4}}}});
    writer.output("y");
    try {
        load(writer, "List.mlmodelc");
        ADD_FAILURE() << "loaded an unsupported op";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::io);
        EXPECT_EQ(std::string(error.what()),
                  "model bundle List.mlmodelc: model.mil unsupported operation 'make_list' at line 5");
    }
    // A bundle path that was never written also fails the load. This call uses MLModel::load's
    // default configuration.
    EXPECT_THROW(MLModel::load(directory_.path() / "Nothing.mlmodelc"), MLModelError);
}
