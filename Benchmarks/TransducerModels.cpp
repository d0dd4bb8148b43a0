/*
 * Builds synthetic transducer speech-recognition model sets with random weights: a log-mel
 * preprocessor, a subsampling and conformer encoder, a one-step LSTM decoder and a one-step joint,
 * plus a vocabulary and a plain-text record. Each write function gives one bundle its own
 * ModelWriter, declares the inputs, chains ops whose string results name graph variables, declares
 * the outputs, writes the bundle, and returns the matrix products and weight bytes it counted. The
 * two public writers empty the folder, write every bundle, sum the weight bytes and write the
 * record last. readModelSetRecord accepts a folder only when that record exists and carries the
 * current version.
 */
#include "TransducerModels.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tallowin::benchmark {

namespace {

namespace fs = std::filesystem;
using P = ModelSize;
using Dims = ModelWriter::Dims;

// A 512-point DFT of 400 Hann-windowed samples as 514 filters (real parts, then imaginary parts).
std::vector<double> dftFilters() {
    // The Hann window below divides by `window`, not by window − 1, so it is periodic.
    constexpr std::int64_t window = 400;
    constexpr double fftSize = 512.0;
    std::vector<double> filters;
    // The filter count is 2 × 257 × 400 = 205,600.
    filters.reserve(static_cast<std::size_t>(2 * P::fftBins * window));
    for (int part = 0; part < 2; ++part) {
        for (std::int64_t bin = 0; bin < P::fftBins; ++bin) {
            for (std::int64_t t = 0; t < window; ++t) {
                // For example, t = 0 gives a weight of 0 and t = 200 gives 1.
                const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(t) / window);
                // bin * t is an integer product taken before the cast. The largest is 256 × 399 =
                // 102,144, so the conversion to double is exact.
                const double angle = 2.0 * std::numbers::pi * static_cast<double>(bin * t) / fftSize;
                // The cos and −sin parts are the real and imaginary parts of e^(−i·angle). The
                // order part, then bin, then t lays out the conv weight [514, 1, 400]: channels
                // 0–256 hold real parts and channels 257–513 hold imaginary parts.
                filters.push_back(hann * (part == 0 ? std::cos(angle) : -std::sin(angle)));
            }
        }
    }
    return filters;
}

// What one bundle holds.
struct Written {
    std::vector<Product> products;
    std::int64_t weightBytes = 0;
};

// Call this after the writer has finished adding products, because it copies them at that moment.
Written written(const ModelWriter& writer) { return {writer.products(), writer.weightBytes()}; }

// Samples [1, samples] to a log-mel spectrogram [1, 128, frames] (a 512-point DFT every 160 samples as a
// strided convolution, power, mel filter bank, log). Returns the log-mel variable.
std::string logMel(ModelWriter& m, const std::string& samples, std::int64_t count, std::int64_t frames,
                   std::int64_t pad) {
    auto& w = m.bundle();
    // The convolution needs a channel axis, so the flat samples become [1, 1, count].
    const std::string audio =
        m.op("reshape", {{"x", samples}, {"shape", w.ints({1, 1, count})}}, "audio_channels", {1, 1, count});
    const Dims spectrum{1, P::fftBins, frames};
    // One output frame comes every 160 samples: frames = (count + 2·pad − 400) / 160 + 1. The
    // caller passes `frames` and must keep it equal to this. For 240,000 samples with pad 200:
    // (240,400 − 400) / 160 + 1 = 1501.
    const std::string stft = m.op("conv",
                                  {{"x", audio},
                                   {"weight", m.values("dft", {2 * P::fftBins, 1, 400}, dftFilters())},
                                   {"strides", w.ints({160})},
                                   {"pad_type", w.string("custom")},
                                   {"pad", w.ints({pad, pad})}},
                                  "stft", {1, 2 * P::fftBins, frames});
    // The channel axis is cut into two halves of 257, the real and imaginary parts. Their variable
    // names are fixed, and the square ops below refer to them by those literal names.
    w.op("split", {{"x", stft}, {"num_splits", w.scalar("int32", 2)}, {"axis", w.scalar("int32", 1)}},
         {{"real", {"fp32", spectrum}}, {"imaginary", {"fp32", spectrum}}});
    const std::string real2 = m.op("square", {{"x", "real"}}, "real2", spectrum);
    const std::string imaginary2 = m.op("square", {{"x", "imaginary"}}, "imaginary2", spectrum);
    const std::string power = m.op("add", {{"x", real2}, {"y", imaginary2}}, "power", spectrum);
    const Dims melDims{1, P::melBins, frames};
    // The [128, 257] filter bank multiplies the [1, 257, frames] power spectrum and gives [1, 128,
    // frames]. Its entries come from m.uniform over [0, 0.02], so it is no real mel scale.
    const std::string mel = m.op("matmul",
                                 {{"x", m.uniform("filterbank", {P::melBins, P::fftBins}, 0.0, 0.02)},
                                  {"y", power},
                                  {"transpose_x", w.boolean(false)},
                                  {"transpose_y", w.boolean(false)}},
                                 "mel_power", melDims);
    // The recorded products are the convolution as a 514 × frames × 400 product and the filter
    // bank as 128 × frames × 257. Each has a count of 1.
    m.product({2 * P::fftBins, frames, 400, 1});
    m.product({P::melBins, frames, P::fftBins, 1});
    // The floor keeps log finite when a frame's power is zero.
    const std::string floored = m.op("add", {{"x", mel}, {"y", m.scalar(1e-6)}}, "mel_floored", melDims);
    return m.op("log", {{"x", floored}}, "log_mel", melDims);
}

