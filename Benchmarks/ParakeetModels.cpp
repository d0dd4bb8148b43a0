/*
 * Writes a synthetic Parakeet-sized transducer set into a folder: four bundles (preprocessor,
 * encoder, decoder, joint), a vocabulary file and a text record of each bundle's matrix products
 * and total weight bytes. Each write function declares its inputs, chains ops whose string names
 * feed one op's result into the next, writes the bundle and returns its products and weight bytes.
 * Output names of one bundle match input names of the next, such as "mel" and
 * "decoder"/"decoder_step" shapes. writeParakeetModels clears the folder and writes the record
 * last, and readParakeetProducts accepts a record only when its first line carries the current
 * version.
 */
#include "ParakeetModels.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tallowin::benchmark {

namespace {

namespace fs = std::filesystem;
using P = ParakeetSize;
using Dims = ModelWriter::Dims;

// A 512-point DFT of 400 Hann-windowed samples as 514 filters (real parts, then imaginary parts).
std::vector<double> dftFilters() {
    constexpr std::int64_t window = 400;
    constexpr double fftSize = 512.0;
    std::vector<double> filters;
    // Reserves 2 × 257 × 400 = 205,600 values, laid out as part, then bin, then sample, which is
    // the order the conv weight [2 * fftBins, 1, 400] expects.
    filters.reserve(static_cast<std::size_t>(2 * P::fftBins * window));
    for (int part = 0; part < 2; ++part) {
        for (std::int64_t bin = 0; bin < P::fftBins; ++bin) {
            for (std::int64_t t = 0; t < window; ++t) {
                // The window divides by 400 rather than 399, so it is the periodic Hann form.
                const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(t) / window);
                // The angle uses 512 while only 400 samples exist, which equals a 512-point DFT of
                // the window zero-padded to 512; e.g. bin 1 at t = 128 gives angle π/2, so the
                // real filter is 0 there and the imaginary one is −hann.
                const double angle = 2.0 * std::numbers::pi * static_cast<double>(bin * t) / fftSize;
                // The minus sign on the sine gives the e^(−iωt) convention, so the second half
                // holds imaginary parts.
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

// Collects what the writer recorded once its graph is built, for writeParakeetModels to merge.
Written written(const ModelWriter& writer) { return {writer.products(), writer.weightBytes()}; }

// Samples to a normalised log-mel spectrogram: "mel" [1, 128, 1501] and "mel_length" [1].
Written writePreprocessor(const fs::path& bundle) {
    // The preprocessor is always float32, whatever format the other bundles use.
    ModelWriter m(WeightFormat::float32, 1);
    auto& w = m.bundle();
    w.input("audio_signal", {"fp32", {1, P::windowSamples}});
    w.input("audio_length", {"int32", {1}});
    // Adds batch and channel axes so the samples can go through a one-channel 1-D convolution.
    const std::string audio = m.op("reshape", {{"x", "audio_signal"}, {"shape", w.ints({1, 1, P::windowSamples})}},
                                   "audio", {1, 1, P::windowSamples});
    const Dims spectrum{1, P::fftBins, P::melFrames};
    // Stride 160 with 200 padding on each side centres each 400-sample window on a hop, giving
    // windowSamples / 160 + 1 frames.
    const std::string stft = m.op("conv",
                                  {{"x", audio},
                                   {"weight", m.values("dft", {2 * P::fftBins, 1, 400}, dftFilters())},
                                   {"strides", w.ints({160})},
                                   {"pad_type", w.string("custom")},
                                   {"pad", w.ints({200, 200})}},
                                  "stft", {1, 2 * P::fftBins, P::melFrames});
    // The first fftBins channels are the cosine filters and the rest the sine filters, matching
    // the order dftFilters writes.
    w.op("split", {{"x", stft}, {"num_splits", w.scalar("int32", 2)}, {"axis", w.scalar("int32", 1)}},
         {{"real", {"fp32", spectrum}}, {"imaginary", {"fp32", spectrum}}});
    const std::string real2 = m.op("square", {{"x", "real"}}, "real2", spectrum);
    const std::string imaginary2 = m.op("square", {{"x", "imaginary"}}, "imaginary2", spectrum);
    // Power spectrum: real² + imaginary² per bin and frame.
    const std::string power = m.op("add", {{"x", real2}, {"y", imaginary2}}, "power", spectrum);
    const Dims melDims{1, P::melBins, P::melFrames};
    // A [melBins, fftBins] by [fftBins, melFrames] product maps each frame's bins onto mel bands.
    const std::string mel = m.op("matmul",
                                 {{"x", m.uniform("filterbank", {P::melBins, P::fftBins}, 0.0, 0.02)},
                                  {"y", power},
                                  {"transpose_x", w.boolean(false)},
                                  {"transpose_y", w.boolean(false)}},
                                 "mel_power", melDims);
    // The 1e-6 floor keeps the log finite where a band has zero power, as in silence.
    const std::string floored = m.op("add", {{"x", mel}, {"y", m.scalar(1e-6)}}, "mel_floored", melDims);
    const std::string logMel = m.op("log", {{"x", floored}}, "log_mel", melDims);
    const Dims perBin{1, P::melBins, 1};
    // Averages over axis 2 (frames) and keeps it as size 1, so the [1, melBins, 1] result
    // broadcasts against every frame.
    const auto mean = [&](const std::string& x, const std::string& name) {
        return m.op("reduce_mean", {{"x", x}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, name, perBin);
    };
    const std::string centred = m.op("sub", {{"x", logMel}, {"y", mean(logMel, "mel_mean")}}, "centred", melDims);
    const std::string squared = m.op("square", {{"x", centred}}, "centred2", melDims);
    // The 1e-5 floor keeps the square root and the division away from zero for a band that is
    // constant over the window.
    const std::string variance = m.op("add", {{"x", mean(squared, "mel_variance")}, {"y", m.scalar(1e-5)}},
                                      "mel_variance_floored", perBin);
    const std::string deviation = m.op("sqrt", {{"x", variance}}, "mel_deviation", perBin);
    m.op("real_div", {{"x", centred}, {"y", deviation}}, "mel", melDims);
    // Mirrors the convolution's frame count for the real length: 16000 samples give 100 hops plus
    // 1 = 101 frames.
    w.op("floor_div", {{"x", "audio_length"}, {"y", w.scalar("int32", 160)}}, {{"hops", {"int32", {1}}}});
    w.op("add", {{"x", "hops"}, {"y", w.scalar("int32", 1)}}, {{"mel_length", {"int32", {1}}}});
    w.output("mel");
    w.output("mel_length");
    // Records the two products as m, n, k and count: the STFT as 514 filters by frames over 400
    // taps, then the filterbank.
    m.product({2 * P::fftBins, P::melFrames, 400, 1});
    m.product({P::melBins, P::melFrames, P::fftBins, 1});
    m.write(bundle);
    return written(m);
}

// Mel to "encoder" [1, 1024, 188] and "encoder_length" [1].
Written writeEncoder(const fs::path& bundle, WeightFormat format) {
    ModelWriter m(format, 2);
    auto& w = m.bundle();
    // Room for every weight at once (untouched room costs no memory), so none is copied while writing.
    w.reserveWeightBytes(std::size_t{630} << 20 << (format == WeightFormat::float32 ? 2 : 1));
    w.input("mel", {"fp32", {1, P::melBins, P::melFrames}});
    w.input("mel_length", {"int32", {1}});
    const std::string mel = m.toCompute("mel", "mel_compute", {1, P::melBins, P::melFrames});
    // Frames come first and a channel axis is added so frames and mel bins form a one-channel
    // image for 2-D convolutions.
    const std::string timeFirst =
        m.op("transpose", {{"x", mel}, {"perm", w.ints({0, 2, 1})}}, "mel_frames", {1, P::melFrames, P::melBins});
    std::string x = m.op("expand_dims", {{"x", timeFirst}, {"axes", w.ints({1})}}, "mel_image",
                         {1, 1, P::melFrames, P::melBins});
    // Three stride-2 convolutions: a full one, then two depthwise ones each followed by a pointwise one.
    constexpr std::int64_t c = P::subsamplingChannels;
    Dims dims{1, 1, P::melFrames, P::melBins};
    const auto step = [&](std::int64_t in, std::int64_t groups, const std::string& name) {
        // Kernel 3, padding 1, stride 2 gives (d − 1) / 2 + 1: frames 1501 → 751 → 376 → 188 and
        // mel bins 128 → 64 → 32 → 16.
        Dims next{1, c, (dims[2] + 2 - 3) / 2 + 1, (dims[3] + 2 - 3) / 2 + 1};
        x = m.conv(x, name, dims, {in, c, groups, {3, 3}, {2, 2}, {1, 1}});
        // dims changes only after the strided convolution, so the pointwise convolution and ReLU
        // see the reduced shape.
        dims = next;
        // Grouped steps (groups == c, one filter per channel) need the 1×1 convolution to mix
        // channels.
        if (groups != 1) x = m.conv(x, name + "_pointwise", dims, {c, c, 1, {1, 1}, {1, 1}, {0, 0}});
        x = m.op("relu", {{"x", x}}, name + "_relu", dims);
    };
    step(1, 1, "subsampling1");
    step(c, c, "subsampling2");
    step(c, c, "subsampling3");
    // Each subsampled frame flattens to its c channels times the remaining 16 mel positions.
    const std::int64_t flat = c * dims[3];
    // Moving frames ahead of channels makes each frame's channel-by-frequency block contiguous for
    // the reshape.
    x = m.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1, 3})}}, "subsampled_frames",
             {1, P::encoderFrames, c, dims[3]});
    x = m.op("reshape", {{"x", x}, {"shape", w.ints({1, P::encoderFrames, flat})}}, "subsampled",
             {1, P::encoderFrames, flat});
    x = m.linear(x, "subsampling_out", {1, P::encoderFrames, flat}, P::width);
    for (std::int64_t layer = 0; layer < P::layers; ++layer) {
        x = m.conformerLayer(x, "layer" + std::to_string(layer), P::encoderFrames, P::width, P::heads,
                             P::feedForward, P::kernel);
    }
    // The encoder output is channel-first, [1, width, frames], the layout the joint reads one
    // frame of as [1, width, 1].
    x = m.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1})}}, "encoder_compute", {1, P::width, P::encoderFrames});
    m.toFloat32(x, "encoder", {1, P::width, P::encoderFrames});
    // ceil(length / 8): each stride-2 convolution halves the frames, rounding up.
    w.op("add", {{"x", "mel_length"}, {"y", w.scalar("int32", 7)}}, {{"mel_rounded", {"int32", {1}}}});
    // E.g. mel_length 1501 gives 1508 / 8 = 188, the encoder's frame count.
    w.op("floor_div", {{"x", "mel_rounded"}, {"y", w.scalar("int32", 8)}}, {{"encoder_length", {"int32", {1}}}});
    w.output("encoder");
    w.output("encoder_length");
    m.write(bundle);
    return written(m);
}

