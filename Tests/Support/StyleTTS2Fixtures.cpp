/*
 * Writes tiny StyleTTS2 model bundles whose arithmetic is simple enough for
 * expectedStyleTTS2Samples to recompute the final waveform by hand, and serves them on a fake
 * model hub together with the English copy G2P model. Each writer uses BundleWriter to build one
 * stage: text encoder, BERT, reference encoder, sampler, duration predictor, F0/noise/harmonic
 * source, and the two decoder halves. StyleTTS2HubTest serves the fixture when it is built and
 * unloads the shared G2P model both then and when it is destroyed.
 */
#include "Support/StyleTTS2Fixtures.hpp"

#include <algorithm>

#include "Sonoscribe/TTS/G2P/G2PModel.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/G2PCopyBundles.hpp"
#include "Support/G2PModelAccess.hpp"

namespace sonoscribe::test {

namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
using Type = BundleWriter::Type;

// A [1, ?] range: the first dimension is fixed at 1, and the second starts at 1 with −1 as its
// upper bound.
const Ranges kRow = {{1, 1}, {1, -1}};
const Type kStyle{"fp32", {1, 128}};
constexpr std::int64_t kDefaultTokens = 57;
constexpr std::int64_t kDecoderChannels = 512;

// Row `row` of a [1, C, ?] fp32 tensor as [1, ?].
std::string rowOf(BundleWriter& m, const std::string& x, std::int64_t row, const std::string& name) {
    // end_mask carries the last axis to its end, so the 0 given there as the end is not used; the
    // reshape then drops the single-row axis.
    m.op("slice_by_index",
         {{"x", x},
          {"begin", m.ints({0, row, 0})},
          {"end", m.ints({1, row + 1, 0})},
          {"end_mask", m.bools({false, false, true})}},
         {{name + "_3d", {"fp32", {1, 1, -1}}}});
    m.op("reshape", {{"x", name + "_3d"}, {"shape", m.ints({1, -1})}}, {{name, {"fp32", {1, -1}}}});
    return name;
}

// t_en row 0 is tokens + text_mask, and row 1 is that row × input_lengths. For example, tokens [5,
// 7] with mask [0, 0] and length 2 give [[5, 7], [10, 14]].
void writeTextEncoder(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("tokens", {"int32", {1, 4}}, kRow);
    m.input("input_lengths", {"int32", {1}});
    m.rangeInput("text_mask", {"fp32", {1, 4}}, kRow);
    m.op("cast", {{"x", "tokens"}, {"dtype", m.string("fp32")}}, {{"ids", {"fp32", {1, -1}}}});
    m.op("add", {{"x", "ids"}, {"y", "text_mask"}}, {{"masked", {"fp32", {1, -1}}}});
    m.op("cast", {{"x", "input_lengths"}, {"dtype", m.string("fp32")}}, {{"length", {"fp32", {1}}}});
    m.op("mul", {{"x", "masked"}, {"y", "length"}}, {{"scaled", {"fp32", {1, -1}}}});
    m.op("concat", {{"values", BundleWriter::tuple({"masked", "scaled"})}, {"axis", m.scalar("int32", 0)},
                    {"interleave", m.boolean(false)}},
         {{"stacked", {"fp32", {2, -1}}}});
    m.op("expand_dims", {{"x", "stacked"}, {"axes", m.ints({0})}}, {{"t_en", {"fp32", {1, 2, -1}}}});
    m.output("t_en");
    m.write(bundle);
}

// Unlike the other stages, the token count is fixed, so each bucket needs its own bundle. bert_dur
// is id + 1000 × mask and d_en is id × mask: ids [5, 7, 0] with mask [1, 1, 0] give [1005, 1007,
// 0] and [5, 7, 0].
void writeBert(const fs::path& bundle, std::int64_t tokens) {
    BundleWriter m;
    m.input("tokens", {"int32", {1, tokens}});
    m.input("attention_mask", {"int32", {1, tokens}});
    m.op("cast", {{"x", "tokens"}, {"dtype", m.string("fp32")}}, {{"ids", {"fp32", {1, tokens}}}});
    m.op("cast", {{"x", "attention_mask"}, {"dtype", m.string("fp32")}}, {{"mask", {"fp32", {1, tokens}}}});
    m.op("mul", {{"x", "mask"}, {"y", m.scalar("fp32", 1000)}}, {{"mask_1000", {"fp32", {1, tokens}}}});
    m.op("add", {{"x", "ids"}, {"y", "mask_1000"}}, {{"duration_features", {"fp32", {1, tokens}}}});
    m.op("expand_dims", {{"x", "duration_features"}, {"axes", m.ints({-1})}},
         {{"bert_dur", {"fp32", {1, tokens, 1}}}});
    m.op("mul", {{"x", "ids"}, {"y", "mask"}}, {{"masked", {"fp32", {1, tokens}}}});
    m.op("expand_dims", {{"x", "masked"}, {"axes", m.ints({1})}}, {{"d_en", {"fp32", {1, 1, tokens}}}});
    m.output("d_en");
    m.output("bert_dur");
    m.write(bundle);
}

// Each ref_s value i is i plus the mel's first value, for i from 0 to 255.
void writeRefEncoder(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("mel", {"fp32", {1, 1, 80, 4}}, {{1, 1}, {1, 1}, {80, 80}, {1, -1}});
    m.op("slice_by_index", {{"x", "mel"}, {"begin", m.ints({0, 0, 0, 0})}, {"end", m.ints({1, 1, 1, 1})}},
         {{"first", {"fp32", {1, 1, 1, 1}}}});
    m.op("reshape", {{"x", "first"}, {"shape", m.ints({1, 1})}}, {{"first_2d", {"fp32", {1, 1}}}});
    std::vector<double> indices(256);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<double>(i);
    const std::string base = m.constant("indices", {"fp32", {1, 256}}, indices);
    m.op("add", {{"x", base}, {"y", "first_2d"}}, {{"ref_s", {"fp32", {1, 256}}}});
    m.output("ref_s");
    m.write(bundle);
}

void writeSampler(const fs::path& bundle, std::int64_t tokens, float offset) {
    BundleWriter m;
    m.input("noise_init", {"fp32", {1, 1, 256}});
    m.input("noises_aux", {"fp32", {4, 1, 1, 256}});
    m.input("embedding", {"fp32", {1, tokens, 1}});
    m.input("features", {"fp32", {1, 256}});
    // s_pred depends only on features: each value plus offset.
    m.op("add", {{"x", "features"}, {"y", m.scalar("fp32", offset)}}, {{"s_pred", {"fp32", {1, 256}}}});
    m.output("s_pred");
    m.write(bundle);
}

// Column 0 of d is id + s[0] and column 1 is id × 2. frames is id mod 3 + 1, and the logits are 60
// × (frames − [0.5, 1.5, 2.5]), so exactly frames of them are positive: id 4 gives frames 2 and
// logits [90, 30, −30].
void writeDurationPredictor(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("d_en", {"fp32", {1, 1, 4}}, {{1, 1}, {1, 1}, {1, -1}});
    m.input("s", kStyle);
    m.rangeInput("text_mask", {"fp32", {1, 4}}, kRow);
    m.op("reshape", {{"x", "d_en"}, {"shape", m.ints({1, -1, 1})}}, {{"ids", {"fp32", {1, -1, 1}}}});
    m.op("slice_by_index", {{"x", "s"}, {"begin", m.ints({0, 0})}, {"end", m.ints({1, 1})}},
         {{"s0", {"fp32", {1, 1}}}});
    m.op("add", {{"x", "ids"}, {"y", "s0"}}, {{"column_0", {"fp32", {1, -1, 1}}}});
    m.op("mul", {{"x", "ids"}, {"y", m.scalar("fp32", 2)}}, {{"column_1", {"fp32", {1, -1, 1}}}});
    m.op("concat", {{"values", BundleWriter::tuple({"column_0", "column_1"})}, {"axis", m.scalar("int32", 2)},
                    {"interleave", m.boolean(false)}},
         {{"d", {"fp32", {1, -1, 2}}}});
    m.op("mod", {{"x", "ids"}, {"y", m.scalar("fp32", 3)}}, {{"remainder", {"fp32", {1, -1, 1}}}});
    m.op("add", {{"x", "remainder"}, {"y", m.scalar("fp32", 1)}}, {{"frames", {"fp32", {1, -1, 1}}}});
    const std::string steps = m.constant("steps", {"fp32", {1, 1, 3}}, {0.5, 1.5, 2.5});
    m.op("sub", {{"x", "frames"}, {"y", steps}}, {{"margin", {"fp32", {1, -1, 3}}}});
    m.op("mul", {{"x", "margin"}, {"y", m.scalar("fp32", 60)}}, {{"logits", {"fp32", {1, -1, 3}}}});
    m.output("logits");
    m.output("d");
    m.write(bundle);
}

void writeF0nHarSource(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("en", {"fp32", {1, 2, 4}}, {{1, 1}, {2, 2}, {1, -1}});
    m.input("s", kStyle);
    // F0_pred is row 0 of en and N_pred is row 1; har_source is their sum.
    rowOf(m, "en", 0, "F0_pred");
    rowOf(m, "en", 1, "N_pred");
    m.op("add", {{"x", "F0_pred"}, {"y", "N_pred"}}, {{"har", {"fp32", {1, -1}}}});
    m.op("expand_dims", {{"x", "har"}, {"axes", m.ints({1})}}, {{"har_source", {"fp32", {1, 1, -1}}}});
    m.output("har_source");
    m.output("F0_pred");
    m.output("N_pred");
    m.write(bundle);
}

void writeDecoderPre(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("asr", {"fp32", {1, 2, 4}}, {{1, 1}, {2, 2}, {1, -1}});
    m.rangeInput("f0_pred", {"fp32", {1, 4}}, kRow);
    m.rangeInput("n_pred", {"fp32", {1, 4}}, kRow);
    m.input("ref", kStyle);
    // Row 0 of asr followed by f0_pred forms one channel, which is then tiled across all
    // kDecoderChannels channels.
    rowOf(m, "asr", 0, "asr_0");
    m.op("concat", {{"values", BundleWriter::tuple({"asr_0", "f0_pred"})}, {"axis", m.scalar("int32", 1)},
                    {"interleave", m.boolean(false)}},
         {{"joined", {"fp32", {1, -1}}}});
    m.op("expand_dims", {{"x", "joined"}, {"axes", m.ints({1})}}, {{"channel", {"fp32", {1, 1, -1}}}});
    m.op("tile", {{"x", "channel"}, {"reps", m.ints({1, kDecoderChannels, 1})}},
         {{"x_pre", {"fp32", {1, kDecoderChannels, -1}}}});
    m.output("x_pre");
    m.write(bundle);
}

void writeDecoderUpsample(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("x_pre", {"fp32", {1, kDecoderChannels, 4}},
                 {{1, 1}, {kDecoderChannels, kDecoderChannels}, {1, -1}});
    m.input("ref", kStyle);
    m.rangeInput("har_source", {"fp32", {1, 1, 4}}, {{1, 1}, {1, 1}, {1, -1}});
    m.op("reshape", {{"x", "x_pre"}, {"shape", m.ints({1, -1})}}, {{"x_flat", {"fp32", {1, -1}}}});
    m.op("reshape", {{"x", "har_source"}, {"shape", m.ints({1, -1})}}, {{"har_flat", {"fp32", {1, -1}}}});
    // The waveform is the 128 ref values, then har_source, then x_pre flattened channel by
    // channel, which is the layout expectedStyleTTS2Samples rebuilds.
    m.op("concat", {{"values", BundleWriter::tuple({"ref", "har_flat", "x_flat"})}, {"axis", m.scalar("int32", 1)},
                    {"interleave", m.boolean(false)}},
         {{"waveform", {"fp32", {1, -1}}}});
    m.output("waveform");
    m.write(bundle);
}

}  // namespace