// Samples to a normalised log-mel spectrogram: "mel" [1, 128, 1501] and "mel_length" [1].
Written writePreprocessor(const fs::path& bundle) {
    ModelWriter m(WeightFormat::float32, 1);
    auto& w = m.bundle();
    w.input("audio_signal", {"fp32", {1, P::windowSamples}});
    w.input("audio_length", {"int32", {1}});
    const Dims melDims{1, P::melBins, P::melFrames};
    // A pad of 200 on each side of 240,000 samples gives exactly P::melFrames (1501) frames.
    const std::string logarithm = logMel(m, "audio_signal", P::windowSamples, P::melFrames, 200);
    const Dims perBin{1, P::melBins, 1};
    // The mean runs over the time axis for each mel bin, so the result is [1, 128, 1] and
    // broadcasts back over all frames.
    const auto mean = [&](const std::string& x, const std::string& name) {
        return m.op("reduce_mean", {{"x", x}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, name, perBin);
    };
    // Each bin is normalised to zero mean and unit deviation over all 1501 frames. The 1e-5 floor
    // keeps a constant bin from dividing by zero.
    const std::string centred =
        m.op("sub", {{"x", logarithm}, {"y", mean(logarithm, "mel_mean")}}, "centred", melDims);
    const std::string squared = m.op("square", {{"x", centred}}, "centred2", melDims);
    const std::string variance = m.op("add", {{"x", mean(squared, "mel_variance")}, {"y", m.scalar(1e-5)}},
                                      "mel_variance_floored", perBin);
    const std::string deviation = m.op("sqrt", {{"x", variance}}, "mel_deviation", perBin);
    m.op("real_div", {{"x", centred}, {"y", deviation}}, "mel", melDims);
    // mel_length = floor(audio_length / 160) + 1, matching the frame formula in logMel. For
    // example, 240,000 samples give 1501 and 16,000 give 101.
    w.op("floor_div", {{"x", "audio_length"}, {"y", w.scalar("int32", 160)}}, {{"hops", {"int32", {1}}}});
    w.op("add", {{"x", "hops"}, {"y", w.scalar("int32", 1)}}, {{"mel_length", {"int32", {1}}}});
    w.output("mel");
    w.output("mel_length");
    m.write(bundle);
    return written(m);
}

// The subsampling front: mel x [1, 1, frames, 128] through three stride-2 convolutions (a full one, then two
// depthwise ones each followed by a pointwise one) and a projection to [1, ceil(frames / 8), 1024].
std::string subsample(ModelWriter& m, std::string x, std::int64_t melFrames) {
    auto& w = m.bundle();
    constexpr std::int64_t c = P::subsamplingChannels;
    Dims dims{1, 1, melFrames, P::melBins};
    const auto step = [&](std::int64_t in, std::int64_t groups, const std::string& name) {
        // With kernel 3, stride 2 and padding 1, the size becomes (d − 1) / 2 + 1 = ceil(d / 2).
        // It is computed before the conv because m.conv takes the input dims. Time goes 1501 → 751
        // → 376 → 188, and mel bins go 128 → 64 → 32 → 16.
        Dims next{1, c, (dims[2] + 2 - 3) / 2 + 1, (dims[3] + 2 - 3) / 2 + 1};
        x = m.conv(x, name, dims, {in, c, groups, {3, 3}, {2, 2}, {1, 1}});
        // dims moves to the output shape only after the conv, so the pointwise conv and relu use
        // the reduced size.
        dims = next;
        // A grouped step has groups equal to its channel count, so it is depthwise. The 1×1
        // convolution that follows mixes the channels.
        if (groups != 1) x = m.conv(x, name + "_pointwise", dims, {c, c, 1, {1, 1}, {1, 1}, {0, 0}});
        x = m.op("relu", {{"x", x}}, name + "_relu", dims);
    };
    // The first step takes the single mel channel to 256 channels with an ordinary convolution.
    // The later two are depthwise.
    step(1, 1, "subsampling1");
    step(c, c, "subsampling2");
    step(c, c, "subsampling3");
    const std::int64_t frames = dims[2];
    // Each frame's feature vector is the 256 channels times 16 remaining mel bins, so 4096 values
    // are projected to P::width.
    const std::int64_t flat = c * dims[3];
    // The time axis is moved ahead of the channels so that the reshape keeps each frame's values
    // together.
    x = m.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1, 3})}}, "subsampled_frames", {1, frames, c, dims[3]});
    x = m.op("reshape", {{"x", x}, {"shape", w.ints({1, frames, flat})}}, "subsampled", {1, frames, flat});
    return m.linear(x, "subsampling_out", {1, frames, flat}, P::width);
}

