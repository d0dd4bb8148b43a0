/*
 * Builds small model bundles through BundleWriter whose outputs are fixed arithmetic on their
 * inputs, so tests can predict the Cohere encoder's hidden states and the decoder's chosen tokens
 * exactly. The encoder copies mel frames into hidden-state rows and appends the feature length.
 * The decoder looks up a scripted token per position, scores a peak there, and adds one to every
 * cache. writeFolder puts both bundles under the variant's file names, together with a generated
 * vocab.json.
 */
#include "Support/CohereBundles.hpp"

#include <nlohmann/json.hpp>

#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMelBands = 128;
constexpr std::int64_t kMelFrames = 3500;
constexpr std::int64_t kStates = 438;
constexpr std::int64_t kWidth = 1280;
constexpr std::int64_t kPositions = 108;
const std::vector<std::int64_t> kCacheDims{1, 8, kPositions, 128};

}  // namespace

// Nine leading zeros fill positions 0–8, so tokens[i] wins at position 9 + i; for example {42}
// gives a ten-entry script ending in 42, and writeDecoder fills position 10 onward with 3.
std::vector<std::int64_t> CohereBundles::generating(const std::vector<std::int64_t>& tokens) {
    std::vector<std::int64_t> script(9, 0);
    script.insert(script.end(), tokens.begin(), tokens.end());
    return script;
}

void CohereBundles::writeEncoder(const fs::path& bundle) {
    BundleWriter m;
    m.input("input_features", {"fp32", {1, kMelBands, kMelFrames}});
    m.input("feature_length", {"int32", {1}});
    // Keeping only the first 438 mel frames (kStates) makes hidden-state row t come from mel frame
    // t.
    m.op("slice_by_index",
         {{"x", "input_features"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, kMelBands, kStates})}},
         {{"head", {"fp32", {1, kMelBands, kStates}}}});
    m.op("transpose", {{"x", "head"}, {"perm", m.ints({0, 2, 1})}}, {{"frames", {"fp32", {1, kStates, kMelBands}}}});
    // Padding the last axis after the data by 1280 - 128 - 1 = 1151 zeros gives width 1279,
    // leaving one column for the length appended by the concat.
    m.op("pad",
         {{"x", "frames"},
          {"pad", m.ints({0, 0, 0, 0, 0, kWidth - kMelBands - 1})},
          {"mode", m.string("constant")},
          {"constant_val", m.scalar("fp32", 0)}},
         {{"wide", {"fp32", {1, kStates, kWidth - 1}}}});
    // The int32 length is cast, reshaped to [1,1,1] and tiled to [1,438,1], so every row carries
    // it in column 1279.
    m.op("cast", {{"x", "feature_length"}, {"dtype", m.string("fp32")}}, {{"length", {"fp32", {1}}}});
    m.op("reshape", {{"x", "length"}, {"shape", m.ints({1, 1, 1})}}, {{"length3", {"fp32", {1, 1, 1}}}});
    m.op("tile", {{"x", "length3"}, {"reps", m.ints({1, kStates, 1})}}, {{"lengths", {"fp32", {1, kStates, 1}}}});
    m.op("concat",
         {{"values", BundleWriter::tuple({"wide", "lengths"})},
          {"axis", m.scalar("int32", 2)},
          {"interleave", m.boolean(false)}},
         {{"hidden_states", {"fp32", {1, kStates, kWidth}}}});
    m.output("hidden_states");
    m.write(bundle);
}

