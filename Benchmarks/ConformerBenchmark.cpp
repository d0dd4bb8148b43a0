// Runs one synthetic conformer block of Parakeet's size through the model runtime and prints its speed
// next to what OpenBLAS sgemm alone reaches on the block's matrix products on this machine.
//
//     tallowin-conformer-benchmark [--iterations N] [--fp16]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"
#include "Support/BundleWriter.hpp"

namespace {

namespace fs = std::filesystem;
using sonoscribe::test::BundleWriter;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFrames = 188;
constexpr std::int64_t kModel = 1024;
constexpr std::int64_t kHeads = 8;
constexpr std::int64_t kHeadSize = kModel / kHeads;
constexpr std::int64_t kHidden = 4096;
constexpr std::int64_t kKernel = 9;

// One matrix product of the block: [m, k] x [k, n], `count` times.
struct Product {
    std::int64_t m, n, k, count;
    double flops() const { return 2.0 * static_cast<double>(m * n * k * count); }
};

// The block's products, which are all the floating-point work that counts here: feed-forward halves,
// attention projections, attention scores and context, and the convolution module's pointwise and
// depthwise convolutions (the depthwise one as kFrames x 1 x kKernel per channel).
std::vector<Product> blockProducts() {
    return {
        {kFrames, kHidden, kModel, 2},         {kFrames, kModel, kHidden, 2},  // feed-forward, twice
        {kFrames, kModel, kModel, 4},                                          // q, k, v, out projections
        {kFrames, kFrames, kHeadSize, kHeads},                                 // scores
        {kFrames, kHeadSize, kFrames, kHeads},                                 // context
        {2 * kModel, kFrames, kModel, 1},      {kModel, kFrames, kModel, 1},   // pointwise convolutions
        {kModel, kFrames, kKernel, 1},                                         // depthwise convolution
    };
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("tallowin-benchmark-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class BlockWriter {
public:
    explicit BlockWriter(const std::string& dtype) : dtype_(dtype), random_(42) {}

    fs::path write(const fs::path& folder) {
        writer_.input("x", {dtype_, {1, kFrames, kModel}});
        std::string x = "x";
        x = feedForward(x, "ff1");
        x = attention(x);
        x = convolution(x);
        x = feedForward(x, "ff2");
        const std::string out = layerNorm(x, "out_norm", {1, kFrames, kModel});
        writer_.output(out);
        return writer_.write(folder / "ConformerBlock.mlmodelc");
    }

private:
    using Dims = std::vector<std::int64_t>;

    std::string weights(const std::string& name, const Dims& dims, double scale) {
        std::int64_t count = 1;
        for (std::int64_t d : dims) count *= d;
        std::uniform_real_distribution<double> uniform(-scale, scale);
        std::vector<double> values(static_cast<std::size_t>(count));
        for (double& v : values) v = uniform(random_);
        return writer_.blobConstant(name, {dtype_, dims}, values);
    }

    std::string filled(const std::string& name, std::int64_t count, double value) {
        return writer_.blobConstant(name, {dtype_, {count}},
                                    std::vector<double>(static_cast<std::size_t>(count), value));
    }

    std::string op(const std::string& type, const BundleWriter::Arguments& arguments, const std::string& name,
                   const Dims& dims) {
        writer_.op(type, arguments, {{name, {dtype_, dims}}});
        return name;
    }

    std::string scalar(double value) const { return writer_.scalar(dtype_, value); }

    std::string layerNorm(const std::string& x, const std::string& name, const Dims& dims) {
        return op("layer_norm",
                  {{"x", x},
                   {"axes", writer_.ints({-1})},
                   {"gamma", filled(name + "_gamma", kModel, 1.0)},
                   {"beta", filled(name + "_beta", kModel, 0.0)},
                   {"epsilon", scalar(1e-5)}},
                  name, dims);
    }

    std::string linear(const std::string& x, const std::string& name, std::int64_t in, std::int64_t out) {
        return op("linear",
                  {{"x", x},
                   {"weight", weights(name + "_weight", {out, in}, 1.0 / std::sqrt(in))},
                   {"bias", weights(name + "_bias", {out}, 0.1)}},
                  name, {1, kFrames, out});
    }

    std::string feedForward(const std::string& x, const std::string& name) {
        const Dims model{1, kFrames, kModel};
        const std::string norm = layerNorm(x, name + "_norm", model);
        const std::string up = linear(norm, name + "_up", kModel, kHidden);
        const std::string act = op("silu", {{"x", up}}, name + "_silu", {1, kFrames, kHidden});
        const std::string down = linear(act, name + "_down", kHidden, kModel);
        const std::string half = op("mul", {{"x", down}, {"y", scalar(0.5)}}, name + "_half", model);
        return op("add", {{"x", x}, {"y", half}}, name + "_residual", model);
    }

    std::string heads(const std::string& x, const std::string& name) {
        const std::string split = op("reshape", {{"x", x}, {"shape", writer_.ints({1, kFrames, kHeads, kHeadSize})}},
                                     name + "_split", {1, kFrames, kHeads, kHeadSize});
        return op("transpose", {{"x", split}, {"perm", writer_.ints({0, 2, 1, 3})}}, name + "_heads",
                  {1, kHeads, kFrames, kHeadSize});
    }

    std::string attention(const std::string& x) {
        const Dims model{1, kFrames, kModel};
        const std::string norm = layerNorm(x, "att_norm", model);
        const std::string q = heads(linear(norm, "att_q", kModel, kModel), "att_q");
        const std::string k = heads(linear(norm, "att_k", kModel, kModel), "att_k");
        const std::string v = heads(linear(norm, "att_v", kModel, kModel), "att_v");
        const std::string scores =
            op("matmul",
               {{"x", q}, {"y", k}, {"transpose_x", writer_.boolean(false)}, {"transpose_y", writer_.boolean(true)}},
               "att_scores", {1, kHeads, kFrames, kFrames});
        const std::string scaled = op("mul", {{"x", scores}, {"y", scalar(1.0 / std::sqrt(kHeadSize))}}, "att_scaled",
                                      {1, kHeads, kFrames, kFrames});
        const std::string weights = op("softmax", {{"x", scaled}, {"axis", writer_.scalar("int32", -1)}}, "att_weights",
                                       {1, kHeads, kFrames, kFrames});
        const std::string context = op("matmul",
                                       {{"x", weights},
                                        {"y", v},
                                        {"transpose_x", writer_.boolean(false)},
                                        {"transpose_y", writer_.boolean(false)}},
                                       "att_context", {1, kHeads, kFrames, kHeadSize});
        const std::string frames = op("transpose", {{"x", context}, {"perm", writer_.ints({0, 2, 1, 3})}}, "att_frames",
                                      {1, kFrames, kHeads, kHeadSize});
        const std::string merged =
            op("reshape", {{"x", frames}, {"shape", writer_.ints({1, kFrames, kModel})}}, "att_merged", model);
        const std::string out = linear(merged, "att_out", kModel, kModel);
        return op("add", {{"x", x}, {"y", out}}, "att_residual", model);
    }

    std::string conv(const std::string& x, const std::string& name, std::int64_t in, std::int64_t out,
                     std::int64_t kernel, std::int64_t groups) {
        const std::int64_t pad = (kernel - 1) / 2;
        return op(
            "conv",
            {{"x", x},
             {"weight", weights(name + "_weight", {out, in / groups, kernel}, 1.0 / std::sqrt(in / groups * kernel))},
             {"bias", weights(name + "_bias", {out}, 0.1)},
             {"strides", writer_.ints({1})},
             {"pad_type", writer_.string("custom")},
             {"pad", writer_.ints({pad, pad})},
             {"dilations", writer_.ints({1})},
             {"groups", writer_.scalar("int32", static_cast<double>(groups))}},
            name, {1, out, kFrames});
    }

    std::string convolution(const std::string& x) {
        const Dims model{1, kFrames, kModel};
        const Dims channels{1, kModel, kFrames};
        const std::string norm = layerNorm(x, "conv_norm", model);
        const std::string input =
            op("transpose", {{"x", norm}, {"perm", writer_.ints({0, 2, 1})}}, "conv_input", channels);
        const std::string expanded = conv(input, "conv_pointwise1", kModel, 2 * kModel, 1, 1);
        writer_.op("split",
                   {{"x", expanded}, {"num_splits", writer_.scalar("int32", 2)}, {"axis", writer_.scalar("int32", 1)}},
                   {{"conv_glu_a", {dtype_, channels}}, {"conv_glu_b", {dtype_, channels}}});
        const std::string gate = op("sigmoid", {{"x", "conv_glu_b"}}, "conv_gate", channels);
        const std::string glu = op("mul", {{"x", "conv_glu_a"}, {"y", gate}}, "conv_glu", channels);
        const std::string depthwise = conv(glu, "conv_depthwise", kModel, kModel, kKernel, kModel);
        const std::string normed = op("batch_norm",
                                      {{"x", depthwise},
                                       {"mean", weights("conv_bn_mean", {kModel}, 0.1)},
                                       {"variance", filled("conv_bn_variance", kModel, 1.0)},
                                       {"gamma", filled("conv_bn_gamma", kModel, 1.0)},
                                       {"beta", filled("conv_bn_beta", kModel, 0.0)},
                                       {"epsilon", scalar(1e-5)}},
                                      "conv_bn", channels);
        const std::string swish = op("silu", {{"x", normed}}, "conv_swish", channels);
        const std::string projected = conv(swish, "conv_pointwise2", kModel, kModel, 1, 1);
        const std::string back =
            op("transpose", {{"x", projected}, {"perm", writer_.ints({0, 2, 1})}}, "conv_output", model);
        return op("add", {{"x", x}, {"y", back}}, "conv_residual", model);
    }

    std::string dtype_;
    std::mt19937 random_;
    BundleWriter writer_;
};

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Best of `iterations` timed calls after one warm-up call.
template <typename Body>
double bestSeconds(int iterations, Body&& body) {
    body();
    double best = 1e30;
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        body();
        best = std::min(best, seconds(Clock::now() - start));
    }
    return best;
}

// OpenBLAS alone on the block's products, one sgemm call per product, with `threads` threads of its own.
double sgemmSeconds(const std::vector<Product>& products, int iterations, int threads) {
    std::vector<std::vector<float>> buffers;
    for (const Product& p : products) {
        buffers.emplace_back(static_cast<std::size_t>(p.m * p.k), 0.01f);
        buffers.emplace_back(static_cast<std::size_t>(p.k * p.n), 0.02f);
        buffers.emplace_back(static_cast<std::size_t>(p.m * p.n), 0.0f);
    }
    openblas_set_num_threads(threads);
    const double best = bestSeconds(iterations, [&] {
        for (std::size_t i = 0; i < products.size(); ++i) {
            const Product& p = products[i];
            for (std::int64_t c = 0; c < p.count; ++c) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(p.m),
                            static_cast<blasint>(p.n), static_cast<blasint>(p.k), 1.0f, buffers[3 * i].data(),
                            static_cast<blasint>(p.k), buffers[3 * i + 1].data(), static_cast<blasint>(p.n), 0.0f,
                            buffers[3 * i + 2].data(), static_cast<blasint>(p.n));
            }
        }
    });
    openblas_set_num_threads(1);  // as the runtime keeps it: it splits its products itself
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = 20;
    bool half = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--iterations" && i + 1 < argc) {
            iterations = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--fp16") {
            half = true;
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--fp16]\n", argv[0]);
            return 2;
        }
    }
    const auto threads = static_cast<int>(sonoscribe::mil::ThreadPool::shared().concurrency());
    const std::vector<Product> products = blockProducts();
    double flops = 0.0;
    for (const Product& p : products) flops += p.flops();

    try {
        TemporaryFolder folder;
        const std::string dtype = half ? "fp16" : "fp32";
        const auto writeStart = Clock::now();
        const fs::path bundle = BlockWriter(dtype).write(folder.path());
        const double writeTime = seconds(Clock::now() - writeStart);
        const auto loadStart = Clock::now();
        const std::shared_ptr<sonoscribe::MLModel> model = sonoscribe::MLModel::load(bundle);
        const double loadTime = seconds(Clock::now() - loadStart);

        const auto type = half ? sonoscribe::MLMultiArrayDataType::float16 : sonoscribe::MLMultiArrayDataType::float32;
        const auto input = sonoscribe::MLMultiArray::make({1, kFrames, kModel}, type);
        std::mt19937 random(1);
        std::normal_distribution<double> normal;
        for (std::int64_t i = 0; i < kFrames * kModel; ++i)
            input->setValue(static_cast<std::size_t>(i), normal(random));
        const sonoscribe::MLDictionaryFeatureProvider features(
            std::map<std::string, std::shared_ptr<sonoscribe::MLMultiArray>>{{"x", input}});

        const double blockTime = bestSeconds(iterations, [&] { model->prediction(features); });
        // OpenBLAS on all threads, and on one (the better under a loaded machine, where its spinning threads
        // lose); the better of the two is the reference.
        const double sgemmAll = sgemmSeconds(products, iterations, threads);
        const double sgemmOne = sgemmSeconds(products, iterations, 1);
        const double blockRate = flops / blockTime * 1e-9;
        const double bestRate = flops / std::min(sgemmAll, sgemmOne) * 1e-9;

        std::printf("conformer block: %lld frames, %lld channels, %lld heads, feed-forward %lld, kernel %lld, %s\n",
                    static_cast<long long>(kFrames), static_cast<long long>(kModel), static_cast<long long>(kHeads),
                    static_cast<long long>(kHidden), static_cast<long long>(kKernel), dtype.c_str());
        std::printf("threads: %d, iterations: %d (best time), bundle written in %.2f s, loaded in %.3f s\n", threads,
                    iterations, writeTime, loadTime);
        std::printf("work: %.3f GFLOP per block (matrix products and convolutions)\n", flops * 1e-9);
        std::printf("runtime: %8.3f ms per block  %7.1f GFLOP/s\n", blockTime * 1e3, blockRate);
        for (const auto& [time, count] : {std::pair{sgemmAll, threads}, std::pair{sgemmOne, 1}}) {
            std::printf("sgemm:   %8.3f ms            %7.1f GFLOP/s (OpenBLAS alone, the same products, %d thread%s)\n",
                        time * 1e3, flops / time * 1e-9, count, count == 1 ? "" : "s");
        }
        std::printf("fraction of sgemm: %.2f (runtime GFLOP/s over the better sgemm figure)\n", blockRate / bestRate);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