fs::path writeStyleTTS2DefaultBundles(const fs::path& folder) {
    writeTextEncoder(folder / "text_encoder_fp16.mlmodelc");
    // BERT and the sampler are built for kDefaultTokens tokens; the other stages accept any length
    // within their ranges.
    writeBert(folder / "bert_fp16.mlmodelc", kDefaultTokens);
    writeRefEncoder(folder / "ref_encoder_fp16.mlmodelc");
    writeSampler(folder / "fused_diffusion_sampler_fp16.mlmodelc", kDefaultTokens, kStyleTTS2SamplerOffset);
    writeDurationPredictor(folder / "duration_predictor_fp16.mlmodelc");
    writeF0nHarSource(folder / "fused_f0n_har_source.mlmodelc");
    writeDecoderPre(folder / "decoder_pre_fp16.mlmodelc");
    writeDecoderUpsample(folder / "decoder_upsample_fp16.mlmodelc");
    return folder;
}

void writeStyleTTS2BucketBundles(const fs::path& folder, std::int64_t bucket) {
    // For example, bucket 64 writes bert_fp16_t64.mlmodelc and
    // fused_diffusion_sampler_fp16_t64.mlmodelc, the sampler with styleTTS2BucketOffset(64).
    const std::string suffix = "_t" + std::to_string(bucket) + ".mlmodelc";
    writeBert(folder / ("bert_fp16" + suffix), bucket);
    writeSampler(folder / ("fused_diffusion_sampler_fp16" + suffix), bucket, styleTTS2BucketOffset(bucket));
}

