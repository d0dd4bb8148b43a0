/*
 * Writes tiny Paraformer and SenseVoice bundle folders whose audio is a script, and publishes them
 * through a FakeModelHub. samples() and utterance() lay out each 560-value frame with alpha, token
 * id and spread in its first three values, each divided by kScale. The preprocessor only reshapes
 * the waveform into those frames. The Paraformer encoder keeps each frame's first 512 values, CIF
 * alphas reads value 0, and the decoder reads the id and spread back from its "ac" input. The
 * SenseVoice encoder uses value 1 as its code and appends its query tokens. Both decoders turn
 * their codes into score peaks through peakScores().
 */
#include "Support/ParaformerBundles.hpp"

#include <nlohmann/json.hpp>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kWidth = 560;
constexpr double kScale = 32768.0;
// These are the sequence lengths that enumerated inputs accept, each as [1, bucket, width].
const std::vector<std::int64_t> kBuckets{128, 256, 512, 1024, 1800};

std::vector<std::vector<std::int64_t>> bucketShapes(std::int64_t width) {
    std::vector<std::vector<std::int64_t>> shapes;
    for (std::int64_t bucket : kBuckets) shapes.push_back({1, bucket, width});
    return shapes;
}

void speechInput(BundleWriter& model) {
    model.enumeratedInput("speech", {"fp32", {1, 128, kWidth}}, bucketShapes(kWidth));
    model.input("speech_lengths", {"int32", {1}});
}

// "<name>" [1, -1]: value `index` of every row of a [1, rows, width] variable.
void column(BundleWriter& model, const std::string& x, std::int64_t index, const std::string& name) {
    // Axes 0 and 1 are taken whole through the end mask, and the one-wide axis 2 is squeezed away,
    // leaving [1, rows].
    model.op("slice_by_index",
             {{"x", x},
              {"begin", model.ints({0, 0, index})},
              {"end", model.ints({1, 0, index + 1})},
              {"end_mask", model.bools({true, true, false})},
              {"squeeze_mask", model.bools({false, false, true})}},
             {{name, {"fp32", {1, -1}}}});
}

// `name` [1, rows, kVocabularySize] = -(j - code)^2 (minus spread² inside the square when given), code [1, rows, 1].
void peakScores(BundleWriter& model, const std::string& code, std::int64_t rows, const std::string& spread,
                const std::string& name) {
    std::vector<double> ids;
    for (std::int64_t j = 0; j < ParaformerBundles::kVocabularySize; ++j) ids.push_back(static_cast<double>(j));
    const std::string idRow = model.constant("ids", {"fp32", {ParaformerBundles::kVocabularySize}}, ids);
    const BundleWriter::Type scores{"fp32", {1, rows, ParaformerBundles::kVocabularySize}};
    // The ids [V] broadcast against the code [1, rows, 1], giving j − code for every id and row.
    model.op("sub", {{"x", idRow}, {"y", code}}, {{"distance", scores}});
    model.op("mul", {{"x", "distance"}, {"y", "distance"}}, {{"squared", scores}});
    std::string gap = "squared";
    if (!spread.empty()) {
        model.op("mul", {{"x", spread}, {"y", spread}}, {{"spread2", {"fp32", {1, rows, 1}}}});
        // With a spread, the score is -((j − code)² − spread²)², which peaks at 0 on j = code ±
        // spread. For example, code 7 with spread 2 scores 0 at ids 5 and 9 and -16 at id 7. A
        // spread of 0 peaks at the code alone.
        model.op("sub", {{"x", "squared"}, {"y", "spread2"}}, {{"offset", scores}});
        model.op("mul", {{"x", "offset"}, {"y", "offset"}}, {{"gap", scores}});
        gap = "gap";
    }
    model.op("mul", {{"x", gap}, {"y", model.scalar("fp32", -1)}}, {{name, scores}});
}

void publish(tallowin::test::FakeModelHub& hub, Repo repo, const fs::path& folder) {
    // Only the folder's top level is walked. Subfolders such as .mlmodelc bundles are added as
    // folders, and plain files are read and added by their contents.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            hub.addFolder(repo.remotePath(), name, entry.path());
        } else {
            hub.addFile(repo.remotePath(), name, tallowin::test::readFile(entry.path()));
        }
    }
}

}  // namespace

std::vector<std::string> ParaformerBundles::vocabulary() {
    return {"<blank>",   "<s>",        "</s>",    "你",          "好",      "世",
            "界",        "▁hello",     "▁world",  "<|zh|>",      "<|en|>",  "<|NEUTRAL|>",
            "<|Speech|>", "<|withitn|>", "<|woitn|>", "<|EMO_UNKNOWN|>", "▁", "x",
            "y",         "✗"};
}

