/*
 * Builds a synthetic model through a BundleWriter while counting the bytes its weights take as
 * stored and recording every matrix product and convolution as a Product. Weight constants go
 * through weights(), which quantizes them in int8 format, or through values(), which always uses
 * the compute type; op() writes one op whose single result gets the given name. The builders for
 * the larger parts take and return tensor names: conformerLayer chains feedForward, attention,
 * convolutionModule, a second feedForward and a layer norm, and each step ends in a residual add.
 * Every random draw uses the one random_ engine, so the same seed and the same order of calls give
 * the same weights. products_ and weightBytes_ only grow.
 */
#include "ModelWriter.hpp"

#include <cmath>

namespace tallowin::benchmark {

namespace {

// Multiplies the dims together, so empty dims give 1 and {1, 188, 1024} gives 192512.
std::int64_t countOf(const ModelWriter::Dims& dims) {
    std::int64_t count = 1;
    for (std::int64_t d : dims) count *= d;
    return count;
}

}  // namespace

const char* weightFormatName(WeightFormat format) {
    switch (format) {
    case WeightFormat::float32: return "float32";
    case WeightFormat::float16: return "float16";
    case WeightFormat::int8: return "int8";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// int8 keeps "fp32" as the compute type, so only float16 makes the ops and inputs fp16.
ModelWriter::ModelWriter(WeightFormat format, unsigned seed)
    : format_(format), dtype_(format == WeightFormat::float16 ? "fp16" : "fp32"), random_(seed) {}

// Every call draws from the shared random_, so inserting a call anywhere changes the values of all
// later constants.
std::vector<double> ModelWriter::random(std::int64_t count, double low, double high) {
    std::uniform_real_distribution<double> uniform(low, high);
    std::vector<double> values(static_cast<std::size_t>(count));
    for (double& v : values) v = uniform(random_);
    return values;
}

// In float formats each element costs 2 or 4 bytes. In int8, 1 byte per code plus a 4-byte float32
// scale per output channel, so a {4096, 1024} weight costs 4194304 + 16384 bytes.
std::string ModelWriter::weights(const std::string& name, const Dims& dims, double scale) {
    const std::int64_t count = countOf(dims);
    if (format_ != WeightFormat::int8) {
        weightBytes_ += count * (format_ == WeightFormat::float16 ? 2 : 4);
        return writer_.blobConstant(name, {dtype_, dims}, random(count, -scale, scale));
    }
    // Symmetric 8-bit codes with one scale per output channel (the first dim), as weight quantizers write them.
    std::uniform_int_distribution<int> code(-127, 127);
    std::vector<double> codes(static_cast<std::size_t>(count));
    for (double& c : codes) c = code(random_);
    // One scale per row of the first dim, broadcast over the rest: {out, in} gives {out, 1}, and a
    // conv weight {out, in/groups, k} gives {out, 1, 1}. Each scale is scale / 127, so the code
    // 127 decodes to `scale`.
    Dims scaleDims(dims.size(), 1);
    scaleDims[0] = dims[0];
    const std::vector<double> scales(static_cast<std::size_t>(dims[0]), scale / 127.0);
    weightBytes_ += count + dims[0] * 4;
    writer_.op("constexpr_blockwise_shift_scale",
               {{"data", writer_.blobValue({"int8", dims}, codes)},
                {"scale", writer_.blobValue({"fp32", scaleDims}, scales)}},
               {{name, {dtype_, dims}}});
    return name;
}

std::string ModelWriter::uniform(const std::string& name, const Dims& dims, double low, double high) {
    return values(name, dims, random(countOf(dims), low, high));
}

// Always stored in the compute type, even in int8 format, so biases and norm parameters add 2 or 4
// bytes per element to weightBytes_.
std::string ModelWriter::values(const std::string& name, const Dims& dims, const std::vector<double>& values) {
    weightBytes_ += countOf(dims) * (dtype_ == "fp16" ? 2 : 4);
    return writer_.blobConstant(name, {dtype_, dims}, values);
}

// A 1-d constant of `count` copies of `value`.
std::string ModelWriter::filled(const std::string& name, std::int64_t count, double value) {
    return values(name, {count}, std::vector<double>(static_cast<std::size_t>(count), value));
}

std::string ModelWriter::op(const std::string& type, const sonoscribe::test::BundleWriter::Arguments& arguments,
                            const std::string& name, const Dims& dims) {
    writer_.op(type, arguments, {{name, {dtype_, dims}}});
    return name;
}

// With fp32 compute no op is written and x comes back unchanged, so `name` never appears in the
// bundle.
std::string ModelWriter::toCompute(const std::string& x, const std::string& name, const Dims& dims) {
    if (dtype_ == "fp32") return x;
    return op("cast", {{"x", x}, {"dtype", writer_.string(dtype_)}}, name, dims);
}

// Always writes an op (identity when already fp32), so a tensor called `name` exists in either
// case and can serve as a model output.
std::string ModelWriter::toFloat32(const std::string& x, const std::string& name, const Dims& dims) {
    if (dtype_ == "fp32") {
        writer_.op("identity", {{"x", x}}, {{name, {"fp32", dims}}});
    } else {
        writer_.op("cast", {{"x", x}, {"dtype", writer_.string("fp32")}}, {{name, {"fp32", dims}}});
    }
    return name;
}

// Gamma of ones and beta of zeros make this a plain normalisation over the last axis.
std::string ModelWriter::layerNorm(const std::string& x, const std::string& name, const Dims& dims) {
    const std::int64_t width = dims.back();
    return op("layer_norm",
              {{"x", x},
               {"axes", writer_.ints({-1})},
               {"gamma", filled(name + "_gamma", width, 1.0)},
               {"beta", filled(name + "_beta", width, 0.0)},
               {"epsilon", scalar(1e-5)}},
              name, dims);
}

// Records rows x out x in, where rows is every leading dim folded together. For {1, 188, 1024} to
// 4096 that gives m = 188, n = 4096, k = 1024, about 1.58 GFLOP. The weight is stored [out, in]
// and scaled by 1/sqrt(in), 1/32 for in = 1024, so outputs stay near the size of the inputs.
std::string ModelWriter::linear(const std::string& x, const std::string& name, const Dims& inputDims,
                                std::int64_t out, bool bias) {
    const std::int64_t in = inputDims.back();
    Dims outDims = inputDims;
    outDims.back() = out;
    products_.push_back({countOf(inputDims) / in, out, in, 1});
    sonoscribe::test::BundleWriter::Arguments arguments{
        {"x", x}, {"weight", weights(name + "_weight", {out, in}, 1.0 / std::sqrt(static_cast<double>(in)))}};
    if (bias) arguments.emplace_back("bias", uniform(name + "_bias", {out}, -0.1, 0.1));
    return op("linear", arguments, name, outDims);
}

// Output size per spatial axis is (input + 2*pad - kernel) / stride + 1. For 188 frames with
// kernel 9, pad 4 and stride 1 that is 188. The weight is [out, in/groups, *kernel], and each pad
// value appears twice, once for the start and once for the end.
std::string ModelWriter::conv(const std::string& x, const std::string& name, const Dims& inputDims, const Conv& c) {
    Dims outDims{1, c.out};
    Dims weightDims{c.out, c.in / c.groups};
    Dims pad;
    std::int64_t plane = 1;
    std::int64_t taps = 1;
    for (std::size_t i = 0; i < c.kernel.size(); ++i) {
        const std::int64_t size = (inputDims[2 + i] + 2 * c.pad[i] - c.kernel[i]) / c.stride[i] + 1;
        outDims.push_back(size);
        weightDims.push_back(c.kernel[i]);
        pad.push_back(c.pad[i]);
        pad.push_back(c.pad[i]);
        plane *= size;
        taps *= c.kernel[i];
    }
    // A depthwise convolution is `out` products of depth `taps`; others one product over every input channel.
    products_.push_back(c.groups == c.in ? Product{c.out, plane, taps, 1} : Product{c.out, plane, c.in * taps, 1});
    // For the depthwise kernel of 9, fanIn is 1 * 9, so weights fall in [-1/3, 1/3].
    const double fanIn = static_cast<double>(c.in / c.groups * taps);
    return op("conv",
              {{"x", x},
               {"weight", weights(name + "_weight", weightDims, 1.0 / std::sqrt(fanIn))},
               {"bias", uniform(name + "_bias", {c.out}, -0.1, 0.1)},
               {"strides", writer_.ints(c.stride)},
               {"pad_type", writer_.string("custom")},
               {"pad", writer_.ints(pad)},
               {"dilations", writer_.ints(Dims(c.kernel.size(), 1))},
               {"groups", writer_.scalar("int32", static_cast<double>(c.groups))}},
              name, outDims);
}

// Pre-norm, a linear layer up to `hidden`, SiLU, a linear layer back down, then a residual that
// adds half the branch. This records two products, {188, 4096, 1024} and {188, 1024, 4096}.
std::string ModelWriter::feedForward(const std::string& x, const std::string& name, const Dims& dims,
                                     std::int64_t hidden) {
    const std::string norm = layerNorm(x, name + "_norm", dims);
    const std::string up = linear(norm, name + "_up", dims, hidden);
    Dims hiddenDims = dims;
    hiddenDims.back() = hidden;
    const std::string act = op("silu", {{"x", up}}, name + "_silu", hiddenDims);
    const std::string down = linear(act, name + "_down", hiddenDims, dims.back());
    const std::string half = op("mul", {{"x", down}, {"y", scalar(0.5)}}, name + "_half", dims);
    return op("add", {{"x", x}, {"y", half}}, name + "_residual", dims);
}

// Turns [1, frames, count*size] into [1, count, frames, size] so that matmul batches over the
// heads. This requires width == count * size.
std::string ModelWriter::heads(const std::string& x, const std::string& name, std::int64_t frames,
                               std::int64_t count, std::int64_t size) {
    const std::string split = op("reshape", {{"x", x}, {"shape", writer_.ints({1, frames, count, size})}},
                                 name + "_split", {1, frames, count, size});
    return op("transpose", {{"x", split}, {"perm", writer_.ints({0, 2, 1, 3})}}, name + "_heads",
              {1, count, frames, size});
}

// size is width / count by integer division, 1024 / 8 = 128 here. Queries come only from the
// current frames. Keys and values come from the context, which spans the cached frames as well.
std::string ModelWriter::attention(const std::string& x, const std::string& name, std::int64_t frames,
                                   std::int64_t width, std::int64_t count, const LayerCache* cache) {
    const Dims dims{1, frames, width};
    const std::int64_t size = width / count;
    const std::string norm = layerNorm(x, name + "_norm", dims);
    // Keys and values over the cached frames and the current ones.
    std::string context = norm;
    std::int64_t span = frames;
    // The cached frames go before the current ones along axis 1. The slice keeps rows [frames,
    // span), which is the last cachedFrames rows. For 70 cached and 188 current frames, span is
    // 258 and the slice takes rows 188 to 257. Its result is used only through the name
    // cache->attentionOut.
    if (cache) {
        span = cache->cachedFrames + frames;
        context = op("concat",
                     {{"values", writer_.tuple({cache->attention, norm})},
                      {"axis", writer_.scalar("int32", 1)},
                      {"interleave", writer_.boolean(false)}},
                     name + "_context_frames", {1, span, width});
        op("slice_by_index",
           {{"x", context}, {"begin", writer_.ints({0, frames, 0})}, {"end", writer_.ints({1, span, width})}},
           cache->attentionOut, {1, cache->cachedFrames, width});
    }
    const Dims spanDims{1, span, width};
    const std::string q = heads(linear(norm, name + "_q", dims, width), name + "_q", frames, count, size);
    const std::string k = heads(linear(context, name + "_k", spanDims, width), name + "_k", span, count, size);
    const std::string v = heads(linear(context, name + "_v", spanDims, width), name + "_v", span, count, size);
    // Scores are frames x span over depth size, once per head: {188, 188, 128, 8} without a cache.
    products_.push_back({frames, span, size, count});
    const std::string scores =
        op("matmul",
           {{"x", q}, {"y", k}, {"transpose_x", writer_.boolean(false)}, {"transpose_y", writer_.boolean(true)}},
           name + "_scores", {1, count, frames, span});
    // Scaling by 1/sqrt(size), 1/sqrt(128) here, happens before the softmax over the span axis.
    const std::string scaled = op("mul", {{"x", scores}, {"y", scalar(1.0 / std::sqrt(static_cast<double>(size)))}},
                                  name + "_scaled", {1, count, frames, span});
    const std::string weights = op("softmax", {{"x", scaled}, {"axis", writer_.scalar("int32", -1)}},
                                   name + "_weights", {1, count, frames, span});
    // Weights [frames, span] times V [span, size], per head.
    products_.push_back({frames, size, span, count});
    const std::string mixed =
        op("matmul",
           {{"x", weights}, {"y", v}, {"transpose_x", writer_.boolean(false)}, {"transpose_y", writer_.boolean(false)}},
           name + "_mixed", {1, count, frames, size});
    // Undoes heads(): frames come first again and the heads merge back into width channels before
    // the output projection.
    const std::string framesFirst = op("transpose", {{"x", mixed}, {"perm", writer_.ints({0, 2, 1, 3})}},
                                       name + "_frames", {1, frames, count, size});
    const std::string merged =
        op("reshape", {{"x", framesFirst}, {"shape", writer_.ints({1, frames, width})}}, name + "_merged", dims);
    const std::string out = linear(merged, name + "_out", dims, width);
    return op("add", {{"x", x}, {"y", out}}, name + "_residual", dims);
}

// Transposes to channels-first [1, width, frames] because conv takes channels on axis 1. Conv's
// fields are {in, out, groups, kernel, stride, pad}, so pointwise1 widens to 2*width. The split
// then feeds a GLU, a * sigmoid(b), which brings the channels back to width.
std::string ModelWriter::convolutionModule(const std::string& x, const std::string& name, std::int64_t frames,
                                           std::int64_t width, std::int64_t kernel, const LayerCache* cache) {
    const Dims dims{1, frames, width};
    const Dims channels{1, width, frames};
    const std::string norm = layerNorm(x, name + "_norm", dims);
    const std::string input =
        op("transpose", {{"x", norm}, {"perm", writer_.ints({0, 2, 1})}}, name + "_input", channels);
    const std::string expanded = conv(input, name + "_pointwise1", channels, {width, 2 * width, 1, {1}, {1}, {0}});
    writer_.op("split",
               {{"x", expanded}, {"num_splits", writer_.scalar("int32", 2)}, {"axis", writer_.scalar("int32", 1)}},
               {{name + "_glu_a", {dtype_, channels}}, {name + "_glu_b", {dtype_, channels}}});
    const std::string gate = op("sigmoid", {{"x", name + "_glu_b"}}, name + "_gate", channels);
    const std::string glu = op("mul", {{"x", name + "_glu_a"}, {"y", gate}}, name + "_glu", channels);
    std::string depthwiseInput = glu;
    Dims depthwiseDims = channels;
    // Symmetric padding of (kernel - 1) / 2, 4 for kernel 9, keeps the frame count. With a cache,
    // the padding is 0 and the input holds kernel - 1 + frames frames, so (8 + 188 - 9) / 1 + 1 =
    // 188 frames still come out.
    std::int64_t pad = (kernel - 1) / 2;
    if (cache) {
        // Causal: the last kernel - 1 frames of the previous chunk stand where the padding would.
        depthwiseDims = {1, width, kernel - 1 + frames};
        depthwiseInput = op("concat",
                            {{"values", writer_.tuple({cache->conv, glu})},
                             {"axis", writer_.scalar("int32", 2)},
                             {"interleave", writer_.boolean(false)}},
                            name + "_glu_history", depthwiseDims);
        // Keeps frames [frames, kernel - 1 + frames), the last kernel - 1 frames of history plus
        // current input. This becomes the next chunk's conv cache.
        op("slice_by_index",
           {{"x", depthwiseInput},
            {"begin", writer_.ints({0, 0, frames})},
            {"end", writer_.ints({1, width, kernel - 1 + frames})}},
           cache->convOut, {1, width, kernel - 1});
        pad = 0;
    }
    const std::string depthwise =
        conv(depthwiseInput, name + "_depthwise", depthwiseDims, {width, width, width, {kernel}, {1}, {pad}});
    // The mean is random, but the variance, gamma and beta are 1, 1 and 0, so this only shifts
    // each channel slightly. All four go through values() and count as compute-type bytes.
    const std::string normed = op("batch_norm",
                                  {{"x", depthwise},
                                   {"mean", uniform(name + "_bn_mean", {width}, -0.1, 0.1)},
                                   {"variance", filled(name + "_bn_variance", width, 1.0)},
                                   {"gamma", filled(name + "_bn_gamma", width, 1.0)},
                                   {"beta", filled(name + "_bn_beta", width, 0.0)},
                                   {"epsilon", scalar(1e-5)}},
                                  name + "_bn", channels);
    const std::string swish = op("silu", {{"x", normed}}, name + "_swish", channels);
    const std::string projected = conv(swish, name + "_pointwise2", channels, {width, width, 1, {1}, {1}, {0}});
    const std::string back =
        op("transpose", {{"x", projected}, {"perm", writer_.ints({0, 2, 1})}}, name + "_output", dims);
    return op("add", {{"x", x}, {"y", back}}, name + "_residual", dims);
}

// Only attention and the convolution module use `cache`; the feed-forward halves and the final
// norm are the same either way. One layer records 13 products: 2 for each feed-forward half, 6 for
// attention (q, k, v, scores, mixing, out) and 3 for the convolution module.
std::string ModelWriter::conformerLayer(const std::string& x, const std::string& name, std::int64_t frames,
                                        std::int64_t width, std::int64_t heads, std::int64_t hidden,
                                        std::int64_t kernel, const LayerCache* cache) {
    const Dims dims{1, frames, width};
    std::string y = feedForward(x, name + "_ff1", dims, hidden);
    y = attention(y, name + "_att", frames, width, heads, cache);
    y = convolutionModule(y, name + "_conv", frames, width, kernel, cache);
    y = feedForward(y, name + "_ff2", dims, hidden);
    return layerNorm(y, name + "_out_norm", dims);
}

}  // namespace tallowin::benchmark