std::vector<float> expectedStyleTTS2Samples(std::span<const std::int32_t> ids, float melFirst, float alpha,
                                            float beta, float samplerOffset) {
    // Recomputes the reference encoder (i + melFirst) and the sampler (+ samplerOffset), then
    // blends them as the pipeline does.
    std::vector<float> refS(256);
    std::vector<float> sPred(256);
    for (std::size_t i = 0; i < refS.size(); ++i) {
        refS[i] = static_cast<float>(i) + melFirst;
        sPred[i] = refS[i] + samplerOffset;
    }
    const StyleTTS2GlueOps::BlendedStyle style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);

    // Token of each frame, one frame later.
    std::vector<std::size_t> tokenOfFrame;
    // Token i gets ids[i] % 3 + 1 frames, as the duration predictor's logits give. The list is
    // then shifted one frame later: ids [4, 6] give [0, 0, 1], which becomes [0, 0, 0].
    for (std::size_t i = 0; i < ids.size(); ++i) tokenOfFrame.insert(tokenOfFrame.end(), ids[i] % 3 + 1, i);
    tokenOfFrame.insert(tokenOfFrame.begin(), tokenOfFrame.front());
    tokenOfFrame.pop_back();

    std::vector<float> asr;
    std::vector<float> f0;
    std::vector<float> har;
    // asr carries the id, f0 adds the blended style's first value, and har is f0 + 2 × id,
    // matching the duration predictor's two columns summed by the source stage.
    for (const std::size_t token : tokenOfFrame) {
        const auto id = static_cast<float>(ids[token]);
        asr.push_back(id);
        f0.push_back(id + style.s128[0]);
        har.push_back(f0.back() + id * 2);
    }
    // The layout is ref128, then har, then kDecoderChannels copies of asr followed by f0, matching
    // the decoder_upsample concat.
    std::vector<float> samples = style.ref128;
    samples.insert(samples.end(), har.begin(), har.end());
    for (std::int64_t channel = 0; channel < kDecoderChannels; ++channel) {
        samples.insert(samples.end(), asr.begin(), asr.end());
        samples.insert(samples.end(), f0.begin(), f0.end());
    }
    // Drops the last 50 samples, or every sample when there are 50 or fewer.
    samples.resize(samples.size() > 50 ? samples.size() - 50 : 0);
    return samples;
}