// mel [1, 128, frames] of float32 as [1, 1, frames, 128] of the compute type.
std::string melImage(ModelWriter& m, const std::string& mel, std::int64_t frames) {
    auto& w = m.bundle();
    // The mel input arrives as float32, and the convolutions run in the writer's compute type.
    const std::string compute = m.toCompute(mel, "mel_compute", {1, P::melBins, frames});
    const std::string timeFirst =
        m.op("transpose", {{"x", compute}, {"perm", w.ints({0, 2, 1})}}, "mel_frames", {1, frames, P::melBins});
    // The channel axis of size 1 is added for the 2-D subsampling convolutions.
    return m.op("expand_dims", {{"x", timeFirst}, {"axes", w.ints({1})}}, "mel_image", {1, 1, frames, P::melBins});
}

// Room for every weight of an encoder at once (untouched room costs no memory), so none is copied while writing.
std::size_t encoderRoom(WeightFormat format) {
    // 640 << 20 is 640 MiB. It is multiplied by the bytes per weight: 4 for float32, 2 for float16
    // and 1 for any other format.
    return std::size_t{640} << 20 << (format == WeightFormat::float32 ? 2 : format == WeightFormat::float16 ? 1 : 0);
}

// Mel to "encoder" [1, 1024, 188] and "encoder_length" [1].
Written writeEncoder(const fs::path& bundle, WeightFormat format) {
    ModelWriter m(format, 2);
    auto& w = m.bundle();
    // The room is reserved before any weight is added.
    w.reserveWeightBytes(encoderRoom(format));
    w.input("mel", {"fp32", {1, P::melBins, P::melFrames}});
    w.input("mel_length", {"int32", {1}});
    // The subsampling of 1501 mel frames yields 188 frames. That matches P::encoderFrames, which
    // the conformer layers and outputs use as a fixed size.
    std::string x = subsample(m, melImage(m, "mel", P::melFrames), P::melFrames);
    for (std::int64_t layer = 0; layer < P::layers; ++layer) {
        x = m.conformerLayer(x, "layer" + std::to_string(layer), P::encoderFrames, P::width, P::heads,
                             P::feedForward, P::kernel);
    }
    // The result is turned to channel-first [1, 1024, 188], the layout of the joint's encoder
    // input.
    x = m.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1})}}, "encoder_compute", {1, P::width, P::encoderFrames});
    m.toFloat32(x, "encoder", {1, P::width, P::encoderFrames});
    // ceil(length / 8): each stride-2 convolution halves the frames, rounding up.
    w.op("add", {{"x", "mel_length"}, {"y", w.scalar("int32", 7)}}, {{"mel_rounded", {"int32", {1}}}});
    // For example, 1501 + 7 = 1508 and 1508 / 8 gives 188. A length of 101 gives 108 / 8 = 13.
    w.op("floor_div", {{"x", "mel_rounded"}, {"y", w.scalar("int32", 8)}}, {{"encoder_length", {"int32", {1}}}});
    w.output("encoder");
    w.output("encoder_length");
    m.write(bundle);
    return written(m);
}