std::string ParaformerBundles::vocabularyJson() { return nlohmann::json(vocabulary()).dump(); }

void ParaformerBundles::writePreprocessor(const fs::path& bundle) {
    BundleWriter model;
    // Dimension 1 is bounded by 1 and -1. The reshape below needs the sample count to be a
    // multiple of kWidth.
    model.rangeInput("waveform", {"fp32", {1, kWidth}}, {{1, 1}, {1, -1}});
    model.op("reshape", {{"x", "waveform"}, {"shape", model.ints({1, -1, kWidth})}},
             {{"features", {"fp32", {1, -1, kWidth}}}});
    model.output("features");
    model.write(bundle);
}

void ParaformerBundles::writeParaformerEncoder(const fs::path& bundle) {
    BundleWriter model;
    speechInput(model);
    // Keeps values 0 to 511 of each frame, so alpha, id and spread pass through into enc_out.
    model.op("slice_by_index",
             {{"x", "speech"},
              {"begin", model.ints({0, 0, 0})},
              {"end", model.ints({1, 0, 512})},
              {"end_mask", model.bools({true, true, false})}},
             {{"enc_out", {"fp32", {1, -1, 512}}}});
    model.output("enc_out");
    model.write(bundle);
}

void ParaformerBundles::writeCifAlphas(const fs::path& bundle) {
    BundleWriter model;
    model.enumeratedInput("enc_out", {"fp32", {1, 128, 512}}, bucketShapes(512));
    // Alpha is value 0 of each enc_out row.
    column(model, "enc_out", 0, "alphas");
    model.output("alphas");
    model.write(bundle);
}

void ParaformerBundles::writeParaformerDecoder(const fs::path& bundle) {
    BundleWriter model;
    model.input("enc", {"fp32", {1, 512, 512}});
    model.input("elen", {"int32", {1}});
    model.input("ac", {"fp32", {1, 128, 512}});
    model.input("tn", {"int32", {1}});
    // Column 1 of "ac" becomes the code and column 2 the spread. The logits depend on these two
    // columns alone.
    for (const auto& [index, name] : {std::pair<std::int64_t, std::string>{1, "code"}, {2, "spread"}}) {
        model.op("slice_by_index",
                 {{"x", "ac"}, {"begin", model.ints({0, 0, index})}, {"end", model.ints({1, 128, index + 1})}},
                 {{name, {"fp32", {1, 128, 1}}}});
    }
    peakScores(model, "code", 128, "spread", "logits");
    model.output("logits");
    model.write(bundle);
}

void ParaformerBundles::writeSenseVoiceEncoder(const fs::path& bundle) {
    BundleWriter model;
    speechInput(model);
    model.input("language", {"int32", {1}});
    model.input("textnorm", {"int32", {1}});
    const BundleWriter::Type row{"fp32", {1, -1}};
    const BundleWriter::Type mask{"bool", {1, -1}};
    // Value 1 of each frame is the scripted token id.
    column(model, "speech", 1, "frameIds");
    // Appends four zeros to the row. The exclusive cumsum of ones then numbers the positions 0 to
    // T + 3.
    model.op("pad",
             {{"x", "frameIds"},
              {"pad", model.ints({0, 0, 0, 4})},
              {"mode", model.string("constant")},
              {"constant_val", model.scalar("fp32", 0)}},
             {{"padded", row}});
    model.op("fill_like", {{"ref_tensor", "padded"}, {"value", model.scalar("fp32", 1)}}, {{"ones", row}});
    model.op("cumsum", {{"x", "ones"}, {"axis", model.scalar("int32", 1)}, {"exclusive", model.boolean(true)}},
             {{"position", row}});
    for (const char* name : {"speech_lengths", "language", "textnorm"}) {
        model.op("cast", {{"x", name}, {"dtype", model.string("fp32")}},
                 {{std::string(name) + "_f", {"fp32", {1}}}});
    }
    model.op("add", {{"x", "speech_lengths_f"}, {"y", model.scalar("fp32", 1)}}, {{"afterLanguage", {"fp32", {1}}}});
    model.op("add", {{"x", "speech_lengths_f"}, {"y", model.scalar("fp32", 4)}}, {{"afterQueries", {"fp32", {1}}}});
    // With L = speech_lengths, positions below L keep the frame id, L takes the language and L + 1
    // the text norm. L + 2 and L + 3 get 0, and positions from L + 4 on get kBeyondId. For
    // example, T = 128 and L = 3 give positions 0–2 frames, 3 language, 4 text norm, 5–6 zero and
    // 7–131 kBeyondId.
    model.op("less", {{"x", "position"}, {"y", "speech_lengths_f"}}, {{"isFrame", mask}});
    model.op("equal", {{"x", "position"}, {"y", "speech_lengths_f"}}, {{"isLanguage", mask}});
    model.op("equal", {{"x", "position"}, {"y", "afterLanguage"}}, {{"isTextNorm", mask}});
    model.op("greater_equal", {{"x", "position"}, {"y", "afterQueries"}}, {{"isBeyond", mask}});
    model.op("select",
             {{"cond", "isBeyond"},
              {"a", model.scalar("fp32", static_cast<double>(kBeyondId))},
              {"b", model.scalar("fp32", 0)}},
             {{"beyond", row}});
    // The conditions are disjoint, so the nesting only chooses which value fills each position;
    // anything that is neither a frame nor a query falls through to "beyond".
    model.op("select", {{"cond", "isTextNorm"}, {"a", "textnorm_f"}, {"b", "beyond"}}, {{"queries2", row}});
    model.op("select", {{"cond", "isLanguage"}, {"a", "language_f"}, {"b", "queries2"}}, {{"queries", row}});
    model.op("select", {{"cond", "isFrame"}, {"a", "padded"}, {"b", "queries"}}, {{"code2", row}});
    model.op("expand_dims", {{"x", "code2"}, {"axes", model.ints({2})}}, {{"code", {"fp32", {1, -1, 1}}}});
    // With no spread, each row's arg-max is its code.
    peakScores(model, "code", -1, "", "ctc_logits");
    model.output("ctc_logits");
    model.write(bundle);
}

