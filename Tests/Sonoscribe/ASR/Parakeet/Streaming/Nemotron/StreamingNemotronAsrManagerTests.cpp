/*
 * Tests StreamingNemotronAsrManager end to end on a miniature model family written with
 * BundleWriter, whose preprocessor, encoder, decoder and joint carry audio sample values through
 * as token ids, so every word of a transcript can be traced to the audio. ScriptedModel wraps each
 * loaded model to record inputs, fail a chosen call or rewrite one output, and the
 * StreamingNemotron fixture installs it through setModelLoader and keeps it by bundle name. The
 * tests check chunking, cache carrying, both decoder paths, the symbol limit per frame, recovery
 * from failures and validation of outputs. NemotronDownload stages a model folder in a fake hub to
 * test locating, downloading and reloading.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::BundleWriter;
using tallowin::test::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// A Nemotron-shaped model family small enough to write in a test: 4 mel frames (640 samples) per chunk, 2 of them
// carried as the mel cache, 2 mel rows, width 4, one decoder layer, 1025 logits with blank at 1024.
constexpr std::int64_t kFramesPerChunk = 4;
// 160 samples per mel frame is 10 ms at 16 kHz, so a chunk is 4 × 160 = 640 samples, the 40 ms in
// kMetadata.
constexpr std::int64_t kChunkSamples = kFramesPerChunk * 160;
constexpr std::int64_t kWidth = 4;
constexpr std::int64_t kBlank = 1024;
constexpr double kAlwaysEmit = 900;  // codes from here on are emitted again and again on their frame

// The encoder's mel input spans total_mel_frames 6, the 2 cache frames before the 4 new ones, and
// a vocabulary of 1024 with blank 1024 gives 1025 logits.
const char* const kMetadata = R"({"mel_features": 2, "chunk_mel_frames": 4, "chunk_ms": 40, "pre_encode_cache": 2,
    "total_mel_frames": 6, "vocab_size": 1024, "blank_idx": 1024, "encoder_dim": 4, "decoder_hidden": 4,
    "decoder_layers": 1, "cache_channel_shape": [1, 2], "cache_time_shape": [1, 2]})";

using Type = BundleWriter::Type;

// Mel row 0 (and row 1) sample the audio: frame t is sample 160 t.
void writePreprocessor(const fs::path& path) {
    BundleWriter m;
    m.input("audio", {"fp32", {1, kChunkSamples}});
    m.input("audio_length", {"int32", {1}});
    // Framing the 640 samples as 4 rows of 160 and keeping column 0 picks samples 0, 160, 320 and
    // 480, one per mel frame.
    m.op("reshape", {{"x", "audio"}, {"shape", m.ints({1, kFramesPerChunk, 160})}},
         {{"framed", {"fp32", {1, kFramesPerChunk, 160}}}});
    m.op("slice_by_index", {{"x", "framed"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, kFramesPerChunk, 1})}},
         {{"firsts", {"fp32", {1, kFramesPerChunk, 1}}}});
    m.op("reshape", {{"x", "firsts"}, {"shape", m.ints({1, 1, kFramesPerChunk})}},
         {{"row", {"fp32", {1, 1, kFramesPerChunk}}}});
    // The same row is stacked twice to fill the 2 mel features.
    m.op("concat", {{"values", BundleWriter::tuple({"row", "row"})}, {"axis", m.scalar("int32", 1)},
                    {"interleave", m.boolean(false)}},
         {{"mel", {"fp32", {1, 2, kFramesPerChunk}}}});
    m.output("mel");
    m.write(path);
}

// One encoder frame per new mel frame (input frames 2 to 5), coding the token in every channel; each cache comes
// back one higher, so the caches count the chunks.
void writeEncoder(const fs::path& path) {
    BundleWriter m;
    m.input("mel", {"fp32", {1, 2, 6}});
    m.input("mel_length", {"int32", {1}});
    m.input("cache_channel", {"fp32", {1, 2}});
    m.input("cache_time", {"fp32", {1, 2}});
    m.input("cache_len", {"int32", {1}});
    // Row 0 of frames 2 to 5 skips the 2 cache frames, so each encoder frame carries the code of
    // one new mel frame.
    m.op("slice_by_index", {{"x", "mel"}, {"begin", m.ints({0, 0, 2})}, {"end", m.ints({1, 1, 6})}},
         {{"codes", {"fp32", {1, 1, 4}}}});
    // Multiplying by ones of width kWidth copies each code into every channel, giving the {1, 4,
    // 4} output.
    m.op("mul", {{"x", "codes"}, {"y", m.constant("ones", {"fp32", {1, kWidth, 1}}, {1, 1, 1, 1})}},
         {{"encoded", {"fp32", {1, kWidth, 4}}}});
    // Raising each cache by one per call lets tests read from the inputs how many chunks the
    // stream has carried.
    m.op("add", {{"x", "cache_channel"}, {"y", m.scalar("fp32", 1)}}, {{"cache_channel_out", {"fp32", {1, 2}}}});
    m.op("add", {{"x", "cache_time"}, {"y", m.scalar("fp32", 1)}}, {{"cache_time_out", {"fp32", {1, 2}}}});
    m.op("add", {{"x", "cache_len"}, {"y", m.scalar("int32", 1)}}, {{"cache_len_out", {"int32", {1}}}});
    for (const char* name : {"encoded", "cache_channel_out", "cache_time_out", "cache_len_out"}) m.output(name);
    m.write(path);
}

// Logits peak at the encoder frame's code unless it is 0 or the token just emitted (then at blank); codes from
// kAlwaysEmit on are emitted whatever came before.
void jointOps(BundleWriter& m, const std::string& encoder, const std::string& previous) {
    // Only channel 0 of the single encoder frame is read as the code.
    m.op("slice_by_index", {{"x", encoder}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, 1, 1})}},
         {{"code3", {"fp32", {1, 1, 1}}}});
    m.op("reshape", {{"x", "code3"}, {"shape", m.ints({1})}}, {{"code", {"fp32", {1}}}});
    m.op("not_equal", {{"x", "code"}, {"y", m.scalar("fp32", 0)}}, {{"coded", {"bool", {1}}}});
    // previous is the last token given to the decoder, so a code equal to it reads as already
    // emitted; for example code 7 after token 7 gives blank, code 7 after token 5 gives 7.
    m.op("not_equal", {{"x", "code"}, {"y", previous}}, {{"changed", {"bool", {1}}}});
    m.op("greater_equal", {{"x", "code"}, {"y", m.scalar("fp32", kAlwaysEmit)}}, {{"always", {"bool", {1}}}});
    m.op("logical_or", {{"x", "changed"}, {"y", "always"}}, {{"fresh", {"bool", {1}}}});
    m.op("logical_and", {{"x", "coded"}, {"y", "fresh"}}, {{"emit", {"bool", {1}}}});
    // Blank comes out whenever the code is 0 or a repeat below kAlwaysEmit.
    m.op("select", {{"cond", "emit"}, {"a", "code"}, {"b", m.scalar("fp32", kBlank)}}, {{"target", {"fp32", {1}}}});
    std::vector<double> ids;
    for (int i = 0; i <= kBlank; ++i) ids.push_back(i);
    // Each logit is minus the squared distance from its id to the target, so the maximum, 0, sits
    // exactly at the target id and the argmax never lands elsewhere.
    m.op("sub", {{"x", m.constant("ids", {"fp32", {kBlank + 1}}, ids)}, {"y", "target"}},
         {{"distance", {"fp32", {kBlank + 1}}}});
    m.op("square", {{"x", "distance"}}, {{"squared", {"fp32", {kBlank + 1}}}});
    m.op("mul", {{"x", "squared"}, {"y", m.scalar("fp32", -1)}}, {{"flat", {"fp32", {kBlank + 1}}}});
    m.op("reshape", {{"x", "flat"}, {"shape", m.ints({1, 1, kBlank + 1})}}, {{"logits", {"fp32", {1, 1, kBlank + 1}}}});
}

void decoderInputs(BundleWriter& m) {
    // Both decoder variants share these inputs, so the manager feeds them the same way.
    m.input("token", {"int32", {1, 1}});
    m.input("token_length", {"int32", {1}});
    m.input("h_in", {"fp32", {1, 1, kWidth}});
    m.input("c_in", {"fp32", {1, 1, kWidth}});
}

// h counts the decoder runs; c passes through.
void recurrentOps(BundleWriter& m) {
    // h_out = h_in + 1 on every run, so h counts decoder steps; c_out is c_in times one.
    m.op("add", {{"x", "h_in"}, {"y", m.scalar("fp32", 1)}}, {{"h_out", {"fp32", {1, 1, kWidth}}}});
    m.op("mul", {{"x", "c_in"}, {"y", m.scalar("fp32", 1)}}, {{"c_out", {"fp32", {1, 1, kWidth}}}});
}

// decoder_out carries the token fed in.
void writeDecoder(const fs::path& path) {
    BundleWriter m;
    decoderInputs(m);
    m.op("cast", {{"x", "token"}, {"dtype", m.string("fp32")}}, {{"tokenf", {"fp32", {1, 1}}}});
    m.op("reshape", {{"x", "tokenf"}, {"shape", m.ints({1, 1, 1})}}, {{"token3", {"fp32", {1, 1, 1}}}});
    // The token fed in is copied into every channel of decoder_out, which the joint then compares
    // against the encoder code.
    m.op("mul", {{"x", "token3"}, {"y", m.constant("ones", {"fp32", {1, kWidth, 1}}, {1, 1, 1, 1})}},
         {{"decoder_out", {"fp32", {1, kWidth, 1}}}});
    recurrentOps(m);
    for (const char* name : {"decoder_out", "h_out", "c_out"}) m.output(name);
    m.write(path);
}

void writeJoint(const fs::path& path) {
    BundleWriter m;
    m.input("encoder", {"fp32", {1, kWidth, 1}});
    m.input("decoder", {"fp32", {1, kWidth, 1}});
    // The joint recovers the previous token from channel 0 of the decoder output.
    m.op("slice_by_index", {{"x", "decoder"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, 1, 1})}},
         {{"held3", {"fp32", {1, 1, 1}}}});
    m.op("reshape", {{"x", "held3"}, {"shape", m.ints({1})}}, {{"held", {"fp32", {1}}}});
    jointOps(m, "encoder", "held");
    m.output("logits");
    m.write(path);
}

void writeDecoderJoint(const fs::path& path) {
    BundleWriter m;
    decoderInputs(m);
    m.input("encoder", {"fp32", {1, kWidth, 1}});
    m.op("cast", {{"x", "token"}, {"dtype", m.string("fp32")}}, {{"tokenf", {"fp32", {1, 1}}}});
    // The fused model takes its previous token straight from the token input, so both paths
    // compute the same logits for the same token.
    m.op("reshape", {{"x", "tokenf"}, {"shape", m.ints({1})}}, {{"held", {"fp32", {1}}}});
    jointOps(m, "encoder", "held");
    recurrentOps(m);
    for (const char* name : {"logits", "h_out", "c_out"}) m.output(name);
    m.write(path);
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A complete model folder; every id i below blank reads "w<i>".
void writeModelFolder(const fs::path& folder, bool fused, const std::string& metadata = kMetadata) {
    fs::create_directories(folder / "encoder");
    writePreprocessor(folder / "preprocessor.mlmodelc");
    writeEncoder(folder / "encoder" / "encoder_int8.mlmodelc");
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint.mlmodelc");
    if (fused) writeDecoderJoint(folder / "decoder_joint.mlmodelc");
    // Each id i below blank maps to a piece with a word-start marker and "w<i>", so decoded text
    // is space-separated words such as "w5 w7".
    std::string vocabulary = "{";
    for (int i = 0; i < kBlank; ++i) {
        vocabulary += (i ? ", \"" : "\"") + std::to_string(i) + "\": \"\u2581w" + std::to_string(i) + "\"";
    }
    writeText(folder / "tokenizer.json", vocabulary + "}");
    // An empty metadata string writes no metadata.json.
    if (!metadata.empty()) writeText(folder / "metadata.json", metadata);
}

// Coded audio: the sample that starts mel frame t holds code t.
PCMBuffer codedAudio(const std::vector<double>& codes, std::size_t extraSamples = 0) {
    // Each code takes one 160-sample frame, and extraSamples adds trailing silence.
    const auto samples = static_cast<std::uint32_t>(codes.size() * 160 + extraSamples);
    // The capacity is kept at least 1 so a buffer can be built for zero codes, while the frame
    // length below stays 0.
    PCMBuffer buffer(AudioFormat::float32(16000, 1), std::max<std::uint32_t>(samples, 1));
    buffer.setFrameLength(samples);
    // Only the first sample of each frame is set; the rest stay zero.
    for (std::size_t t = 0; t < codes.size(); ++t) buffer.floatChannelData(0)[t * 160] = static_cast<float>(codes[t]);
    return buffer;
}

std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> values;
    for (std::size_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

// Wraps a loaded bundle: records every prediction's inputs and can be told to fail one call.
class ScriptedModel final : public MLModel {
public:
    // The wrapper copies the inner model's description and configuration so the manager sees the
    // same inputs and outputs.
    explicit ScriptedModel(std::shared_ptr<MLModel> inner)
        : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

    // calls holds one map per prediction, from input name to its flattened values, for the
    // wrapper's whole life.
    mutable std::vector<std::map<std::string, std::vector<double>>> calls;
    // failAtCall is a zero-based index into calls; -1 matches no call.
    mutable int failAtCall = -1;
    // Replaces outputs of the next call only.
    mutable std::function<void(MLFeatureDictionary&)> rewriteOnce;

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override {
        // Inputs are recorded before the failure check, so a failing call still appears in calls.
        std::map<std::string, std::vector<double>> recorded;
        for (const std::string& name : input.featureNames()) {
            recorded[name] = valuesOf(*input.featureValue(name)->multiArrayValue());
        }
        calls.push_back(std::move(recorded));
        if (static_cast<int>(calls.size()) - 1 == failAtCall) {
            throw MLModelError(MLModelError::Code::generic, "scripted failure");
        }
        const auto result = inner_->prediction(input, options);
        if (!rewriteOnce) return result;
        MLFeatureDictionary outputs;
        // The inner result is copied into a dictionary so the rewrite can replace entries.
        for (const std::string& name : result->featureNames()) outputs.emplace(name, *result->featureValue(name));
        // exchange clears rewriteOnce before invoking it, so the rewrite applies to exactly one
        // call.
        std::exchange(rewriteOnce, nullptr)(outputs);
        return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
    }

private:
    std::shared_ptr<MLModel> inner_;
};

class StreamingNemotron : public ::testing::Test {
protected:
    // Loads a fresh model folder, recording every model by its bundle name.
    std::unique_ptr<StreamingNemotronAsrManager> load(bool fused, const std::string& metadata = kMetadata) {
        // A folder is written only the first time within a test, so a different metadata argument
        // takes effect only on that first load of each variant.
        const fs::path folder = directory_.path() / (fused ? "fused" : "separate");
        if (!fs::exists(folder)) writeModelFolder(folder, fused, metadata);
        auto manager = std::make_unique<StreamingNemotronAsrManager>();
        manager->setModelLoader([this](const fs::path& path, const MLModelConfiguration& configuration) {
            auto model = std::make_shared<ScriptedModel>(MLModel::load(path, configuration));
            // Loading again replaces the entry under the same bundle name, so model() always
            // returns the latest wrapper.
            models_[path.filename().string()] = model;
            return model;
        });
        manager->loadModels(folder);
        return manager;
    }

    // at throws for a bundle that was never loaded.
    ScriptedModel& model(const std::string& bundle) { return *models_.at(bundle); }

    TemporaryDirectory directory_;
    std::map<std::string, std::shared_ptr<ScriptedModel>> models_;
};

// Three full chunks and a half chunk: tokens spread over every chunk and the tail.
const std::vector<double> kSignal = {5, 0, 7, 0, 9, 11, 0, 13, 0, 0, 15, 0, 17, 19};
// kSignal has 14 codes: three full chunks of 4 frames plus a 2-frame tail.
const std::string kSignalText = "w5 w7 w9 w11 w13 w15 w17 w19";

}  // namespace

TEST_F(StreamingNemotron, TranscribesACodedSignalExactlyOnBothDecoderPaths) {
    for (bool fused : {false, true}) {
        auto manager = load(fused);
        EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (40ms)");
        EXPECT_EQ(manager->config().chunkSamples(), kChunkSamples);
        std::vector<std::string> partials;
        manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });

        // process returns empty text and reports progress only through the partial callback; the 2
        // tail frames, 320 samples, stay buffered.
        EXPECT_EQ(manager->process(codedAudio(kSignal)), "");
        EXPECT_EQ(manager->processedChunks(), 3);
        EXPECT_EQ(manager->bufferedSampleCount(), 320u);
        // Chunk {5, 0, 7, 0} adds w5 w7, chunk {9, 11, 0, 13} adds w9 w11 w13, and chunk {0, 0,
        // 15, 0} adds w15.
        EXPECT_EQ(partials, (std::vector<std::string>{"w5 w7", "w5 w7 w9 w11 w13", "w5 w7 w9 w11 w13 w15"}));
        EXPECT_EQ(manager->getPartialTranscript(), "w5 w7 w9 w11 w13 w15");

        // finish decodes the tail {17, 19} as a fourth chunk, adding w17 w19.
        EXPECT_EQ(manager->finish(), kSignalText) << (fused ? "fused" : "separate");
        EXPECT_EQ(manager->bufferedSampleCount(), 0u);
        EXPECT_EQ(manager->processedChunks(), 4);
        // A second finish has nothing buffered and returns empty text.
        EXPECT_EQ(manager->finish(), "");
        // Every decode step of the chosen path, and only of it.
        EXPECT_EQ(models_.contains("decoder_joint.mlmodelc"), fused);
        EXPECT_EQ(model("decoder.mlmodelc").calls.empty(), fused);
        EXPECT_EQ(model("joint.mlmodelc").calls.empty(), fused);
        // Clearing the map keeps the next variant's lookups from seeing this variant's models.
        models_.clear();
    }
}

TEST_F(StreamingNemotron, BuffersPartialChunksAndFinishNeverDropsAudio) {
    auto manager = load(true);
    // Two frames are less than a chunk, so nothing is decoded yet.
    EXPECT_EQ(manager->process(codedAudio({5, 0})), "");
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->finish(), "w5");  // the tail decodes padded with zeros
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);

    // Appended without processing: finish decodes every full chunk and then the tail.
    manager->reset();
    manager->appendAudio(codedAudio(kSignal));
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->finish(), kSignalText);
    EXPECT_EQ(manager->processedChunks(), 4);

    // Exactly one chunk decodes at once and leaves nothing for finish.
    manager->reset();
    // Exactly 640 samples form one chunk with nothing left over, so finish decodes no tail and the
    // count stays 1.
    manager->appendAudio(codedAudio({3, 0, 0, 4}));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    EXPECT_EQ(manager->finish(), "w3 w4");
    EXPECT_EQ(manager->processedChunks(), 1);
}

TEST_F(StreamingNemotron, JoinsTheMelCacheAndCarriesTheEncoderCaches) {
    auto manager = load(false);
    // Eight codes make two chunks, so the encoder runs twice.
    manager->process(codedAudio({1, 2, 3, 4, 5, 6, 7, 8}));
    const auto& calls = model("encoder_int8.mlmodelc").calls;
    ASSERT_EQ(calls.size(), 2u);
    // First chunk: two zero frames, then its own four; second: the first chunk's last two frames in front.
    EXPECT_EQ(calls[0].at("mel"), (std::vector<double>{0, 0, 1, 2, 3, 4, 0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(calls[1].at("mel"), (std::vector<double>{3, 4, 5, 6, 7, 8, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(calls[0].at("mel_length"), std::vector<double>{6});
    // The first chunk passes cache_len 1, and the second passes the value the encoder returned,
    // one higher.
    EXPECT_EQ(calls[0].at("cache_len"), std::vector<double>{1});
    EXPECT_EQ(calls[1].at("cache_len"), std::vector<double>{2});
    EXPECT_EQ(calls[0].at("cache_channel"), (std::vector<double>{0, 0}));
    EXPECT_EQ(calls[1].at("cache_channel"), (std::vector<double>{1, 1}));
    EXPECT_EQ(calls[1].at("cache_time"), (std::vector<double>{1, 1}));
    // The decoder is fed blank first, then each emitted token; its state advances only on emissions.
    const auto& decoderCalls = model("decoder.mlmodelc").calls;
    // With the separate path, the first decoder run is fed blank.
    EXPECT_EQ(decoderCalls.front().at("token"), std::vector<double>{static_cast<double>(kBlank)});
    EXPECT_EQ(manager->finish(), "w1 w2 w3 w4 w5 w6 w7 w8");

    // A reset starts from zero caches again.
    manager->reset();
    manager->process(codedAudio({1, 2, 3, 4}));
    EXPECT_EQ(calls.back().at("cache_len"), std::vector<double>{1});
    EXPECT_EQ(calls.back().at("mel"), (std::vector<double>{0, 0, 1, 2, 3, 4, 0, 0, 1, 2, 3, 4}));
}

TEST_F(StreamingNemotron, ShortMelsAndEmptyEncoderOutputs) {
    auto manager = load(false);
    // A preprocessor that gives one frame: the mel cache holds that one frame and zeros follow it.
    model("preprocessor.mlmodelc").rewriteOnce = [](MLFeatureDictionary& outputs) {
        const auto mel = outputs.at("mel").multiArrayValue();
        outputs["mel"] = MLFeatureValue(MLMultiArray::view(mel, 0, {1, 2, 1}, mel->strides()));
    };
    manager->process(codedAudio({5, 6, 7, 8, 1, 2, 3, 4}));
    const auto& calls = model("encoder_int8.mlmodelc").calls;
    ASSERT_EQ(calls.size(), 2u);
    // Only frame 5 reaches the encoder's new frames, so 6, 7 and 8 of the first chunk never decode
    // and the transcript starts with w5.
    EXPECT_EQ(calls[0].at("mel"), (std::vector<double>{0, 0, 5, 0, 0, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(calls[1].at("mel"), (std::vector<double>{5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4}));

    // An encoder output without frames decodes nothing but still counts the chunk and advances the caches.
    model("encoder_int8.mlmodelc").rewriteOnce = [](MLFeatureDictionary& outputs) {
        outputs["encoded"] = MLFeatureValue(MLMultiArray::make({1, kWidth, 0}, MLMultiArrayDataType::float32));
    };
    manager->process(codedAudio({9, 0, 0, 0}));
    EXPECT_EQ(manager->processedChunks(), 3);
    manager->process(codedAudio({0, 0, 0, 0}));
    // cache_len 4 on the fourth chunk shows the empty third chunk still moved the caches forward.
    EXPECT_EQ(calls.back().at("cache_len"), std::vector<double>{4});
    EXPECT_EQ(manager->finish(), "w5 w1 w2 w3 w4");
}

TEST_F(StreamingNemotron, EmitsAtMostTenSymbolsPerFrame) {
    auto manager = load(true);
    // Code 950 is at or above kAlwaysEmit, so the joint would emit it forever; the limit stops it
    // after ten and moves on to the frame with code 6.
    manager->process(codedAudio({950, 6, 0, 0}));
    const std::string text = manager->finish();
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "w950 ";
    EXPECT_EQ(text, expected + "w6");
    // The state after the tenth symbol feeds the next frame: h counted every emission.
    const auto& calls = model("decoder_joint.mlmodelc").calls;
    ASSERT_GE(calls.size(), 11u);
    // Calls 0 to 9 each emitted 950 and raised h by one, so the eleventh call, starting the next
    // frame, sees h = 10 and token 950.
    EXPECT_EQ(calls[10].at("h_in"), (std::vector<double>{10, 10, 10, 10}));
    EXPECT_EQ(calls[10].at("token"), std::vector<double>{950});
}

TEST_F(StreamingNemotron, AFailedChunkLeavesTheStreamAsBeforeAndARetryMatches) {
    // Each model of the separate path is made to fail in turn, and each round loads a fresh
    // manager.
    for (const std::string bundle : {"joint.mlmodelc", "encoder_int8.mlmodelc", "preprocessor.mlmodelc"}) {
        auto manager = load(false);
        std::vector<std::string> partials;
        manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        manager->process(codedAudio({5, 0, 7, 0}));
        ASSERT_EQ(partials.size(), 1u);
        // The second chunk fails part-way through (after its first token for the joint).
        ScriptedModel& failing = model(bundle);
        // For the joint the failure is put two calls in: the first of the second chunk emits w9,
        // the second finds 9 repeated, so the chunk fails after one token.
        failing.failAtCall = static_cast<int>(failing.calls.size()) + (bundle == "joint.mlmodelc" ? 2 : 0);
        // Five codes add 800 samples to an empty buffer, a 640-sample chunk plus 160.
        EXPECT_THROW(manager->process(codedAudio({9, 11, 0, 13, 15})), MLModelError) << bundle;
        EXPECT_EQ(manager->processedChunks(), 1);
        // The failed chunk's samples stay buffered, the count and transcript are unchanged and no
        // partial is reported.
        EXPECT_EQ(manager->bufferedSampleCount(), static_cast<std::size_t>(kChunkSamples + 160));
        EXPECT_EQ(manager->getPartialTranscript(), "w5 w7");
        EXPECT_EQ(partials.size(), 1u);

        manager->processBufferedAudio();
        const auto& encoderCalls = model("encoder_int8.mlmodelc").calls;
        // The retry passes cache_len 2, what the second chunk would have got had the failed
        // attempt never run, so the caches were not advanced by it.
        EXPECT_EQ(encoderCalls.back().at("cache_len"), std::vector<double>{2}) << bundle;
        // The retry decodes w9 w11 w13 once, showing the token emitted before the failure was not
        // kept.
        EXPECT_EQ(manager->finish(), "w5 w7 w9 w11 w13 w15") << bundle;
        models_.clear();
    }
}

TEST_F(StreamingNemotron, RefusesModelOutputsThatDoNotMatchTheConfiguration) {
    std::string metadata = kMetadata;
    // 16 is the length of "\"encoder_dim\": 4"; the metadata now expects width 8 while the encoder
    // writes 4.
    metadata.replace(metadata.find("\"encoder_dim\": 4"), 16, "\"encoder_dim\": 8");
    auto manager = load(false, metadata);
    try {
        manager->process(codedAudio({5, 0, 0, 0}));
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.payload(), "Model output encoded is float32 [1, 4, 4], expected float32 [1, 8, *]");
    }
    // The mismatched chunk is not consumed: all 640 samples stay buffered.
    EXPECT_EQ(manager->bufferedSampleCount(), static_cast<std::size_t>(kChunkSamples));
}

TEST_F(StreamingNemotron, NeedsLoadedModelsAndLoadsAgainAfterCleanup) {
    StreamingNemotronAsrManager unloaded;
    // An unloaded manager reports the 2240 ms default and its ML configuration without any models.
    EXPECT_EQ(unloaded.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(unloaded.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(unloaded.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(unloaded.getPartialTranscript(), "");
    const auto notInitialized = [](auto&& operation) {
        try {
            operation();
        } catch (const ASRError& error) {
            return error.kind() == ASRError::Kind::notInitialized;
        }
        return false;
    };
    EXPECT_TRUE(notInitialized([&] { unloaded.process(codedAudio({1})); }));
    EXPECT_TRUE(notInitialized([&] { unloaded.finish(); }));
    // Appending and resetting work without models; only decoding needs them.
    unloaded.appendAudio(codedAudio({1}));
    EXPECT_TRUE(notInitialized([&] { unloaded.processBufferedAudio(); }));
    unloaded.reset();
    EXPECT_EQ(unloaded.bufferedSampleCount(), 0u);

    auto manager = load(false);
    manager->process(codedAudio({5}));
    // cleanup drops the buffer, transcript and models, so processing fails until loadModels is
    // called again.
    manager->cleanup();
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(notInitialized([&] { manager->process(codedAudio({1})); }));
    manager->loadModels(directory_.path() / "separate");
    manager->process(codedAudio({5}));
    EXPECT_EQ(manager->finish(), "w5");

    // A failed load keeps what was loaded.
    writeText(directory_.path() / "broken" / "metadata.json", kMetadata);
    // The broken folder holds only metadata.json, so its model load throws and the manager keeps
    // decoding with the models it had.
    EXPECT_THROW(manager->loadModels(directory_.path() / "broken"), MLModelError);
    manager->process(codedAudio({6}));
    EXPECT_EQ(manager->finish(), "w6");
}

// MARK: - Locating and downloading

namespace {

class NemotronDownload : public StreamingNemotron {
protected:
    NemotronDownload() {
        // The hub holds the 2240 ms folder of the English repository.
        const fs::path staged = directory_.path() / "staged";
        // The staged folder includes the fused decoder_joint model.
        writeModelFolder(staged, true);
        const std::string repo = Repo(Repo::nemotronStreaming2240).remotePath();
        for (const auto& entry : fs::recursive_directory_iterator(staged)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream file(entry.path(), std::ios::binary);
            std::stringstream content;
            content << file.rdbuf();
            // Files are placed under the repository's remote path with the 2240 ms subdirectory
            // prefix, mirroring where the manager looks for them.
            hub_.addFile(repo, "nemotron_coreml_2240ms/" + fs::relative(entry.path(), staged).generic_string(),
                         content.str());
        }
        base_ = directory_.path() / "models";
    }

    // Counts requests for the encoder's program file, which shows whether a load fetched the
    // encoder again.
    std::size_t encoderDownloads() const {
        std::size_t count = 0;
        for (const auto& request : hub_.requests()) {
            if (request.path.find("/resolve/main/nemotron_coreml_2240ms/encoder/") != std::string::npos &&
                request.path.ends_with("model.mil")) {
                ++count;
            }
        }
        return count;
    }

    tallowin::test::FakeModelHub hub_;
    // environment_ is declared after hub_ so it is built after the hub it refers to and destroyed
    // before it.
    tallowin::test::HubEnvironment environment_{hub_};
    fs::path base_;
};

}  // namespace

TEST_F(NemotronDownload, LocatesDownloadsAndLoadsThe2240msFolder) {
    StreamingNemotronAsrManager manager;
    std::vector<double> fractions;
    // A default manager uses the 2240 ms size, downloads into base_ and reports progress
    // fractions.
    manager.loadModels(base_, std::nullopt, [&](const DownloadProgress& progress) {
        fractions.push_back(progress.fractionCompleted);
    });
    const fs::path folder = base_ / "nemotron-streaming" / "2240ms";
    EXPECT_TRUE(fs::exists(folder / "encoder" / "encoder_int8.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fractions.empty());
    EXPECT_EQ(encoderDownloads(), 1u);
    manager.process(codedAudio(kSignal));
    EXPECT_EQ(manager.finish(), kSignalText);

    // Present and complete: no download. A folder without its encoder is completed before loading.
    StreamingNemotronAsrManager again(MLModelConfiguration{MLComputeUnits::cpuOnly, false, {}},
                                      NemotronChunkSize::ms2240);
    // A complete folder is loaded without any encoder request.
    again.loadModels(base_, std::nullopt, {});
    EXPECT_EQ(encoderDownloads(), 1u);
    fs::remove_all(folder / "encoder");
    // A folder missing its encoder is completed by one more download, and the configuration passed
    // here replaces the constructor's.
    again.loadModels(base_, MLModelConfiguration{MLComputeUnits::all, false, {}}, {});
    EXPECT_EQ(encoderDownloads(), 2u);
    EXPECT_EQ(again.mlConfiguration().computeUnits, MLComputeUnits::all);
    again.process(codedAudio({5, 0, 7, 0}));
    EXPECT_EQ(again.finish(), "w5 w7");
}

TEST_F(NemotronDownload, AFolderThatFailsToLoadIsDownloadedAgainOnce) {
    StreamingNemotronAsrManager manager;
    manager.loadModels(base_, std::nullopt, {});
    const fs::path folder = base_ / "nemotron-streaming" / "2240ms";
    // Overwriting the joint's program makes the next load fail, which leads to one fresh download
    // of the folder, counted by the second encoder request.
    writeText(folder / "joint.mlmodelc" / "model.mil", "not a program");
    manager.loadModels(base_, std::nullopt, {});
    EXPECT_EQ(encoderDownloads(), 2u);
    manager.process(codedAudio({5, 0, 7, 0}));
    EXPECT_EQ(manager.finish(), "w5 w7");

    // Offline, the failure is reported and nothing is deleted.
    writeText(folder / "joint.mlmodelc" / "model.mil", "not a program");
    // Offline enforcement is global, so it is switched back off after the check to keep it from
    // reaching other tests.
    DownloadUtils::setEnforceOffline(true);
    EXPECT_THROW(manager.loadModels(base_, std::nullopt, {}), std::exception);
    DownloadUtils::setEnforceOffline(false);
    // The failing offline load reports its error without deleting the broken folder.
    EXPECT_TRUE(fs::exists(folder / "joint.mlmodelc" / "model.mil"));
}