// A chunk's samples to "mel" [1, 128, chunkMelFrames] (the streaming front end normalises nothing per chunk).
Written writeStreamingPreprocessor(const fs::path& bundle, std::int64_t chunkMelFrames) {
    ModelWriter m(WeightFormat::float32, 6);
    auto& w = m.bundle();
    // For 224 frames there are 35,840 samples, and logMel gives (35,840 + 240 − 400) / 160 + 1 =
    // 224 frames.
    const std::int64_t samples = chunkMelFrames * 160;
    w.input("audio", {"fp32", {1, samples}});
    w.input("audio_length", {"int32", {1}});
    // 120 samples of padding on each side give one frame per 160 samples.
    const std::string logarithm = logMel(m, "audio", samples, chunkMelFrames, 120);
    m.toFloat32(logarithm, "mel", {1, P::melBins, chunkMelFrames});
    w.output("mel");
    m.write(bundle);
    return written(m);
}

// The cache-aware streaming encoder: the chunk's mel frames behind 9 frames of the previous chunk, subsampled, the
// frames of those 9 dropped, through 24 layers that attend to 70 earlier frames and convolve over 8: "encoded"
// [1, 1024, chunkMelFrames / 8] and the updated caches.
Written writeStreamingEncoder(const fs::path& bundle, std::int64_t chunkMelFrames) {
    ModelWriter m(WeightFormat::int8, 7);
    auto& w = m.bundle();
    w.reserveWeightBytes(encoderRoom(WeightFormat::int8));
    // The 9 cached mel frames of the previous chunk come first. For 224 that makes 233 input
    // frames.
    const std::int64_t melFrames = chunkMelFrames + P::preEncodeCache;
    const std::int64_t frames = chunkMelFrames / 8;
    // This is ceil(melFrames / 8), the count after the three halvings. 233 gives 30, while the
    // chunk itself gives 224 / 8 = 28.
    const std::int64_t subsampled = (melFrames + 7) / 8;
    const Dims channelCache{1, P::layers, P::attentionHistory, P::width};
    const Dims timeCache{1, P::layers, P::width, P::kernel - 1};
    w.input("mel", {"fp32", {1, P::melBins, melFrames}});
    w.input("mel_length", {"int32", {1}});
    w.input("cache_channel", {"fp32", channelCache});
    w.input("cache_time", {"fp32", timeCache});
    w.input("cache_len", {"int32", {1}});
    std::string x = subsample(m, melImage(m, "mel", melFrames), melFrames);
    // Only the last `frames` subsampled frames are kept. For 224 that is frames 2–29 of 30; for
    // 112 it is 121 → 16 → 14 kept; for 56 it is 65 → 9 → 7 kept.
    x = m.op("slice_by_index",
             {{"x", x}, {"begin", w.ints({0, subsampled - frames, 0})}, {"end", w.ints({1, subsampled, P::width})}},
             "chunk_frames", {1, frames, P::width});
    std::vector<std::string> attentionOut, convOut;
    for (std::int64_t layer = 0; layer < P::layers; ++layer) {
        const std::string name = "layer" + std::to_string(layer);
        // The lambda cuts one layer's slice out of a stacked cache along axis 1 and drops that
        // axis. This gives [1, 70, 1024] for attention and [1, 1024, 8] for convolution.
        const auto slice = [&](const std::string& cache, const Dims& dims, const std::string& label) {
            Dims begin(dims.size(), 0), end = dims, one = dims;
            begin[1] = layer;
            end[1] = layer + 1;
            one[1] = 1;
            Dims squeezed = dims;
            squeezed.erase(squeezed.begin() + 1);
            const std::string part = m.op("slice_by_index",
                                          {{"x", cache}, {"begin", w.ints(begin)}, {"end", w.ints(end)}},
                                          name + "_" + label + "_slice", one);
            return m.op("squeeze", {{"x", part}, {"axes", w.ints({1})}}, name + "_" + label, squeezed);
        };
        // The layer reads the sliced caches. The two out-names are stacked below, so the layer
        // must leave its updated caches in variables with exactly these names.
        ModelWriter::LayerCache cache;
        cache.attention = slice("cache_channel", channelCache, "attention_cache");
        cache.conv = slice("cache_time", timeCache, "conv_cache");
        cache.cachedFrames = P::attentionHistory;
        cache.attentionOut = name + "_attention_cache_out";
        cache.convOut = name + "_conv_cache_out";
        x = m.conformerLayer(x, name, frames, P::width, P::heads, P::feedForward, P::kernel, &cache);
        attentionOut.push_back(cache.attentionOut);
        convOut.push_back(cache.convOut);
    }
    // Stacking on axis 1 rebuilds the [1, 24, …] shapes of the cache inputs, so these outputs can
    // feed the next chunk directly.
    m.op("stack", {{"values", w.tuple(attentionOut)}, {"axis", w.scalar("int32", 1)}}, "cache_channel_out",
         channelCache);
    m.op("stack", {{"values", w.tuple(convOut)}, {"axis", w.scalar("int32", 1)}}, "cache_time_out", timeCache);
    x = m.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1})}}, "encoded_compute", {1, P::width, frames});
    m.toFloat32(x, "encoded", {1, P::width, frames});
    // cache_len_out = min(cache_len + frames, 70). With 28 frames per chunk it goes 0 → 28 → 56 →
    // 70 and stays at 70.
    w.op("add", {{"x", "cache_len"}, {"y", w.scalar("int32", static_cast<double>(frames))}},
         {{"cache_grown", {"int32", {1}}}});
    w.op("minimum", {{"x", "cache_grown"}, {"y", w.scalar("int32", static_cast<double>(P::attentionHistory))}},
         {{"cache_len_out", {"int32", {1}}}});
    for (const char* name : {"encoded", "cache_channel_out", "cache_time_out", "cache_len_out"}) w.output(name);
    m.write(bundle);
    return written(m);
}