fs::path ParaformerBundles::writeParaformerFolder(const fs::path& folder) {
    namespace names = ModelNames::ParaformerZh;
    fs::create_directories(folder);
    writePreprocessor(folder / names::preprocessorFile);
    writeParaformerEncoder(folder / names::encoderFile);
    // The int8 variants are the same model as the full-precision ones.
    writeParaformerEncoder(folder / names::encoderInt8File);
    writeCifAlphas(folder / names::cifAlphasFile);
    writeParaformerDecoder(folder / names::decoderFile);
    writeParaformerDecoder(folder / names::decoderInt8File);
    tallowin::test::writeFile(folder / names::vocabularyFile, vocabularyJson());
    return folder;
}

fs::path ParaformerBundles::writeSenseVoiceFolder(const fs::path& folder) {
    namespace names = ModelNames::SenseVoice;
    fs::create_directories(folder);
    writePreprocessor(folder / names::preprocessorFile);
    for (std::string_view encoder : {names::encoderFile, names::encoderInt8File, names::encoderFp32File}) {
        writeSenseVoiceEncoder(folder / encoder);
    }
    tallowin::test::writeFile(folder / names::vocabularyFile, vocabularyJson());
    return folder;
}

void ParaformerBundles::publishParaformer(tallowin::test::FakeModelHub& hub, const fs::path& folder) {
    publish(hub, Repo::paraformerLargeZh, folder);
}

void ParaformerBundles::publishSenseVoice(tallowin::test::FakeModelHub& hub, const fs::path& folder) {
    publish(hub, Repo::senseVoiceSmall, folder);
}

std::vector<float> ParaformerBundles::samples(std::int64_t frames, const std::vector<Frame>& script) {
    std::vector<float> samples(static_cast<std::size_t>(frames * kWidth), 0.0f);
    // Script entries past `frames` are ignored, and frames with no entry stay all zero.
    for (std::size_t f = 0; f < script.size() && static_cast<std::int64_t>(f) < frames; ++f) {
        float* frame = samples.data() + f * kWidth;
        frame[0] = static_cast<float>(script[f].alpha / kScale);
        frame[1] = static_cast<float>(script[f].id / kScale);
        frame[2] = static_cast<float>(script[f].spread / kScale);
    }
    return samples;
}

std::vector<float> ParaformerBundles::utterance(std::int64_t frames, const std::vector<Token>& tokens,
                                                std::int64_t start, std::int64_t gap) {
    // Starts with `start` default-constructed frames.
    std::vector<Frame> script(static_cast<std::size_t>(start));
    for (const Token& token : tokens) {
        for (std::int64_t f = 0; f < token.frames; ++f) {
            // A token spread over n frames gives each frame alpha 1/n, so its alphas sum to 1. For
            // example, 4 frames carry 0.25 each, with spread 0.
            script.push_back({1.0 / static_cast<double>(token.frames), static_cast<double>(token.id), 0});
        }
        // `gap` default frames follow every token, including the last.
        script.resize(script.size() + static_cast<std::size_t>(gap));
    }
    return samples(frames, script);
}

}  // namespace sonoscribe::test
