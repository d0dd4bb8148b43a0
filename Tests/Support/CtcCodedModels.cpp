/*
 * Writes and serves a tiny CTC spotter pair in which the audio samples themselves encode the piece
 * expected in each 0.1 s frame. The mel model samples every 1,600th value into [1, 1, 150]
 * features. The encoder maps each frame's code to a one-hot logit row, and ctcCodedSamples
 * produces matching audio. makeCtcCodedModels loads the written bundles into a CtcModels record.
 * serveCtcCodedRepositories registers the default pair with a FakeModelHub under every variant's
 * repository.
 */
#include "Support/CtcCodedModels.hpp"

#include "Sonoscribe/ModelNames.hpp"
#include "Support/BundleWriter.hpp"

namespace sonoscribe::test {

namespace {

// 240000 / 1600 = 150 frames per window.
constexpr std::int64_t frames = ctcCodedWindow / ctcCodedSamplesPerFrame;  // 150

void writeMel(const std::filesystem::path& path, const CtcCodedOptions& options) {
    BundleWriter model;
    const std::string& type = options.audioType;
    // Rank 2 declares [1, 240000]; any other rank declares a flat [240000], which is batched below
    // with expand_dims.
    model.input("audio", {type, options.audioRank == 2 ? std::vector<std::int64_t>{1, ctcCodedWindow}
                                                       : std::vector<std::int64_t>{ctcCodedWindow}});
    model.input("audio_length", {"int32", {1}});
    std::string audio = "audio";
    if (options.audioRank != 2) {
        model.op("expand_dims", {{"x", "audio"}, {"axes", model.ints({0})}},
                 {{"batched", {type, {1, ctcCodedWindow}}}});
        audio = "batched";
    }
    // A stride of 1600 over 240000 samples keeps samples 0, 1600, …, 238400, so frame f reads
    // sample f * 1600.
    model.op("slice_by_index",
             {{"x", audio},
              {"begin", model.ints({0, 0})},
              {"end", model.ints({1, ctcCodedWindow})},
              {"stride", model.ints({1, ctcCodedSamplesPerFrame})}},
             {{"picked", {type, {1, frames}}}});
    std::string codes = "picked";
    // Audio of any other type is cast, so the features are always fp32.
    if (type != "fp32") {
        model.op("cast", {{"x", "picked"}, {"dtype", model.string("fp32")}}, {{"codes", {"fp32", {1, frames}}}});
        codes = "codes";
    }
    model.op("expand_dims", {{"x", codes}, {"axes", model.ints({1})}},
             {{"melspectrogram_features", {"fp32", {1, 1, frames}}}});
    model.output("melspectrogram_features");
    // (audio_length + 1599) floor-divided by 1600 is a ceiling division: 1600 samples give 1 frame
    // and 1601 give 2.
    if (options.melLength) {
        model.op("add", {{"x", "audio_length"}, {"y", model.scalar("int32", ctcCodedSamplesPerFrame - 1)}},
                 {{"rounded", {"int32", {1}}}});
        model.op("floor_div", {{"x", "rounded"}, {"y", model.scalar("int32", ctcCodedSamplesPerFrame)}},
                 {{"mel_length", {"int32", {1}}}});
        model.output("mel_length");
    }
    model.write(path);
}

// One CTC output named `name` from the one-hot pieces, peaking at `peak`, in the options' rank and type.
void addOutput(BundleWriter& model, const std::string& name, double peak, const CtcCodedOptions& options) {
    const std::int64_t v = options.pieces;
    const std::string logits = name + "_logits";
    // The one-hot puts `peak` at each frame's piece and 0 elsewhere; with the defaults, a frame
    // with piece 5 in the raw output reads 20 at index 5.
    model.op("one_hot",
             {{"indices", "pieces"},
              {"one_hot_vector_size", model.scalar("int32", static_cast<double>(v))},
              {"axis", model.scalar("int32", -1)},
              {"on_value", model.scalar("fp32", peak)},
              {"off_value", model.scalar("fp32", 0)}},
             {{logits, {"fp32", {1, frames, v}}}});
    std::string shaped = logits;
    std::vector<std::int64_t> shape{1, frames, v};
    // Rank 4 transposes to [1,V,150] and inserts an axis to get [1,V,1,150]; rank 2 drops the
    // batch to get [150,V]; any other rank keeps [1,150,V].
    if (options.outputRank == 4) {
        model.op("transpose", {{"x", logits}, {"perm", model.ints({0, 2, 1})}},
                 {{name + "_t", {"fp32", {1, v, frames}}}});
        shape = {1, v, 1, frames};
        model.op("expand_dims", {{"x", name + "_t"}, {"axes", model.ints({2})}}, {{name + "_r", {"fp32", shape}}});
        shaped = name + "_r";
    } else if (options.outputRank == 2) {
        shape = {frames, v};
        model.op("reshape", {{"x", logits}, {"shape", model.ints(shape)}}, {{name + "_r", {"fp32", shape}}});
        shaped = name + "_r";
    }
    // Multiplying by one gives the fp32 result the output's name, as the cast does for other
    // types.
    if (options.outputType == "fp32") {
        model.op("mul", {{"x", shaped}, {"y", model.scalar("fp32", 1)}}, {{name, {"fp32", shape}}});
    } else {
        model.op("cast", {{"x", shaped}, {"dtype", model.string(options.outputType)}},
                 {{name, {options.outputType, shape}}});
    }
    model.output(name);
}

void writeEncoder(const std::filesystem::path& path, const CtcCodedOptions& options) {
    BundleWriter model;
    model.input("melspectrogram_features", {"fp32", {1, 1, frames}});
    model.input("mel_length", {"int32", {1}});
    model.input("input_1", {"fp16", {1, 1, 1, 1}});
    model.op("reshape", {{"x", "melspectrogram_features"}, {"shape", model.ints({1, frames})}},
             {{"codes", {"fp32", {1, frames}}}});
    model.op("cast", {{"x", "codes"}, {"dtype", model.string("int32")}}, {{"ids", {"int32", {1, frames}}}});
    // Frames whose code is 0 are mapped to pieces - 1, the blank (31 by default), so silent frames
    // peak at the blank; other codes pass through as their own piece.
    model.op("equal", {{"x", "ids"}, {"y", model.scalar("int32", 0)}}, {{"silent", {"bool", {1, frames}}}});
    model.op("select",
             {{"cond", "silent"},
              {"a", model.scalar("int32", static_cast<double>(options.pieces - 1))},
              {"b", "ids"}},
             {{"pieces", {"int32", {1, frames}}}});
    // The raw output peaks at options.scale and the head output at 1.0; the two flags
    // independently decide which of them are written.
    if (options.rawOutput) addOutput(model, "ctc_head_raw_output", options.scale, options);
    if (options.headOutput) addOutput(model, "ctc_head_output", 1.0, options);
    model.write(path);
}

}  // namespace

std::filesystem::path writeCtcCodedBundles(const std::filesystem::path& folder, const CtcCodedOptions& options) {
    std::filesystem::create_directories(folder);
    writeMel(folder / ModelNames::CTC::melSpectrogramPath, options);
    writeEncoder(folder / ModelNames::CTC::audioEncoderPath, options);
    return folder;
}

CtcModels makeCtcCodedModels(const std::filesystem::path& folder, const CtcCodedOptions& options,
                             Vocabulary vocabulary) {
    writeCtcCodedBundles(folder, options);
    CtcModels models;
    models.configuration = CtcModels::defaultConfiguration();
    models.melSpectrogram = MLModel::load(folder / ModelNames::CTC::melSpectrogramPath, models.configuration);
    models.encoder = MLModel::load(folder / ModelNames::CTC::audioEncoderPath, models.configuration);
    models.vocabulary = std::move(vocabulary);
    models.directory = folder;
    return models;
}

void serveCtcCodedRepositories(tallowin::test::FakeModelHub& hub, const std::filesystem::path& staging,
                               const std::string& vocabularyJson, const std::string& tokenizerJson) {
    // The staging bundles use the default options, so every variant is served the same pair.
    writeCtcCodedBundles(staging);
    for (CtcModelVariant variant : CtcModelVariant::allCases()) {
        const std::string repo = variant.repo().remotePath();
        for (std::string_view bundle : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
            hub.addFolder(repo, std::string(bundle), staging / bundle);
        }
        hub.addFile(repo, std::string(ModelNames::CTC::vocabularyPath), vocabularyJson);
        hub.addFile(repo, "tokenizer.json", tokenizerJson);
    }
}

std::vector<float> ctcCodedSamples(std::int64_t sampleCount, const std::vector<CtcCode>& codes) {
    std::vector<float> samples(static_cast<std::size_t>(sampleCount), 0.0f);
    for (const CtcCode& code : codes) {
        // Each code goes to sample frame * 1600, and codes whose sample falls outside [0,
        // sampleCount) are dropped; a later code for the same frame overwrites an earlier one. For
        // example, {frame 2, piece 7} sets sample 3200 to 7.
        const std::int64_t at = code.frame * ctcCodedSamplesPerFrame;
        if (at >= 0 && at < sampleCount) samples[static_cast<std::size_t>(at)] = static_cast<float>(code.piece);
    }
    return samples;
}

}  // namespace sonoscribe::test
