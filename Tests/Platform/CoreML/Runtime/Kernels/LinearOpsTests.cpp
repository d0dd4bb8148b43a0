/*
 * Checks the runtime's conv op against a cross-correlation computed directly in double precision.
 * Each ConvCase describes one convolution. The test fills the input, weights and bias with seeded
 * random values and computes the expected output and its shape with referenceConv. It then writes
 * a one-op bundle with BundleWriter, opens it as a ModelBundle, prepares and runs "main", and
 * compares every output element within 1e-4. Seven cases cover grouped, depthwise, dilated,
 * strided, padded and pointwise forms in one and two spatial dimensions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/PreparedProgram.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe::mil;
using sonoscribe::test::BundleWriter;

namespace {

// One convolution case. The kernel's size sets the spatial rank, which referenceConv limits to 1
// or 2. strides and dilations hold one entry per spatial dim, and pad holds two.
struct ConvCase {
    const char* label;
    Shape input;  // [N, C, *D]
    std::int64_t outChannels;
    Shape kernel;
    std::int64_t groups;
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> dilations;
    std::vector<std::int64_t> pad;  // before/after per spatial dim
};

// Cross-correlation straight from its definition, in double.
std::vector<double> referenceConv(const ConvCase& c, const std::vector<double>& x, const std::vector<double>& w,
                                  const std::vector<double>& bias, Shape& outShape) {
    const std::size_t spatial = c.kernel.size();
    // Extents for a second spatial axis default to 1, and its padding to 0. A 1-D case therefore
    // runs the 2-D loops below with a trailing axis of extent 1, and o[1] stays 1.
    std::int64_t in[2] = {1, 1}, k[2] = {1, 1}, s[2] = {1, 1}, d[2] = {1, 1}, p[2] = {0, 0}, o[2] = {1, 1};
    outShape = {c.input[0], c.outChannels};
    for (std::size_t i = 0; i < spatial; ++i) {
        in[i] = c.input[2 + i];
        k[i] = c.kernel[i];
        s[i] = c.strides[i];
        d[i] = c.dilations[i];
        p[i] = c.pad[2 * i];
        // Worked example for the first case: in 23, pads 2 and 1, kernel 3, dilation 2, stride 2
        // gives (23 + 3 - 4 - 1) / 2 + 1 = 11 outputs.
        o[i] = (in[i] + c.pad[2 * i] + c.pad[2 * i + 1] - (k[i] - 1) * d[i] - 1) / s[i] + 1;
        outShape.push_back(o[i]);
    }
    // Each group owns groupIn input channels and groupOut output channels. In the first case, 4
    // channels, 6 outputs and 2 groups give groupIn 2 and groupOut 3.
    const std::int64_t channels = c.input[1], groupIn = channels / c.groups, groupOut = c.outChannels / c.groups;
    std::vector<double> out;
    for (std::int64_t n = 0; n < c.input[0]; ++n) {
        for (std::int64_t oc = 0; oc < c.outChannels; ++oc) {
            for (std::int64_t y = 0; y < o[0]; ++y) {
                for (std::int64_t xo = 0; xo < o[1]; ++xo) {
                    double sum = bias[static_cast<std::size_t>(oc)];
                    for (std::int64_t ic = 0; ic < groupIn; ++ic) {
                        // Picks the group of output channel oc, then the ic-th input channel
                        // inside it. In the first case, oc 4 belongs to group 1, so it reads
                        // channels 2 and 3.
                        const std::int64_t channel = oc / groupOut * groupIn + ic;
                        for (std::int64_t ky = 0; ky < k[0]; ++ky) {
                            for (std::int64_t kx = 0; kx < k[1]; ++kx) {
                                // Moves back by the leading pad so that output 0 starts pad
                                // positions before the first input.
                                const std::int64_t iy = y * s[0] - p[0] + ky * d[0];
                                const std::int64_t ix = xo * s[1] - p[1] + kx * d[1];
                                // Taps that land in the padding add nothing, which matches zero
                                // padding.
                                if (iy < 0 || iy >= in[0] || ix < 0 || ix >= in[1]) continue;
                                sum +=
                                    x[static_cast<std::size_t>(((n * channels + channel) * in[0] + iy) * in[1] + ix)] *
                                    w[static_cast<std::size_t>(((oc * groupIn + ic) * k[0] + ky) * k[1] + kx)];
                            }
                        }
                    }
                    // Outputs are appended in N, output channel, then spatial row-major order, the
                    // same order as outShape.
                    out.push_back(sum);
                }
            }
        }
    }
    return out;
}

// Grouped, dilated, strided and depthwise convolutions (im2col with products, and the direct depthwise
// loop) against the definition.
TEST(LinearOps, ConvolutionsMatchTheirDefinition) {
    const std::vector<ConvCase> cases = {
        {"1-D groups 2, dilation 2, stride 2", {2, 4, 23}, 6, {3}, 2, {2}, {2}, {2, 1}},
        {"1-D depthwise kernel 9", {1, 16, 40}, 16, {9}, 16, {1}, {1}, {4, 4}},
        {"1-D depthwise multiplier 2, dilation 3", {2, 3, 17}, 6, {5}, 3, {1}, {3}, {6, 6}},
        {"1-D depthwise stride 3", {1, 5, 31}, 5, {4}, 5, {3}, {1}, {0, 2}},
        {"1-D pointwise", {1, 8, 12}, 5, {1}, 1, {1}, {1}, {0, 0}},
        {"2-D groups 3, dilations 2x1, strides 1x2", {1, 6, 9, 11}, 9, {3, 2}, 3, {1, 2}, {2, 1}, {1, 1, 0, 1}},
        {"2-D depthwise 3x3 stride 2", {1, 4, 10, 9}, 4, {3, 3}, 4, {2, 2}, {1, 1}, {1, 1, 1, 1}},
    };
    // A fixed seed keeps the random data, and so any failure, reproducible.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto count = [](const Shape& shape) {
            std::int64_t n = 1;
            for (std::int64_t d : shape) n *= d;
            return static_cast<std::size_t>(n);
        };
        // The weight layout is [outChannels, channels per group, *kernel], the same layout the
        // reference indexes w with.
        Shape weightShape = {c.outChannels, c.input[1] / c.groups};
        weightShape.insert(weightShape.end(), c.kernel.begin(), c.kernel.end());
        std::vector<double> x(count(c.input)), w(count(weightShape)), bias(static_cast<std::size_t>(c.outChannels));
        for (auto* values : {&x, &w, &bias}) {
            for (double& v : *values) v = uniform(random);
        }
        Shape outShape;
        const std::vector<double> expected = referenceConv(c, x, w, bias, outShape);

        BundleWriter writer;
        writer.input("x", {"fp32", c.input});
        const std::string weight = writer.constant("w", {"fp32", weightShape}, w);
        const std::string b = writer.constant("b", {"fp32", {c.outChannels}}, bias);
        // pad_type "custom" makes the op use the explicit pad list. The result is declared with
        // the shape that the reference derived.
        writer.op("conv",
                  {{"x", "x"},
                   {"weight", weight},
                   {"bias", b},
                   {"strides", writer.ints(c.strides)},
                   {"dilations", writer.ints(c.dilations)},
                   {"pad_type", writer.string("custom")},
                   {"pad", writer.ints(c.pad)},
                   {"groups", writer.scalar("int32", static_cast<double>(c.groups))}},
                  {{"y", {"fp32", outShape}}});
        writer.output("y");
        tallowin::test::TemporaryDirectory directory;
        const ModelBundle bundle = ModelBundle::open(writer.write(directory.path() / "Conv.mlmodelc"));
        Tensor input = Tensor::allocate(DataType::Float32, c.input);
        // The input is narrowed to float here, while the reference kept double. The 1e-4 tolerance
        // below absorbs that rounding.
        for (std::size_t i = 0; i < x.size(); ++i) input.mutableData<float>()[i] = static_cast<float>(x[i]);
        const std::vector<Tensor> outputs = PreparedProgram::prepare(bundle, "main")->run({input}, nullptr);
        // ASSERT stops the case on a shape mismatch before actual is indexed with the expected
        // element count.
        ASSERT_EQ(outputs.at(0).shape(), outShape);
        const std::vector<float> actual = outputs[0].toFloats();
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-4) << i;
    }
}

}  // namespace
