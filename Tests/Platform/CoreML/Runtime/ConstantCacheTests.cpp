/*
 * Checks that decoded weights are cached per bundle. Models loaded from the same folder share the
 * cached entries, and the entries are released only when the last model holding them is destroyed.
 * linearBundle writes three chained linear layers whose weights are stored as fp16, fp32 and
 * dequantized int8. predict runs a fixed input and reads y. The test compares the shared cache's
 * size before and after each load and reset.
 */
#include "Platform/CoreML/Runtime/ConstantCache.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::mil::ConstantCache;
using sonoscribe::test::BundleWriter;

namespace {

// fp16 weights, fp32 weights and int8 weights with one scale per row.
BundleWriter linearBundle(double scale) {
    BundleWriter writer;
    writer.input("x", {"fp32", {2, 16}});
    std::vector<double> weights, quantized;
    for (int i = 0; i < 16 * 16; ++i) {
        // (i * 7) % 13 - 6 spans -6..6, so each weight is a multiple of scale / 8; i = 1 gives
        // scale * 0.125.
        weights.push_back(scale * ((i * 7) % 13 - 6) / 8.0);
        // Codes span -127..127: i = 0 gives -127 and i = 1 gives -122.
        quantized.push_back((i * 5) % 255 - 127);
    }
    const std::string w16 = writer.constant("w16", {"fp16", {16, 16}}, weights);
    writer.op("cast", {{"x", "x"}, {"dtype", writer.string("fp16")}}, {{"x16", {"fp16", {2, 16}}}});
    writer.op("linear", {{"x", "x16"}, {"weight", w16}}, {{"h16", {"fp16", {2, 16}}}});
    writer.op("cast", {{"x", "h16"}, {"dtype", writer.string("fp32")}}, {{"h", {"fp32", {2, 16}}}});
    const std::string w32 = writer.constant("w32", {"fp32", {16, 16}}, weights);
    writer.op("linear", {{"x", "h"}, {"weight", w32}}, {{"g", {"fp32", {2, 16}}}});
    writer.op("constexpr_affine_dequantize",
              {{"quantized_data", writer.blobValue({"int8", {16, 16}}, quantized)},
               {"zero_point", writer.scalar("int8", 0)}, {"scale", writer.scalar("fp32", scale / 64)},
               {"axis", writer.scalar("int32", 0)}},
              {{"wq", {"fp32", {16, 16}}}});
    writer.op("linear", {{"x", "g"}, {"weight", "wq"}}, {{"y", {"fp32", {2, 16}}}});
    writer.output("y");
    return writer;
}

std::vector<double> predict(const MLModel& model) {
    auto x = MLMultiArray::make({2, 16}, MLMultiArrayDataType::float32);
    // The 32 inputs cycle -2, -1, 0, 1, 2, and are the same on every call, so two models can be
    // compared element by element.
    for (std::size_t i = 0; i < 32; ++i) x->setValue(i, static_cast<double>(i % 5) - 2.0);
    const auto result = model.prediction(MLDictionaryFeatureProvider({{"x", x}}));
    const auto y = result->featureValue("y")->multiArrayValue();
    std::vector<double> values;
    for (std::size_t i = 0; i < y->count(); ++i) values.push_back(y->value(i));
    return values;
}

TEST(ConstantCache, ModelsOfOneBundleShareTheirDecodedWeightsUntilTheLastIsGone) {
    tallowin::test::TemporaryDirectory directory;
    const auto folder = linearBundle(1.0).write(directory.path() / "Shared.mlmodelc");
    const std::size_t before = ConstantCache::shared().size();
    auto first = MLModel::load(folder);
    const std::size_t shared = ConstantCache::shared().size();
    // The fp16 and fp32 weights: fp16 weights stay fp16 and the int8 ones int8 (a view of the weight file), each
    // widened inside the product.
    EXPECT_EQ(shared, before + 2);
    // Loading the same folder again must reuse both entries instead of adding new ones.
    auto second = MLModel::load(folder);
    EXPECT_EQ(ConstantCache::shared().size(), shared);
    EXPECT_EQ(predict(*first), predict(*second));

    // Other weights in another bundle are other constants, never the cached ones.
    auto other = MLModel::load(linearBundle(2.0).write(directory.path() / "Other.mlmodelc"));
    // Scale 2.0 gives different weight values, so the cache gains new entries rather than matching
    // the first bundle's.
    EXPECT_GT(ConstantCache::shared().size(), shared);
    const std::vector<double> doubled = predict(*other), single = predict(*first);
    for (std::size_t i = 0; i < single.size(); ++i) {
        // All three layers are linear without bias, and each layer's weights double, so the output
        // grows by 2 * 2 * 2 = 8. The relative tolerance absorbs fp16 rounding in the first layer.
        EXPECT_NEAR(doubled[i], 8 * single[i], 1e-2 * (1 + std::fabs(doubled[i])));
    }

    first.reset();
    other.reset();
    // Resetting other must also have dropped its own entries, or the size would still exceed
    // shared.
    EXPECT_EQ(ConstantCache::shared().size(), shared);  // the second model still holds them
    second.reset();
    // Once every model of both bundles is gone, the cache is back to its size before the test.
    EXPECT_EQ(ConstantCache::shared().size(), before);
}

}  // namespace