void StyleTTS2HubFixture::serve(tallowin::test::FakeModelHub& hub, const fs::path& scratch) const {
    const std::string styleRepository = Repo(Repo::styletts2).remotePath();
    const fs::path defaults = writeStyleTTS2DefaultBundles(scratch / "defaults");
    for (const auto& bundle : fs::directory_iterator(defaults)) {
        // Default bundles go under "iteration_3/compiled/" in the StyleTTS2 repository, while
        // bucket bundles sit at its top level.
        hub.addFolder(styleRepository, "iteration_3/compiled/" + bundle.path().filename().string(), bundle.path());
    }
    const fs::path buckets = scratch / "buckets";
    // Both bundles of each bucket go into one folder, so the loop below publishes six of them.
    for (const std::int64_t bucket : {64, 128, 256}) writeStyleTTS2BucketBundles(buckets, bucket);
    for (const auto& bundle : fs::directory_iterator(buckets)) {
        hub.addFolder(styleRepository, bundle.path().filename().string(), bundle.path());
    }

    const std::string kokoroRepository = Repo(Repo::kokoro).remotePath();
    // The G2P bundles, vocabulary and lexicon are served from the Kokoro repository.
    const fs::path g2p = EnglishCopyG2P{}.write(scratch / "g2p");
    hub.addFolder(kokoroRepository, "G2PEncoder.mlmodelc", g2p / "G2PEncoder.mlmodelc");
    hub.addFolder(kokoroRepository, "G2PDecoder.mlmodelc", g2p / "G2PDecoder.mlmodelc");
    hub.addFile(kokoroRepository, "g2p_vocab.json", englishCopyVocabularyJson(englishPhonemes));
    hub.addFile(kokoroRepository, "us_lexicon_cache.json", lexiconJson);
}

StyleTTS2HubTest::StyleTTS2HubTest(const StyleTTS2HubFixture& fixture) {
    // Serves the fixture first, then unloads the process-wide G2P model, so a model loaded earlier
    // in the process is not still held when the test starts.
    fixture.serve(hub_, scratch_.path());
    G2PModelTestAccess::unload(G2PModel::shared());
}

StyleTTS2HubTest::~StyleTTS2HubTest() { G2PModelTestAccess::unload(G2PModel::shared()); }

// The models folder under the test's own home directory: .cache/sonoscribe/Models.
fs::path StyleTTS2HubTest::defaultRoot() const { return home_.path() / ".cache" / "sonoscribe" / "Models"; }

}  // namespace sonoscribe::test
