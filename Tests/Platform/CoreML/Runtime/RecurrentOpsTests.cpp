/*
 * Checks that malformed gru and rnn layers fail at load, and that an input of the wrong width
 * fails at prediction. layerModel builds one recurrent op over a [4, 1, width] sequence, with an
 * initial hidden state and constant weights whose shapes each case picks. loadError loads the
 * result into a fresh temporary directory and returns either the error text or "loaded".
 */
#include <gtest/gtest.h>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

// What lstm, gru and rnn refuse; their results are checked against NumPy in the op reference cases.

using namespace sonoscribe;
using sonoscribe::test::BundleWriter;
using sonoscribe::test::makeArray;

namespace {

constexpr std::int64_t kHidden = 2;
constexpr std::int64_t kInput = 3;

// One case: the op name, the shapes of its input and recurrent weights, and extra string arguments
// such as direction or activation.
struct Layer {
    std::string op;
    std::vector<std::int64_t> inputWeightShape;
    std::vector<std::int64_t> recurrentWeightShape;
    std::vector<std::pair<std::string, std::string>> strings;  // further arguments: string parameters
};

BundleWriter layerModel(const Layer& layer, std::int64_t inputWidth = kInput) {
    BundleWriter writer;
    writer.input("x", {"fp32", {4, 1, inputWidth}});
    writer.input("h0", {"fp32", {1, kHidden}});
    // Only the first two dimensions are used, so this suits 2-d weight shapes only. The values
    // cycle through -0.3 to 0.3 in steps of 0.1 following i % 7.
    const auto filled = [](const std::vector<std::int64_t>& shape) {
        std::vector<double> values(static_cast<std::size_t>(shape[0] * shape[1]));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.1 * static_cast<double>(i % 7) - 0.3;
        return values;
    };
    const std::string wi = writer.constant("wi", {"fp32", layer.inputWeightShape}, filled(layer.inputWeightShape));
    const std::string wh =
        writer.constant("wh", {"fp32", layer.recurrentWeightShape}, filled(layer.recurrentWeightShape));
    BundleWriter::Arguments arguments{{"x", "x"}, {"initial_h", "h0"}, {"weight_ih", wi}, {"weight_hh", wh},
                                      {"output_sequence", writer.boolean(true)}};
    for (const auto& [name, value] : layer.strings) arguments.emplace_back(name, writer.string(value));
    // Both sequence and last are declared on the op, but only sequence becomes a program output.
    writer.op(layer.op, arguments, {{"sequence", {"fp32", {4, 1, kHidden}}}, {"last", {"fp32", {1, kHidden}}}});
    writer.output("sequence");
    return writer;
}

std::string loadError(const BundleWriter& writer) {
    tallowin::test::TemporaryDirectory directory;
    try {
        MLModel::load(writer.write(directory.path() / "Layer.mlmodelc"));
    } catch (const MLModelError& error) {
        return error.what();
    }
    return "loaded";
}

}  // namespace

TEST(RecurrentOps, MalformedLayersFailTheLoad) {
    const std::string prefix = "model bundle Layer.mlmodelc: model.mil operation ";
    // gru takes 3 * hidden weight rows. The later cases break one thing each: a recurrent weight
    // one column too wide, an input weight with 4 * hidden rows, and an unknown activation name.
    EXPECT_EQ(loadError(layerModel({"gru", {3 * kHidden, kInput}, {3 * kHidden, kHidden},
                                    {{"direction", "bidirectional"}}})),
              prefix + "'gru' at line 7: unsupported direction \"bidirectional\"");
    EXPECT_EQ(loadError(layerModel({"rnn", {kHidden, kInput}, {kHidden, kHidden + 1}, {}})),
              prefix + "'rnn' at line 7: weights do not fit a hidden size of 2");
    EXPECT_EQ(loadError(layerModel({"gru", {4 * kHidden, kInput}, {3 * kHidden, kHidden}, {}})),
              prefix + "'gru' at line 7: weights do not fit a hidden size of 2");
    EXPECT_EQ(loadError(layerModel({"rnn", {kHidden, kInput}, {kHidden, kHidden},
                                    {{"activation", "swish"}}})),
              prefix + "'rnn' at line 7: unknown activation \"swish\"");
}

TEST(RecurrentOps, InputsOfAnotherWidthFailThePrediction) {
    // The program takes any width; the weights take three.
    BundleWriter writer = layerModel({"rnn", {kHidden, kInput}, {kHidden, kHidden}, {}}, -1);
    tallowin::test::TemporaryDirectory directory;
    const auto model = MLModel::load(writer.write(directory.path() / "Layer.mlmodelc"));
    const auto predict = [&](std::int64_t width) {
        return model->prediction(MLDictionaryFeatureProvider(
            {{"x", makeArray({4, 1, width}, {})}, {"h0", makeArray({1, kHidden}, {})}}));
    };
    // A width of 3 matches the columns of weight_ih, so this prediction succeeds. Width 4 fails
    // inside the op.
    EXPECT_NO_THROW(predict(kInput));
    try {
        predict(kInput + 1);
        ADD_FAILURE() << "predicted";
    } catch (const MLModelError& error) {
        EXPECT_EQ(std::string(error.what()), "model Layer.mlmodelc: prediction failed: operation 'rnn' at line 7: "
                                             "rnn input must be [seq, batch, 3], got [4, 1, 4]");
    }
}
