/*
 * Writes tiny Nemotron multilingual model folders whose models follow a fixed rule, so streaming
 * tests can predict every token. The preprocessor keeps every 160th audio sample as a two-row mel;
 * the encoder takes mel frames 2 to 5 as one code per frame into "encoded" and optionally
 * "encoder_proj". Each joint variant emits a frame's code as the token when the code is nonzero
 * and either differs from the held token or reaches kAlwaysEmit, and emits blank otherwise.
 * samples() places a code at each 160-sample step, so chosen codes pass through the whole chain.
 * Caches and decoder state only count up, which shows whether state was carried between calls.
 */
#include "Support/NemotronMultilingualBundles.hpp"

#include <atomic>
#include <unistd.h>

#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;
using Bundles = NemotronMultilingualBundles;

namespace {

// One logit per id from 0 to kBlank inclusive, so blank is the last logit.
constexpr std::int64_t kLogits = Bundles::kBlank + 1;
constexpr std::int64_t kHidden = Bundles::kDecoderHidden;

// Emission rule of every joint: `code` (fp32, shape `shape`, the frame's code) against `held` (fp32 [1, 1, 1],
// the token held); writes "<prefix>target" (the chosen id, fp32, `shape`) and returns its name.
std::string chooseToken(BundleWriter& m, const std::string& code, const std::string& held,
                        const std::vector<std::int64_t>& shape, const std::string& prefix) {
    // Every flag has the code's shape; the [1, 1, 1] held token broadcasts against batched codes.
    const BundleWriter::Type flags{"bool", shape};
    // A code of 0 never emits. A code equal to the held token emits only when it is at least
    // kAlwaysEmit, so a run of equal codes gives one token. E.g. with held 5, where 5 and 7 are
    // below kAlwaysEmit: code 5 gives blank, 7 gives 7, and 0 gives blank.
    m.op("not_equal", {{"x", code}, {"y", m.scalar("fp32", 0)}}, {{prefix + "coded", flags}});
    m.op("not_equal", {{"x", code}, {"y", held}}, {{prefix + "changed", flags}});
    m.op("greater_equal", {{"x", code}, {"y", m.scalar("fp32", Bundles::kAlwaysEmit)}}, {{prefix + "always", flags}});
    m.op("logical_or", {{"x", prefix + "changed"}, {"y", prefix + "always"}}, {{prefix + "fresh", flags}});
    m.op("logical_and", {{"x", prefix + "coded"}, {"y", prefix + "fresh"}}, {{prefix + "emit", flags}});
    // Emitting positions keep the code itself as the id and the rest take kBlank, still in fp32.
    m.op("select", {{"cond", prefix + "emit"}, {"a", code}, {"b", m.scalar("fp32", Bundles::kBlank)}},
         {{prefix + "target", {"fp32", shape}}});
    return prefix + "target";
}

// Logits [shape..., 65] peaking at the chosen id of each position.
void logitsOf(BundleWriter& m, const std::string& target, const std::vector<std::int64_t>& shape,
              const std::string& output) {
    // The trailing 1 lets the target broadcast against the ids along the last axis; full is the
    // logits shape. The op names here are fixed, so logitsOf can run only once per model.
    std::vector<std::int64_t> expanded = shape;
    expanded.push_back(1);
    std::vector<std::int64_t> full = shape;
    full.push_back(kLogits);
    m.op("reshape", {{"x", target}, {"shape", m.ints(expanded)}}, {{"target_expanded", {"fp32", expanded}}});
    std::vector<double> ids;
    for (std::int64_t i = 0; i < kLogits; ++i) ids.push_back(static_cast<double>(i));
    m.op("sub", {{"x", m.constant("ids", {"fp32", {kLogits}}, ids)}, {"y", "target_expanded"}},
         {{"distance", {"fp32", full}}});
    m.op("square", {{"x", "distance"}}, {{"squared", {"fp32", full}}});
    // Logits are −(i − target)²: 0 at the target and at most −1 elsewhere, so the argmax is exact;
    // e.g. target 3 gives −9, −4, −1, 0, −1, … .
    m.op("mul", {{"x", "squared"}, {"y", m.scalar("fp32", -1)}}, {{output, {"fp32", full}}});
}

// Channel 0 of position 0 of a [1, C, 1] or [1, 1, C] input, as [1, 1, 1].
void firstElement(BundleWriter& m, const std::string& input, const std::string& name) {
    // The [0:1, 0:1, 0:1] slice picks index 0 on every axis, which is channel 0 of position 0 in
    // either layout.
    m.op("slice_by_index", {{"x", input}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, 1, 1})}},
         {{name, {"fp32", {1, 1, 1}}}});
}