// The feature names of one model family's decoder and joint.
struct StepNames {
    // Each name names an input or output variable of the decoder or joint bundle for that family.
    const char* token;
    const char* tokenLength;
    const char* decoderOut;
    const char* jointEncoder;
    const char* jointDecoder;
    std::int64_t tokens;  // without the blank
};

// Because tokens excludes the blank, the blank's id equals tokens: 8192 here and 1024 in the
// Nemotron set.
const StepNames kParakeetNames{"targets", "target_length", "decoder", "encoder_step", "decoder_step", P::tokens};
const StepNames kNemotronNames{"token", "token_length", "decoder_out", "encoder", "decoder", P::streamingTokens};

// One step of the prediction network: the token's embedding through two LSTM layers.
Written writeDecoder(const fs::path& bundle, WeightFormat format, const StepNames& names) {
    ModelWriter m(format, 3);
    auto& w = m.bundle();
    constexpr std::int64_t h = P::decoderWidth;
    const Dims stateDims{P::decoderLayers, 1, h};
    w.input(names.token, {"int32", {1, 1}});
    w.input(names.tokenLength, {"int32", {1}});
    w.input("h_in", {"fp32", stateDims});
    w.input("c_in", {"fp32", stateDims});
    // The embedding has tokens + 1 rows so that the blank id can be looked up too. Gathering the
    // [1, 1] token yields [1, 1, 640].
    std::string x = m.op("gather",
                         {{"x", m.weights("embedding", {names.tokens + 1, h}, 1.0)},
                          {"indices", names.token},
                          {"axis", w.scalar("int32", 0)}},
                         "embedded", {1, 1, h});
    const std::string hIn = m.toCompute("h_in", "h_compute", stateDims);
    const std::string cIn = m.toCompute("c_in", "c_compute", stateDims);
    std::vector<std::string> hOut, cOut;
    for (std::int64_t layer = 0; layer < P::decoderLayers; ++layer) {
        const std::string name = "lstm" + std::to_string(layer);
        // The lambda takes row `layer` of a [2, 1, 640] state and squeezes it to the [1, 640]
        // initial state the lstm op takes.
        const auto state = [&](const std::string& from, const std::string& label) {
            const std::string slice = m.op("slice_by_index",
                                           {{"x", from},
                                            {"begin", w.ints({layer, 0, 0})},
                                            {"end", w.ints({layer + 1, 1, h})}},
                                           name + "_" + label + "_slice", {1, 1, h});
            return m.op("squeeze", {{"x", slice}, {"axes", w.ints({0})}}, name + "_" + label, {1, h});
        };
        // For h = 640 the scale is about 0.0395.
        const double scale = 1.0 / std::sqrt(static_cast<double>(h));
        // There are 4·h weight rows, four gate blocks of 640. Each layer's output sequence is the
        // next layer's input through x.
        w.op("lstm",
             {{"x", x},
              {"initial_h", state(hIn, "h")},
              {"initial_c", state(cIn, "c")},
              {"weight_ih", m.weights(name + "_weight_ih", {4 * h, h}, scale)},
              {"weight_hh", m.weights(name + "_weight_hh", {4 * h, h}, scale)},
              {"bias", m.uniform(name + "_bias", {4 * h}, -0.1, 0.1)},
              {"output_sequence", w.boolean(true)},
              {"direction", w.string("forward")}},
             {{name + "_out", {m.dtype(), {1, 1, h}}},
              {name + "_h_out", {m.dtype(), {1, h}}},
              {name + "_c_out", {m.dtype(), {1, h}}}});
        m.product({1, 4 * h, h, 2});  // input and recurrent projections
        x = name + "_out";
        hOut.push_back(name + "_h_out");
        cOut.push_back(name + "_c_out");
    }
    // The per-layer [1, 640] states are stacked on axis 0 back into [2, 1, 640], the shape of h_in
    // and c_in. This lets the caller feed them to the next step.
    const auto stacked = [&](const std::vector<std::string>& parts, const std::string& name) {
        const std::string stack = m.op("stack", {{"values", w.tuple(parts)}, {"axis", w.scalar("int32", 0)}},
                                       name + "_compute", stateDims);
        return m.toFloat32(stack, name, stateDims);
    };
    stacked(hOut, "h_out");
    stacked(cOut, "c_out");
    // The permutation {1, 2, 0} turns [1, 1, h] into [1, h, 1], the shape the joint's decoder
    // input declares.
    const std::string steps = m.op("transpose", {{"x", x}, {"perm", w.ints({1, 2, 0})}}, "decoder_compute", {1, h, 1});
    m.toFloat32(steps, names.decoderOut, {1, h, 1});
    w.output(names.decoderOut);
    w.output("h_out");
    w.output("c_out");
    m.write(bundle);
    return written(m);
}