void CohereBundles::writeDecoder(const fs::path& bundle, const Decoder& decoder) {
    const std::string& cache = decoder.cacheType;
    BundleWriter m;
    m.input("input_id", {"int32", {1, 1}});
    m.input("position_id", {"int32", {1, 1}});
    m.input("encoder_hidden_states", {"fp32", {1, kStates, kWidth}});
    m.input("cross_attention_mask", {cache, {1, 1, 1, kStates}});
    // The v2 decoder takes a fixed mask of 108 positions; the other variant declares a last
    // dimension ranging from 1 to 108.
    if (decoder.staticSelfMask) {
        m.input("attention_mask", {cache, {1, 1, 1, kPositions}});
    } else {
        m.rangeInput("attention_mask", {cache, {1, 1, 1, 1}}, {{1, 1}, {1, 1}, {1, 1}, {1, kPositions}});
    }
    std::vector<std::string> cacheNames;
    for (const char* kind : {"k", "v"}) {
        for (int layer = 0; layer < 8; ++layer) {
            const std::string name = std::string(kind) + "_cache_" + std::to_string(layer);
            // With cacheExternal false, k_cache_0 is neither an input nor a cache output, leaving
            // 15 caches.
            if (name == "k_cache_0" && !decoder.cacheExternal) continue;
            m.input(name, {cache, kCacheDims});
            cacheNames.push_back(name);
        }
    }

    // Positions past the script, or every position when the script is empty, hold 3, the end
    // token.
    std::vector<double> script(kPositions, 3.0);
    for (std::size_t p = 0; p < decoder.script.size() && p < script.size(); ++p) {
        script[p] = static_cast<double>(decoder.script[p]);
    }
    std::vector<double> ids;
    for (std::int64_t j = 0; j < kVocabularySize; ++j) ids.push_back(static_cast<double>(j));
    const std::string scriptTable = m.constant("script", {"fp32", {kPositions}}, script);
    const std::string idRow = m.constant("ids", {"fp32", {kVocabularySize}}, ids);
    const BundleWriter::Type scores{"fp32", {1, kVocabularySize}};
    // Gathering script[position_id], subtracting it from ids 0..63, squaring and negating gives
    // score(j) = -(j - code)^2; for code 42 that is 0 at 42, -1 at 41 and 43, and -4 at 40 and 44.
    m.op("gather", {{"x", scriptTable}, {"indices", "position_id"}, {"axis", m.scalar("int32", 0)}},
         {{"code", {"fp32", {1, 1}}}});
    m.op("sub", {{"x", idRow}, {"y", "code"}}, {{"distance", scores}});
    m.op("mul", {{"x", "distance"}, {"y", "distance"}}, {{"squared", scores}});
    m.op("mul", {{"x", "squared"}, {"y", m.scalar("fp32", -1)}}, {{"peak", scores}});
    const BundleWriter::Type logits{decoder.logitsType, {1, 1, kVocabularySize}};
    // Other logit types pass through an fp32 reshape and then a cast, so the output is named
    // "logits" in either case.
    if (decoder.logitsType == "fp32") {
        m.op("reshape", {{"x", "peak"}, {"shape", m.ints({1, 1, kVocabularySize})}}, {{"logits", logits}});
    } else {
        m.op("reshape", {{"x", "peak"}, {"shape", m.ints({1, 1, kVocabularySize})}},
             {{"peak3", {"fp32", {1, 1, kVocabularySize}}}});
        m.op("cast", {{"x", "peak3"}, {"dtype", m.string(decoder.logitsType)}}, {{"logits", logits}});
    }
    m.output("logits");
    for (const std::string& name : cacheNames) {
        // Each cache output is its input plus one in the cache type; the cache named by
        // omittedOutput is still computed but is not declared as an output.
        m.op("add", {{"x", name}, {"y", m.scalar(cache, 1)}}, {{name + "_out", {cache, kCacheDims}}});
        if (name + "_out" != decoder.omittedOutput) m.output(name + "_out");
    }
    m.write(bundle);
}

std::string CohereBundles::vocabularyJson() {
    nlohmann::json vocabulary = nlohmann::json::object();
    // Ids 0–4 get the named control pieces, 5–19 get "<|control<id>|>", and 20–63 get "▁w<id>".
    const char* control[] = {"<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>"};
    for (std::int64_t id = 0; id < kVocabularySize; ++id) {
        std::string piece = id < 5            ? control[id]
                            : id < kFirstWord ? "<|control" + std::to_string(id) + "|>"
                                              : "\u2581w" + std::to_string(id);
        vocabulary[std::to_string(id)] = piece;
    }
    // Id 13764 lies outside 0–63 but is added as the word-boundary piece, so the object holds 65
    // entries.
    vocabulary["13764"] = "<|wordboundary|>";
    return vocabulary.dump();
}

fs::path CohereBundles::writeFolder(const fs::path& folder, const Decoder& decoder) {
    fs::create_directories(folder);
    writeEncoder(folder / "cohere_encoder.mlmodelc");
    // The file name follows staticSelfMask: the "_v2" name for the fixed mask, the plain name for
    // the ranged one.
    writeDecoder(folder / (decoder.staticSelfMask ? "cohere_decoder_cache_external_v2.mlmodelc"
                                                  : "cohere_decoder_cache_external.mlmodelc"),
                 decoder);
    tallowin::test::writeFile(folder / "vocab.json", vocabularyJson());
    return folder;
}

}  // namespace sonoscribe::test