// The same four inputs for every model that contains the decoder.
void decoderInputs(BundleWriter& m) {
    m.input("token", {"int32", {1, 1}});
    m.input("token_length", {"int32", {1}});
    m.input("h_in", {"fp32", {1, 1, kHidden}});
    m.input("c_in", {"fp32", {1, 1, kHidden}});
}

void heldToken(BundleWriter& m) {
    // The fed token is cast to fp32 and shaped [1, 1, 1] so chooseToken can compare it with fp32
    // codes.
    m.op("cast", {{"x", "token"}, {"dtype", m.string("fp32")}}, {{"token_f", {"fp32", {1, 1}}}});
    m.op("reshape", {{"x", "token_f"}, {"shape", m.ints({1, 1, 1})}}, {{"held", {"fp32", {1, 1, 1}}}});
}

void recurrentOps(BundleWriter& m) {
    // h rises by 1 on each call and c passes through unchanged (× 1), so h shows how many times
    // the state was fed back.
    m.op("add", {{"x", "h_in"}, {"y", m.scalar("fp32", 1)}}, {{"h_out", {"fp32", {1, 1, kHidden}}}});
    m.op("mul", {{"x", "c_in"}, {"y", m.scalar("fp32", 1)}}, {{"c_out", {"fp32", {1, 1, kHidden}}}});
}

void encoderOutputs(BundleWriter& m, bool encoderProj) {
    // Reads only mel row 0, frames 2 to 5: the first 2 of the 6 frames match pre_encode_cache 2 in
    // the metadata, which leaves the 4 chunk frames.
    m.op("slice_by_index", {{"x", "mel"}, {"begin", m.ints({0, 0, 2})}, {"end", m.ints({1, 1, 6})}},
         {{"codes", {"fp32", {1, 1, 4}}}});
    // Every channel holds the same codes, so a joint reading channel 0 of a frame gets that
    // frame's code.
    m.op("tile", {{"x", "codes"}, {"reps", m.ints({1, Bundles::kEncoderWidth, 1})}},
         {{"encoded", {"fp32", {1, Bundles::kEncoderWidth, 4}}}});
    m.output("encoded");
    if (encoderProj) {
        // encoder_proj is frame-major, [1, 4, projection width], with each frame's code repeated
        // across the width.
        m.op("transpose", {{"x", "codes"}, {"perm", m.ints({0, 2, 1})}}, {{"frames", {"fp32", {1, 4, 1}}}});
        m.op("tile", {{"x", "frames"}, {"reps", m.ints({1, 1, Bundles::kProjectionWidth})}},
             {{"encoder_proj", {"fp32", {1, 4, Bundles::kProjectionWidth}}}});
        m.output("encoder_proj");
    }
}

}  // namespace

std::string Bundles::metadataJson() {
    // Sizes agree with the bundles: 2 mel features, 4 chunk frames plus 2 cached frames make the
    // encoder's 6, blank_idx 64 follows the 64 vocabulary ids, and the tag ids 60 to 63 are the
    // vocabulary's last four entries.
    return R"({"sample_rate": 16000, "mel_features": 2, "chunk_mel_frames": 4, "chunk_ms": 40, "pre_encode_cache": 2,
    "total_mel_frames": 6, "vocab_size": 64, "blank_idx": 64, "encoder_dim": 4, "decoder_hidden": 640,
    "decoder_layers": 1, "cache_channel_shape": [1, 2], "cache_time_shape": [1, 2], "num_prompts": 5,
    "default_prompt_id": 0, "prompt_dictionary": {"auto": 0, "en": 1, "de": 2, "fr": 3, "ja": 4},
    "lang_tag_token_ids": [60, 61, 62, 63]})";
}

std::string Bundles::vocabularyJson() {
    std::string text = "{";
    // Ids 0 to 59 map to "▁w<i>", a word-start marker then w and the id, so decoded tokens read as
    // the words w0, w1, …; the trailing ", " leaves room for the tag entries appended after them.
    for (int i = 0; i < 60; ++i) {
        text.append("\"").append(std::to_string(i)).append("\": \"\u2581w").append(std::to_string(i)).append("\", ");
    }
    return text + R"("60": "<en>", "61": "<de>", "62": "<fr>", "63": "<ja>"})";
}