// The joint's hidden layer for one encoder frame and one decoder output, [1, 640].
std::string jointHidden(ModelWriter& m, const StepNames& names) {
    auto& w = m.bundle();
    constexpr std::int64_t h = P::decoderWidth;
    // The bundle's two inputs are declared here, so each joint bundle calls this lambda once.
    w.input(names.jointEncoder, {"fp32", {1, P::width, 1}});
    w.input(names.jointDecoder, {"fp32", {1, h, 1}});
    // The lambda turns an input of [1, size, 1] into a [1, size] row for the linear layers.
    const auto flat = [&](const std::string& input, std::int64_t size) {
        const std::string x = m.toCompute(input, input + "_compute", {1, size, 1});
        return m.op("reshape", {{"x", x}, {"shape", w.ints({1, size})}}, input + "_flat", {1, size});
    };
    const std::string encoder = m.linear(flat(names.jointEncoder, P::width), "joint_encoder", {1, P::width}, h);
    const std::string decoder = m.linear(flat(names.jointDecoder, h), "joint_decoder", {1, h}, h);
    // The encoder and decoder projections are both 640 wide, so they add elementwise before the
    // relu.
    const std::string sum = m.op("add", {{"x", encoder}, {"y", decoder}}, "joint_sum", {1, h});
    return m.op("relu", {{"x", sum}}, "joint_hidden", {1, h});
}

// Logits [1, 1, 1, count]: normalised to unit spread, then `bias` added. The blank's bias lets it win about two
// steps in three, as in speech, so that a window or chunk takes a realistic number of decoder and joint steps.
std::string jointLogits(ModelWriter& m, const std::string& hidden, const std::vector<double>& bias) {
    constexpr std::int64_t h = P::decoderWidth;
    // The output count follows the bias. That is 8198 for Parakeet (tokens, blank, durations) and
    // 1025 for Nemotron.
    const auto count = static_cast<std::int64_t>(bias.size());
    const std::string raw = m.linear(hidden, "joint_out", {1, h}, count, false);
    // layer_norm over the last axis with gamma 1 gives each logit zero mean and unit spread across
    // the whole row. The beta then adds `bias`, so the fixed biases decide how often the favoured
    // entries win.
    const std::string logits = m.op("layer_norm",
                                    {{"x", raw},
                                     {"axes", m.bundle().ints({-1})},
                                     {"gamma", m.filled("joint_gamma", count, 1.0)},
                                     {"beta", m.values("joint_bias", {count}, bias)},
                                     {"epsilon", m.scalar(1e-5)}},
                                    "joint_logits", {1, count});
    return m.op("reshape", {{"x", logits}, {"shape", m.bundle().ints({1, 1, 1, count})}}, "logits4",
                {1, 1, 1, count});
}