// One step of the prediction network: the token's embedding through two LSTM layers.
Written writeDecoder(const fs::path& bundle, WeightFormat format) {
    ModelWriter m(format, 3);
    auto& w = m.bundle();
    constexpr std::int64_t h = P::decoderWidth;
    const Dims stateDims{P::decoderLayers, 1, h};
    w.input("targets", {"int32", {1, 1}});
    w.input("target_length", {"int32", {1}});
    w.input("h_in", {"fp32", stateDims});
    w.input("c_in", {"fp32", stateDims});
    // The table has tokens + 1 rows so the blank id, which is P::tokens in the joint's output
    // order, can be embedded too.
    std::string x = m.op("gather",
                         {{"x", m.weights("embedding", {P::tokens + 1, h}, 1.0)},
                          {"indices", "targets"},
                          {"axis", w.scalar("int32", 0)}},
                         "embedded", {1, 1, h});
    const std::string hIn = m.toCompute("h_in", "h_compute", stateDims);
    const std::string cIn = m.toCompute("c_in", "c_compute", stateDims);
    std::vector<std::string> hOut, cOut;
    for (std::int64_t layer = 0; layer < P::decoderLayers; ++layer) {
        const std::string name = "lstm" + std::to_string(layer);
        // Cuts this layer's row out of the stacked [layers, 1, h] state and drops the layer axis,
        // giving the [1, h] the LSTM op takes.
        const auto state = [&](const std::string& from, const std::string& label) {
            const std::string slice = m.op("slice_by_index",
                                           {{"x", from},
                                            {"begin", w.ints({layer, 0, 0})},
                                            {"end", w.ints({layer + 1, 1, h})}},
                                           name + "_" + label + "_slice", {1, 1, h});
            return m.op("squeeze", {{"x", slice}, {"axes", w.ints({0})}}, name + "_" + label, {1, h});
        };
        const double scale = 1.0 / std::sqrt(static_cast<double>(h));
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
        // The next layer reads this layer's output sequence, while each layer's final h and c are
        // kept for the returned state.
        x = name + "_out";
        hOut.push_back(name + "_h_out");
        cOut.push_back(name + "_c_out");
    }
    // Stacking along axis 0 rebuilds the [layers, 1, h] layout of h_in and c_in, so a caller can
    // feed h_out and c_out straight back on the next step.
    const auto stacked = [&](const std::vector<std::string>& parts, const std::string& name) {
        const std::string stack = m.op("stack", {{"values", w.tuple(parts)}, {"axis", w.scalar("int32", 0)}},
                                       name + "_compute", stateDims);
        return m.toFloat32(stack, name, stateDims);
    };
    stacked(hOut, "h_out");
    stacked(cOut, "c_out");
    // Perm {1, 2, 0} turns the [sequence 1, batch 1, h] output into [1, h, 1], the shape of the
    // joint's decoder_step input.
    const std::string steps = m.op("transpose", {{"x", x}, {"perm", w.ints({1, 2, 0})}}, "decoder_compute", {1, h, 1});
    m.toFloat32(steps, "decoder", {1, h, 1});
    w.output("decoder");
    w.output("h_out");
    w.output("c_out");
    m.write(bundle);
    return written(m);
}