void Bundles::writePreprocessor(const fs::path& bundle) {
    BundleWriter m;
    // The audio length may vary over the declared range, with kChunkSamples as the written shape.
    m.rangeInput("audio", {"fp32", {1, kChunkSamples}}, {{1, 1}, {1, -1}});
    m.input("audio_length", {"int32", {1}});
    // Stride 160 with end_mask on both axes keeps samples 0, 160, 320, … through the end; e.g.
    // 1,280 samples give 8 mel frames.
    m.op("slice_by_index",
         {{"x", "audio"},
          {"begin", m.ints({0, 0})},
          {"end", m.ints({1, 0})},
          {"end_mask", m.bools({true, true})},
          {"stride", m.ints({1, 160})}},
         {{"firsts", {"fp32", {1, -1}}}});
    m.op("reshape", {{"x", "firsts"}, {"shape", m.ints({1, 1, -1})}}, {{"row", {"fp32", {1, 1, -1}}}});
    // Both mel rows are the same row, which fills the 2 declared features.
    m.op("concat",
         {{"values", BundleWriter::tuple({"row", "row"})}, {"axis", m.scalar("int32", 1)},
          {"interleave", m.boolean(false)}},
         {{"mel", {"fp32", {1, 2, -1}}}});
    m.output("mel");
    m.write(bundle);
}

void Bundles::writeEncoder(const fs::path& bundle, bool stateful, bool encoderProj) {
    BundleWriter m;
    m.input("mel", {"fp32", {1, 2, 6}});
    m.input("mel_length", {"int32", {1}});
    // The stateless encoder takes the caches as inputs and returns each plus 1; the stateful one
    // instead keeps one fp16 state that it raises by 1 on each call.
    if (!stateful) {
        m.input("cache_channel", {"fp32", {1, 2}});
        m.input("cache_time", {"fp32", {1, 2}});
    }
    m.input("cache_len", {"int32", {1}});
    m.input("prompt_id", {"int32", {1}});
    if (stateful) m.state("cache_state", {"fp16", {1, 2}});
    encoderOutputs(m, encoderProj);
    if (stateful) {
        // Read, add 1, write back: after n calls the state holds its start value plus n.
        m.op("read_state", {{"input", "cache_state"}}, {{"held_state", {"fp16", {1, 2}}}});
        m.op("add", {{"x", "held_state"}, {"y", m.scalar("fp16", 1)}}, {{"next_state", {"fp16", {1, 2}}}});
        m.op("write_state", {{"data", "next_state"}, {"input", "cache_state"}}, {});
    } else {
        m.op("add", {{"x", "cache_channel"}, {"y", m.scalar("fp32", 1)}}, {{"cache_channel_out", {"fp32", {1, 2}}}});
        m.op("add", {{"x", "cache_time"}, {"y", m.scalar("fp32", 1)}}, {{"cache_time_out", {"fp32", {1, 2}}}});
        m.output("cache_channel_out");
        m.output("cache_time_out");
    }
    // cache_len rises by 1 per call in both modes.
    m.op("add", {{"x", "cache_len"}, {"y", m.scalar("int32", 1)}}, {{"cache_len_out", {"int32", {1}}}});
    m.output("cache_len_out");
    m.write(bundle);
}

void Bundles::writeDecoder(const fs::path& bundle) {
    BundleWriter m;
    decoderInputs(m);
    heldToken(m);
    // decoder_out repeats the fed token across all hidden channels, so a joint reading channel 0
    // recovers the held token.
    m.op("tile", {{"x", "held"}, {"reps", m.ints({1, kHidden, 1})}}, {{"decoder_out", {"fp32", {1, kHidden, 1}}}});
    recurrentOps(m);
    for (const char* name : {"decoder_out", "h_out", "c_out"}) m.output(name);
    m.write(bundle);
}

void Bundles::writeJoint(const fs::path& bundle) {
    BundleWriter m;
    m.input("encoder", {"fp32", {1, kEncoderWidth, 1}});
    m.input("decoder", {"fp32", {1, kHidden, 1}});
    firstElement(m, "encoder", "code");
    firstElement(m, "decoder", "held");
    // This joint sees one frame: encoder channel 0 is its code and decoder channel 0 the held
    // token.
    logitsOf(m, chooseToken(m, "code", "held", {1, 1, 1}, ""), {1, 1, 1}, "logits");
    m.output("logits");
    m.write(bundle);
}

void Bundles::writeDecoderJoint(const fs::path& bundle) {
    BundleWriter m;
    decoderInputs(m);
    m.input("encoder", {"fp32", {1, kEncoderWidth, 1}});
    heldToken(m);
    firstElement(m, "encoder", "code");
    // In the fused model the held token comes straight from the "token" input, not from a decoder
    // output.
    logitsOf(m, chooseToken(m, "code", "held", {1, 1, 1}, ""), {1, 1, 1}, "logits");
    recurrentOps(m);
    for (const char* name : {"logits", "h_out", "c_out"}) m.output(name);
    m.write(bundle);
}

