#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Support/BundleWriter.hpp"

namespace tallowin::benchmark {

// One matrix product of a model: [m, k] x [k, n], `count` times.
struct Product {
    std::int64_t m = 0, n = 0, k = 0, count = 1;
    double flops() const { return 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) *
                                  static_cast<double>(count); }
};

// How a model's weights are stored: as its compute type (float32 or float16), or as 8-bit integers with one
// scale per output channel, which the runtime keeps as stored for linear layers, convolutions and recurrent
// layers (widening them inside the products) and for an embedding gather (widening the rows it picks), and
// dequantizes when it loads the model for any other use.
enum class WeightFormat { float32, float16, int8 };

const char* weightFormatName(WeightFormat format);

// Writes synthetic models of real size: random weights scaled so that activations stay finite, the ops a
// converter writes for conformer layers, convolutions and projections, and a record of every matrix product
// (what OpenBLAS alone would have to compute for the same work).
class ModelWriter {
public:
    using Dims = std::vector<std::int64_t>;

    ModelWriter(WeightFormat format, unsigned seed);

    sonoscribe::test::BundleWriter& bundle() { return writer_; }
    // "fp16" for float16 weights, else "fp32".
    const std::string& dtype() const { return dtype_; }
    const std::vector<Product>& products() const { return products_; }
    // Records a product of an op written through bundle().
    void product(const Product& product) { products_.push_back(product); }
    // Bytes of the weights as stored in the bundle.
    std::int64_t weightBytes() const { return weightBytes_; }

    // A constant of uniform random values in [-scale, scale] in the writer's weight format.
    std::string weights(const std::string& name, const Dims& dims, double scale);
    // A constant of random values in [low, high], never quantized (biases, tables).
    std::string uniform(const std::string& name, const Dims& dims, double low, double high);
    std::string values(const std::string& name, const Dims& dims, const std::vector<double>& values);
    std::string filled(const std::string& name, std::int64_t count, double value);
    std::string scalar(double value) const { return writer_.scalar(dtype_, value); }
    // One op with one result of the compute type.
    std::string op(const std::string& type, const sonoscribe::test::BundleWriter::Arguments& arguments,
                   const std::string& name, const Dims& dims);
    // Converts a float32 input to the compute type, or the compute type to a float32 output.
    std::string toCompute(const std::string& x, const std::string& name, const Dims& dims);
    std::string toFloat32(const std::string& x, const std::string& name, const Dims& dims);

    // Over the last axis of `dims`.
    std::string layerNorm(const std::string& x, const std::string& name, const Dims& dims);
    // x [..., in] -> [..., out]; `rows` is the product of the leading dims.
    std::string linear(const std::string& x, const std::string& name, const Dims& inputDims, std::int64_t out,
                       bool bias = true);
    // A 1-d or 2-d convolution with symmetric padding; x [1, in, *spatial].
    struct Conv {
        std::int64_t in = 0, out = 0, groups = 1;
        Dims kernel, stride, pad;
    };
    std::string conv(const std::string& x, const std::string& name, const Dims& inputDims, const Conv& conv);
    // The caches of one layer of a cache-aware streaming encoder: the attention sees `cachedFrames` earlier frames
    // of its normalised input ahead of the current ones, and the depthwise convolution the last `kernel - 1`
    // frames of its input; the updated caches become the ops named attentionOut [1, cachedFrames, width] and
    // convOut [1, width, kernel - 1].
    struct LayerCache {
        std::string attention, conv;
        std::int64_t cachedFrames = 0;
        std::string attentionOut, convOut;
    };
    // One conformer layer on x [1, frames, width]: half feed-forward, multi-head self-attention, convolution
    // module, half feed-forward and the closing layer norm; with `cache`, a cache-aware streaming layer.
    std::string conformerLayer(const std::string& x, const std::string& name, std::int64_t frames,
                               std::int64_t width, std::int64_t heads, std::int64_t hidden, std::int64_t kernel,
                               const LayerCache* cache = nullptr);

    std::filesystem::path write(const std::filesystem::path& bundle) const { return writer_.write(bundle); }

private:
    std::vector<double> random(std::int64_t count, double low, double high);
    std::string feedForward(const std::string& x, const std::string& name, const Dims& dims, std::int64_t hidden);
    std::string heads(const std::string& x, const std::string& name, std::int64_t frames, std::int64_t heads,
                      std::int64_t size);
    std::string attention(const std::string& x, const std::string& name, std::int64_t frames, std::int64_t width,
                          std::int64_t heads, const LayerCache* cache);
    std::string convolutionModule(const std::string& x, const std::string& name, std::int64_t frames,
                                  std::int64_t width, std::int64_t kernel, const LayerCache* cache);

    WeightFormat format_;
    std::string dtype_;
    std::mt19937 random_;
    sonoscribe::test::BundleWriter writer_;
    std::vector<Product> products_;
    std::int64_t weightBytes_ = 0;
};

}  // namespace tallowin::benchmark