// One joint step: token and duration decisions for one encoder frame and one decoder output.
Written writeJoint(const fs::path& bundle, WeightFormat format) {
    ModelWriter m(format, 4);
    auto& w = m.bundle();
    constexpr std::int64_t h = P::decoderWidth;
    // Logits lay out as token ids 0 to tokens − 1, the blank at index tokens, then one logit per
    // duration bin.
    constexpr std::int64_t outputs = P::tokens + 1 + P::durations;
    w.input("encoder_step", {"fp32", {1, P::width, 1}});
    w.input("decoder_step", {"fp32", {1, h, 1}});
    // Converts a [1, size, 1] step input and drops its last axis so a linear layer can take it.
    const auto flat = [&](const std::string& input, std::int64_t size) {
        const std::string x = m.toCompute(input, input + "_compute", {1, size, 1});
        return m.op("reshape", {{"x", x}, {"shape", w.ints({1, size})}}, input + "_flat", {1, size});
    };
    const std::string encoder = m.linear(flat("encoder_step", P::width), "joint_encoder", {1, P::width}, h);
    const std::string decoder = m.linear(flat("decoder_step", h), "joint_decoder", {1, h}, h);
    const std::string sum = m.op("add", {{"x", encoder}, {"y", decoder}}, "joint_sum", {1, h});
    const std::string hidden = m.op("relu", {{"x", sum}}, "joint_hidden", {1, h});
    // Logits of about unit spread; the blank's bias lets it win most frames and the bins of one and two frames
    // most durations, as in speech, so that a window takes a realistic number of decoder and joint steps.
    std::vector<double> bias(static_cast<std::size_t>(outputs), 0.0);
    bias[P::tokens] = 3.0;
    // Duration bin d sits at tokens + 1 + d, so these two indices are bins 1 and 2.
    bias[P::tokens + 2] = 3.0;
    bias[P::tokens + 3] = 3.0;
    const std::string logits = m.op(
        "linear",
        {{"x", hidden},
         {"weight", m.weights("joint_out_weight", {outputs, h}, 3.0 / std::sqrt(static_cast<double>(h)))},
         {"bias", m.values("joint_out_bias", {outputs}, bias)}},
        "logits", {1, outputs});
    m.product({1, outputs, h, 1});
    const std::string logits4 =
        m.op("reshape", {{"x", logits}, {"shape", w.ints({1, 1, 1, outputs})}}, "logits4", {1, 1, 1, outputs});
    // Splits the last axis into the token-plus-blank logits and the duration logits.
    w.op("split",
         {{"x", logits4}, {"split_sizes", w.ints({P::tokens + 1, P::durations})}, {"axis", w.scalar("int32", -1)}},
         {{"token_logits", {m.dtype(), {1, 1, 1, P::tokens + 1}}},
          {"duration_logits", {m.dtype(), {1, 1, 1, P::durations}}}});
    const std::string probabilities = m.op("softmax", {{"x", "token_logits"}, {"axis", w.scalar("int32", -1)}},
                                           "token_probabilities", {1, 1, 1, P::tokens + 1});
    const auto argmax = [&](const std::string& x, const std::string& name) {
        w.op("reduce_argmax", {{"x", x}, {"axis", w.scalar("int32", -1)}, {"keep_dims", w.boolean(false)}},
             {{name, {"int32", {1, 1, 1}}}});
    };
    // Argmax of the logits gives the same id as argmax of the softmax, which is kept only for the
    // probability.
    argmax("token_logits", "token_id");
    // The token's probability is the largest softmax value, computed over the token part only, so
    // durations never dilute it.
    const std::string best = m.op("reduce_max",
                                  {{"x", probabilities}, {"axes", w.ints({-1})}, {"keep_dims", w.boolean(false)}},
                                  "token_prob_compute", {1, 1, 1});
    m.toFloat32(best, "token_prob", {1, 1, 1});
    argmax("duration_logits", "duration");
    w.output("token_id");
    w.output("token_prob");
    w.output("duration");
    m.write(bundle);
    return written(m);
}

