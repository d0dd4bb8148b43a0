/*
 * Builds tiny model bundles whose outputs are read straight from the input samples, so a test can
 * dictate the token, duration bin and probability for each encoder frame. Each frame f takes
 * samples f*1280 to f*1280+2 as its code, which `frameCodedSamples` writes and `addScriptPicking`
 * reads back. The joint emits that token unless it is 0 or equals the token the decoder holds.
 * Bundles are written with or without a fused encoder to match an AsrModelVersion, and can then be
 * loaded as AsrModels.
 */
#include "Support/FrameCodedModels.hpp"

#include <optional>

#include "Support/BundleWriter.hpp"

namespace sonoscribe::test {

namespace {

// Number of input samples the preprocessor accepts.
constexpr std::int64_t window = 240000;
constexpr std::int64_t frames = 188;  // ceil(240000 / 1280)

// "mel" [1, 188, 3]: samples f * 1280, f * 1280 + 1 and f * 1280 + 2 of every frame f.
void addScriptPicking(BundleWriter& model) {
    std::vector<std::string> channels;
    for (int channel = 0; channel < 3; ++channel) {
        const std::string name = "channel" + std::to_string(channel);
        // Starting at `channel` with stride 1280 up to 240000, the slice takes ceil((240000 -
        // channel) / 1280) samples, which is 188 for channels 0, 1 and 2.
        model.op("slice_by_index",
                 {{"x", "audio_signal"},
                  {"begin", model.ints({0, channel})},
                  {"end", model.ints({1, window})},
                  {"stride", model.ints({1, 1280})}},
                 {{name, {"fp32", {1, frames}}}});
        channels.push_back(name);
    }
    // Stacking on axis 2 puts the three picks of a frame side by side: [1, 188, 3].
    model.op("stack", {{"values", BundleWriter::tuple(channels)}, {"axis", model.scalar("int32", 2)}},
             {{"mel", {"fp32", {1, frames, 3}}}});
    // Multiplying by 1 copies the length unchanged.
    model.op("mul", {{"x", "audio_length"}, {"y", model.scalar("int32", 1)}}, {{"mel_length", {"int32", {1}}}});
}

// "encoder" [1, width, 188] (the script padded with zero channels) and "encoder_length" from "mel" and
// "mel_length".
void addEncoding(BundleWriter& model, std::int64_t width) {
    // Zero-pads the last axis from 3 to `width`, so channels 0 to 2 still hold code, bin and
    // probability.
    model.op("pad",
             {{"x", "mel"},
              {"pad", model.ints({0, 0, 0, 0, 0, width - 3})},
              {"mode", model.string("constant")},
              {"constant_val", model.scalar("fp32", 0)}},
             {{"padded", {"fp32", {1, frames, width}}}});
    model.op("transpose", {{"x", "padded"}, {"perm", model.ints({0, 2, 1})}},
             {{"encoder", {"fp32", {1, width, frames}}}});
    // (length + 1279) floor-divided by 1280 is the frame count rounded up: 1281 samples give 2,
    // and 240000 give 188.
    model.op("add", {{"x", "mel_length"}, {"y", model.scalar("int32", 1279)}}, {{"rounded", {"int32", {1}}}});
    model.op("floor_div", {{"x", "rounded"}, {"y", model.scalar("int32", 1280)}}, {{"encoder_length", {"int32", {1}}}});
}

void writePreprocessor(const std::filesystem::path& path, std::optional<std::int64_t> fusedWidth) {
    BundleWriter model;
    model.input("audio_signal", {"fp32", {1, window}});
    model.input("audio_length", {"int32", {1}});
    addScriptPicking(model);
    if (fusedWidth) {
        addEncoding(model, *fusedWidth);
        model.output("encoder");
        model.output("encoder_length");
    } else {
        model.output("mel");
        model.output("mel_length");
    }
    model.write(path);
}

void writeEncoder(const std::filesystem::path& path) {
    BundleWriter model;
    model.input("mel", {"fp32", {1, frames, 3}});
    model.input("mel_length", {"int32", {1}});
    addEncoding(model, 1024);
    model.output("encoder");
    model.output("encoder_length");
    model.write(path);
}

void writeDecoder(const std::filesystem::path& path, std::int64_t layers) {
    BundleWriter model;
    model.input("targets", {"int32", {1, 1}});
    model.input("target_length", {"int32", {1}});
    model.input("h_in", {"fp32", {layers, 1, 640}});
    model.input("c_in", {"fp32", {layers, 1, 640}});
    // The decoder output carries the last target token in channel 0 of 640 and zeros elsewhere.
    model.op("cast", {{"x", "targets"}, {"dtype", model.string("fp32")}}, {{"target", {"fp32", {1, 1}}}});
    model.op("expand_dims", {{"x", "target"}, {"axes", model.ints({2})}}, {{"target3", {"fp32", {1, 1, 1}}}});
    model.op("pad",
             {{"x", "target3"},
              {"pad", model.ints({0, 0, 0, 639, 0, 0})},
              {"mode", model.string("constant")},
              {"constant_val", model.scalar("fp32", 0)}},
             {{"decoder", {"fp32", {1, 640, 1}}}});
    // Adds 1 to the hidden state on each step and passes the cell state through unchanged.
    model.op("add", {{"x", "h_in"}, {"y", model.scalar("fp32", 1)}}, {{"h_out", {"fp32", {layers, 1, 640}}}});
    model.op("mul", {{"x", "c_in"}, {"y", model.scalar("fp32", 1)}}, {{"c_out", {"fp32", {layers, 1, 640}}}});
    model.output("decoder");
    model.output("h_out");
    model.output("c_out");
    model.write(path);
}

// `width` must match the encoder's hidden size, since only channels 0 to 2 of `encoder_step` are
// read.
void writeJoint(const std::filesystem::path& path, std::int64_t blankId, std::int64_t width) {
    BundleWriter model;
    model.input("encoder_step", {"fp32", {1, width, 1}});
    model.input("decoder_step", {"fp32", {1, 640, 1}});
    auto channel = [&](const std::string& input, int index, const std::string& name) {
        model.op("slice_by_index",
                 {{"x", input}, {"begin", model.ints({0, index, 0})}, {"end", model.ints({1, index + 1, 1})}},
                 {{name, {"fp32", {1, 1, 1}}}});
    };
    channel("encoder_step", 0, "code");
    channel("encoder_step", 1, "bin");
    channel("encoder_step", 2, "probability");
    channel("decoder_step", 0, "held");
    // Emits the frame's code only when it is non-zero and differs from the token held by the
    // decoder; otherwise it emits `blankId`. A code of 5 right after an emitted 5 therefore gives
    // blank.
    model.op("not_equal", {{"x", "code"}, {"y", "held"}}, {{"fresh", {"bool", {1, 1, 1}}}});
    model.op("not_equal", {{"x", "code"}, {"y", model.scalar("fp32", 0)}}, {{"coded", {"bool", {1, 1, 1}}}});
    model.op("logical_and", {{"x", "fresh"}, {"y", "coded"}}, {{"emit", {"bool", {1, 1, 1}}}});
    model.op("select", {{"cond", "emit"}, {"a", "code"}, {"b", model.scalar("fp32", static_cast<double>(blankId))}},
             {{"chosen", {"fp32", {1, 1, 1}}}});
    model.op("cast", {{"x", "chosen"}, {"dtype", model.string("int32")}}, {{"token_id", {"int32", {1, 1, 1}}}});
    model.op("mul", {{"x", "probability"}, {"y", model.scalar("fp32", 1)}}, {{"token_prob", {"fp32", {1, 1, 1}}}});
    // The duration comes straight from the frame's bin channel.
    model.op("cast", {{"x", "bin"}, {"dtype", model.string("int32")}}, {{"duration", {"int32", {1, 1, 1}}}});
    model.output("token_id");
    model.output("token_prob");
    model.output("duration");
    model.write(path);
}

}  // namespace

// Writes the non-fused layout with a 2-layer decoder and hidden size 1024 under the file names in
// `files`.
std::filesystem::path writeFrameCodedBundles(const std::filesystem::path& folder, std::int64_t blankId,
                                             const FrameCodedFiles& files) {
    std::filesystem::create_directories(folder);
    writePreprocessor(folder / files.preprocessor, std::nullopt);
    writeEncoder(folder / files.encoder);
    writeDecoder(folder / files.decoder, 2);
    writeJoint(folder / files.joint, blankId, 1024);
    return folder;
}

std::filesystem::path writeFrameCodedBundles(const std::filesystem::path& folder, AsrModelVersion version) {
    std::filesystem::create_directories(folder);
    // With a fused encoder, the preprocessor produces the encoder output itself, so no separate
    // encoder bundle is written.
    const std::optional<std::int64_t> fusedWidth =
        version.hasFusedEncoder() ? std::optional(version.encoderHiddenSize()) : std::nullopt;
    writePreprocessor(folder / version.preprocessorFileName(), fusedWidth);
    if (!fusedWidth) {
        writeEncoder(folder / version.encoderFileName());
    }
    writeDecoder(folder / version.decoderFileName(), version.decoderLayers());
    writeJoint(folder / version.jointFileName(), version.blankId(), version.encoderHiddenSize());
    return folder;
}

void writeFixedScriptPreprocessor(const std::filesystem::path& folder, const std::vector<FrameCode>& codes,
                                  const FrameCodedFiles& files) {
    std::vector<double> script(static_cast<std::size_t>(frames) * 3, 0.0);
    for (const FrameCode& code : codes) {
        // Codes for frames outside 0 to 187 are skipped.
        if (code.frame >= 0 && code.frame < frames) {
            const auto at = static_cast<std::size_t>(code.frame) * 3;
            script[at] = static_cast<double>(code.token);
            script[at + 1] = static_cast<double>(code.durationBin);
            script[at + 2] = code.probability;
        }
    }
    BundleWriter model;
    model.input("audio_signal", {"fp32", {1, window}});
    model.input("audio_length", {"int32", {1}});
    // The script is a constant, so the preprocessor's output ignores the audio samples entirely.
    const std::string fixed = model.constant("script", {"fp32", {1, frames, 3}}, script);
    model.op("mul", {{"x", fixed}, {"y", model.scalar("fp32", 1)}}, {{"mel", {"fp32", {1, frames, 3}}}});
    model.op("mul", {{"x", "audio_length"}, {"y", model.scalar("int32", 1)}}, {{"mel_length", {"int32", {1}}}});
    model.output("mel");
    model.output("mel_length");
    // Clears whatever already sits at the preprocessor path before the new bundle is written
    // there.
    std::filesystem::remove_all(folder / files.preprocessor);
    model.write(folder / files.preprocessor);
}

AsrModels makeFrameCodedModels(const std::filesystem::path& folder, AsrModelVersion version, Vocabulary vocabulary) {
    writeFrameCodedBundles(folder, version);
    AsrModels models;
    // Loads exactly the bundles `writeFrameCodedBundles` wrote for `version`; the encoder stays
    // unset when it is fused.
    models.preprocessor = MLModel::load(folder / version.preprocessorFileName());
    if (!version.hasFusedEncoder()) {
        models.encoder = MLModel::load(folder / version.encoderFileName());
    }
    models.decoder = MLModel::load(folder / version.decoderFileName());
    models.joint = MLModel::load(folder / version.jointFileName());
    models.configuration = AsrModels::defaultConfiguration();
    models.vocabulary = std::move(vocabulary);
    models.version = version;
    return models;
}

std::vector<float> frameCodedSamples(std::int64_t sampleCount, const std::vector<FrameCode>& codes) {
    std::vector<float> samples(static_cast<std::size_t>(sampleCount), 0.0f);
    for (const FrameCode& code : codes) {
        // A code is dropped unless all three of its samples fit: with 2560 samples, frame 1 (at
        // 1280) fits while frame 2 (at 2560) does not.
        const auto at = static_cast<std::size_t>(code.frame * 1280);
        if (at + 2 < samples.size()) {
            samples[at] = static_cast<float>(code.token);
            samples[at + 1] = static_cast<float>(code.durationBin);
            samples[at + 2] = code.probability;
        }
    }
    return samples;
}

}  // namespace sonoscribe::test