// One Parakeet joint step: token and duration decisions ("token_id", "token_prob", "duration").
Written writeJoint(const fs::path& bundle, WeightFormat format) {
    ModelWriter m(format, 4);
    auto& w = m.bundle();
    // The indices run from 0 to 8191 for tokens, 8192 for the blank and 8193 to 8197 for duration
    // bins 0–4.
    std::vector<double> bias(static_cast<std::size_t>(P::tokens + 1 + P::durations), 0.0);
    bias[P::tokens] = 4.3;  // the largest of 8,192 unit normals is about 3.8
    bias[P::tokens + 2] = 4.0;  // durations of one and two frames win most steps
    bias[P::tokens + 3] = 4.0;
    const std::string logits = jointLogits(m, jointHidden(m, kParakeetNames), bias);
    // The split comes after the shared normalisation, so the duration logits were normalised
    // together with the token logits.
    w.op("split",
         {{"x", logits}, {"split_sizes", w.ints({P::tokens + 1, P::durations})}, {"axis", w.scalar("int32", -1)}},
         {{"token_logits", {m.dtype(), {1, 1, 1, P::tokens + 1}}},
          {"duration_logits", {m.dtype(), {1, 1, 1, P::durations}}}});
    // The softmax covers the tokens and the blank only. token_prob is therefore the probability of
    // the token chosen by argmax, among those 8193 entries.
    const std::string probabilities = m.op("softmax", {{"x", "token_logits"}, {"axis", w.scalar("int32", -1)}},
                                           "token_probabilities", {1, 1, 1, P::tokens + 1});
    // The lambda writes an int32 [1, 1, 1] index along the last axis directly as a named variable.
    const auto argmax = [&](const std::string& x, const std::string& name) {
        w.op("reduce_argmax", {{"x", x}, {"axis", w.scalar("int32", -1)}, {"keep_dims", w.boolean(false)}},
             {{name, {"int32", {1, 1, 1}}}});
    };
    argmax("token_logits", "token_id");
    const std::string best = m.op("reduce_max",
                                  {{"x", probabilities}, {"axes", w.ints({-1})}, {"keep_dims", w.boolean(false)}},
                                  "token_prob_compute", {1, 1, 1});
    m.toFloat32(best, "token_prob", {1, 1, 1});
    // The duration is a bin index from 0 to 4.
    argmax("duration_logits", "duration");
    w.output("token_id");
    w.output("token_prob");
    w.output("duration");
    m.write(bundle);
    return written(m);
}

// One Nemotron joint step: "logits" [1, 1, 1, 1025].
Written writeStreamingJoint(const fs::path& bundle) {
    ModelWriter m(WeightFormat::float32, 5);
    // There are 1025 logits: tokens 0–1023 and the blank at 1024.
    std::vector<double> bias(static_cast<std::size_t>(P::streamingTokens + 1), 0.0);
    bias[P::streamingTokens] = 3.7;  // the largest of 1,024 unit normals is about 3.2
    const std::string logits = jointLogits(m, jointHidden(m, kNemotronNames), bias);
    m.toFloat32(logits, "logits", {1, 1, 1, P::streamingTokens + 1});
    m.bundle().output("logits");
    m.write(bundle);
    return written(m);
}

// Pieces "▁w<id>" by decimal id.
void writeVocabulary(const fs::path& file, std::int64_t tokens) {
    nlohmann::json vocabulary = nlohmann::json::object();
    // Keys are decimal ids, for example "5" → "▁w5". Ids run from 0 to tokens − 1, so the blank
    // has no entry.
    for (std::int64_t id = 0; id < tokens; ++id) vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    std::ofstream(file) << vocabulary.dump();
}

// The record file name is shared by the writers and readModelSetRecord.
const char* const kRecord = "products.txt";
// Changes whenever what the models compute changes, so that older folders are written anew.
constexpr int kRecordVersion = 4;