void writeVocabulary(const fs::path& file) {
    nlohmann::json vocabulary = nlohmann::json::object();
    for (std::int64_t id = 0; id < P::tokens; ++id) vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    std::ofstream(file) << vocabulary.dump();
}

const char* const kRecord = "products.txt";
// Changes whenever what the models compute changes, so that older folders are written anew.
constexpr int kRecordVersion = 2;

void writeRecord(const fs::path& file, const ParakeetProducts& products) {
    std::ofstream out(file);
    out << "version " << kRecordVersion << "\n";
    out << "weights " << products.weightBytes << "\n";
    for (const auto& [name, list] : {std::pair{"preprocessor", &products.preprocessor},
                                     std::pair{"encoder", &products.encoder}, std::pair{"decoder", &products.decoder},
                                     std::pair{"joint", &products.joint}}) {
        // One line per product, e.g. "preprocessor 514 1501 400 1" for the STFT.
        for (const Product& p : *list) out << name << " " << p.m << " " << p.n << " " << p.k << " " << p.count << "\n";
    }
    // The stream is checked once after all writes, since a failed write leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

ParakeetProducts writeParakeetModels(const fs::path& folder, WeightFormat format) {
    // Clearing the folder first means no file of an earlier set survives beside the new one.
    fs::remove_all(folder);
    fs::create_directories(folder);
    ParakeetProducts products;
    // Stores a bundle's products in its list and adds its weight bytes to the set's total.
    const auto take = [&products](std::vector<Product>& list, const Written& made) {
        list = made.products;
        products.weightBytes += made.weightBytes;
    };
    take(products.preprocessor, writePreprocessor(folder / "Preprocessor.mlmodelc"));
    take(products.encoder, writeEncoder(folder / "Encoder.mlmodelc", format));
    take(products.decoder, writeDecoder(folder / "Decoder.mlmodelc", format));
    take(products.joint, writeJoint(folder / "JointDecisionv3.mlmodelc", format));
    writeVocabulary(folder / "parakeet_vocab.json");
    // The record is written last, so a run that stops early leaves no record and the next
    // readParakeetProducts returns nothing, causing a rewrite.
    writeRecord(folder / kRecord, products);
    return products;
}

std::optional<ParakeetProducts> readParakeetProducts(const fs::path& folder) {
    std::ifstream in(folder / kRecord);
    std::string versionLine;
    // A missing file fails getline, so it yields std::nullopt just as a different version does.
    if (!std::getline(in, versionLine) || versionLine != "version " + std::to_string(kRecordVersion)) {
        return std::nullopt;
    }
    ParakeetProducts products;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        // The weights line carries only the total byte count, not a product.
        if (name == "weights") {
            fields >> products.weightBytes;
            continue;
        }
        Product p;
        fields >> p.m >> p.n >> p.k >> p.count;
        // Lines are read in file order, so each bundle's products keep the order they were written
        // in; lines with other names are read and dropped.
        if (name == "preprocessor") products.preprocessor.push_back(p);
        if (name == "encoder") products.encoder.push_back(p);
        if (name == "decoder") products.decoder.push_back(p);
        if (name == "joint") products.joint.push_back(p);
    }
    return products;
}

}  // namespace tallowin::benchmark