void Bundles::writeDecoderJointArgmax(const fs::path& bundle) {
    BundleWriter m;
    decoderInputs(m);
    m.input("encoder", {"fp32", {1, kEncoderWidth, 1}});
    heldToken(m);
    firstElement(m, "encoder", "code");
    const std::string target = chooseToken(m, "code", "held", {1, 1, 1}, "");
    // This variant skips the logits and returns the chosen id as int32; a blank choice comes out
    // as kBlank.
    m.op("cast", {{"x", target}, {"dtype", m.string("int32")}}, {{"token_id", {"int32", {1, 1, 1}}}});
    recurrentOps(m);
    for (const char* name : {"token_id", "h_out", "c_out"}) m.output(name);
    m.write(bundle);
}

void Bundles::writeDecoderJointNoEncProj(const fs::path& bundle) {
    BundleWriter m;
    decoderInputs(m);
    m.input("encoder_proj", {"fp32", {1, 1, kProjectionWidth}});
    heldToken(m);
    // The code is read from projection channel 0 of the single frame.
    firstElement(m, "encoder_proj", "code");
    logitsOf(m, chooseToken(m, "code", "held", {1, 1, 1}, ""), {1, 1, 1}, "logits");
    recurrentOps(m);
    for (const char* name : {"logits", "h_out", "c_out"}) m.output(name);
    m.write(bundle);
}

void Bundles::writeJointBatched(const fs::path& bundle, std::int64_t k) {
    BundleWriter m;
    m.input("encoder_proj", {"fp32", {1, k, kProjectionWidth}});
    m.input("decoder", {"fp32", {1, kHidden, 1}});
    // Takes channel 0 of each of the k frames as their codes. All k are judged against the same
    // held token, so equal codes inside one window each emit: codes [5, 5, 0, 6] give [blank,
    // blank, blank, 6] with held 5 but [5, 5, blank, 6] with held 2, taking 5 and 6 below
    // kAlwaysEmit.
    m.op("slice_by_index", {{"x", "encoder_proj"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, k, 1})}},
         {{"codes", {"fp32", {1, k, 1}}}});
    firstElement(m, "decoder", "held");
    logitsOf(m, chooseToken(m, "codes", "held", {1, k, 1}, ""), {1, k, 1}, "logits");
    m.output("logits");
    m.write(bundle);
}

fs::path Bundles::writeFolder(const fs::path& folder, const Contents& contents) {
    // The preprocessor and encoder are always written; every other file depends on its contents
    // flag.
    fs::create_directories(folder);
    writePreprocessor(folder / "preprocessor.mlmodelc");
    writeEncoder(folder / "encoder.mlmodelc", contents.statefulEncoder, contents.encoderProj);
    if (contents.decoder) writeDecoder(folder / "decoder.mlmodelc");
    if (contents.joint) writeJoint(folder / "joint.mlmodelc");
    if (contents.decoderJoint) writeDecoderJoint(folder / "decoder_joint.mlmodelc");
    if (contents.decoderJointArgmax) writeDecoderJointArgmax(folder / "decoder_joint_argmax.mlmodelc");
    if (contents.decoderJointNoEncProj) writeDecoderJointNoEncProj(folder / "decoder_joint_noencproj.mlmodelc");
    // The batched joint's frame count comes from contents.batchedK.
    if (contents.jointBatched) writeJointBatched(folder / "joint_noencproj_batched.mlmodelc", contents.batchedK);
    if (contents.metadata) tallowin::test::writeFile(folder / "metadata.json", metadataJson());
    if (contents.tokenizer) tallowin::test::writeFile(folder / "tokenizer.json", vocabularyJson());
    return folder;
}

std::vector<float> Bundles::samples(const std::vector<double>& codes) {
    // Each code sits at the first sample of its 160-sample step with zeros between, matching the
    // preprocessor's stride, so code t becomes mel frame t; e.g. {3, 0} gives 320 samples with 3
    // at index 0.
    std::vector<float> audio(codes.size() * 160, 0.0f);
    for (std::size_t t = 0; t < codes.size(); ++t) audio[t * 160] = static_cast<float>(codes[t]);
    return audio;
}

void Bundles::writePackage(const fs::path& package, const fs::path& compiledBundle) {
    // The package holds a Manifest.json with no item entries and a copy of the compiled bundle at
    // Data/model.mlmodelc; overwrite_existing lets a second write replace files already there.
    fs::create_directories(package / "Data");
    tallowin::test::writeFile(package / "Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {}})");
    fs::copy(compiledBundle, package / "Data" / "model.mlmodelc",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

fs::path Bundles::compile(const fs::path& package) {
    // Compiling only copies Data/model.mlmodelc to a new temp path. The process id and a
    // process-wide atomic counter keep the paths distinct across test processes and repeated
    // calls. The copy is left in place for the caller.
    static std::atomic<unsigned> serial{0};
    const fs::path output = fs::temp_directory_path() / ("nemotron-compiled-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(serial++) + ".mlmodelc");
    fs::copy(package / "Data" / "model.mlmodelc", output, fs::copy_options::recursive);
    return output;
}

}  // namespace sonoscribe::test