// The record lists the version, then the weight bytes, then one line "name m n k count" per
// product in the order preprocessor, encoder, decoder, joint.
void writeRecord(const fs::path& file, const ModelSetRecord& products) {
    std::ofstream out(file);
    out << "version " << kRecordVersion << "\n";
    out << "weights " << products.weightBytes << "\n";
    for (const auto& [name, list] : {std::pair{"preprocessor", &products.preprocessor},
                                     std::pair{"encoder", &products.encoder}, std::pair{"decoder", &products.decoder},
                                     std::pair{"joint", &products.joint}}) {
        for (const Product& p : *list) out << name << " " << p.m << " " << p.n << " " << p.k << " " << p.count << "\n";
    }
    // The stream state is checked once, after all lines, so any failed write turns into a
    // runtime_error.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

ModelSetRecord writeParakeetModels(const fs::path& folder, WeightFormat format) {
    // The folder is removed first, so no bundle or record from an earlier set survives. A failure
    // part-way leaves a folder without a record.
    fs::remove_all(folder);
    fs::create_directories(folder);
    ModelSetRecord products;
    // The lambda stores one bundle's products in its list and adds its weight bytes to the total.
    const auto take = [&products](std::vector<Product>& list, const Written& made) {
        list = made.products;
        products.weightBytes += made.weightBytes;
    };
    take(products.preprocessor, writePreprocessor(folder / "Preprocessor.mlmodelc"));
    take(products.encoder, writeEncoder(folder / "Encoder.mlmodelc", format));
    take(products.decoder, writeDecoder(folder / "Decoder.mlmodelc", format, kParakeetNames));
    take(products.joint, writeJoint(folder / "JointDecisionv3.mlmodelc", format));
    writeVocabulary(folder / "parakeet_vocab.json", P::tokens);
    // The record is written last, after all four bundles and the vocabulary.
    writeRecord(folder / kRecord, products);
    return products;
}

ModelSetRecord writeNemotronModels(const fs::path& folder, std::int64_t chunkMelFrames) {
    fs::remove_all(folder);
    // The encoder lives in an "encoder" subfolder, created here along with the folder itself.
    fs::create_directories(folder / "encoder");
    ModelSetRecord products;
    const auto take = [&products](std::vector<Product>& list, const Written& made) {
        list = made.products;
        products.weightBytes += made.weightBytes;
    };
    take(products.preprocessor, writeStreamingPreprocessor(folder / "preprocessor.mlmodelc", chunkMelFrames));
    take(products.encoder, writeStreamingEncoder(folder / "encoder" / "encoder_int8.mlmodelc", chunkMelFrames));
    take(products.decoder, writeDecoder(folder / "decoder.mlmodelc", WeightFormat::float32, kNemotronNames));
    take(products.joint, writeStreamingJoint(folder / "joint.mlmodelc"));
    writeVocabulary(folder / "tokenizer.json", P::streamingTokens);
    // One mel frame is 160 samples at 16 kHz, which is 10 ms, so 224 frames give 2240 ms.
    // blank_idx equals the vocabulary size, and the cache shapes match the encoder's cache inputs.
    nlohmann::json metadata = {{"sample_rate", 16000},
                               {"mel_features", P::melBins},
                               {"chunk_mel_frames", chunkMelFrames},
                               {"chunk_ms", chunkMelFrames * 10},
                               {"pre_encode_cache", P::preEncodeCache},
                               {"total_mel_frames", chunkMelFrames + P::preEncodeCache},
                               {"vocab_size", P::streamingTokens},
                               {"blank_idx", P::streamingTokens},
                               {"encoder_dim", P::width},
                               {"decoder_hidden", P::decoderWidth},
                               {"decoder_layers", P::decoderLayers},
                               {"cache_channel_shape", {1, P::layers, P::attentionHistory, P::width}},
                               {"cache_time_shape", {1, P::layers, P::width, P::kernel - 1}}};
    std::ofstream(folder / "metadata.json") << metadata.dump(2);
    writeRecord(folder / kRecord, products);
    return products;
}

// A missing or unreadable file fails the first getline and gives nullopt, as does a record of
// another version.
std::optional<ModelSetRecord> readModelSetRecord(const fs::path& folder) {
    std::ifstream in(folder / kRecord);
    std::string versionLine;
    if (!std::getline(in, versionLine) || versionLine != "version " + std::to_string(kRecordVersion)) {
        return std::nullopt;
    }
    ModelSetRecord products;
    std::string line;
    // A "weights" line sets the total, and a later one overwrites it. Product lines with an
    // unknown name are parsed and then dropped.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "weights") {
            fields >> products.weightBytes;
            continue;
        }
        Product p;
        fields >> p.m >> p.n >> p.k >> p.count;
        if (name == "preprocessor") products.preprocessor.push_back(p);
        if (name == "encoder") products.encoder.push_back(p);
        if (name == "decoder") products.decoder.push_back(p);
        if (name == "joint") products.joint.push_back(p);
    }
    return products;
}

}  // namespace tallowin::benchmark
