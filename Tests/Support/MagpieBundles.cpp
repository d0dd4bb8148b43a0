/*
 * Writes complete tiny Magpie model folders for tests. These hold bundles for the text encoder,
 * decoder step, optional prefill and codecs, plus the constants JSON, .npy embeddings,
 * local-transformer weights and empty tokenizer files. Every value is a closed-form function of
 * its indices, so test outputs can be predicted exactly. In coded mode the pieces form a chain:
 * the scripted step puts a planned code in hidden[0], and the picking local transformer makes
 * codebook 0 peak at that code. The repeating codec then turns codebook 0 into the samples
 * codecSamples reproduces. writeModelFolder decides which pieces are written.
 */
#include "Support/MagpieBundles.hpp"

#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include <gtest/gtest.h>

#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/NpyWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;
using Bundles = MagpieBundles;

namespace {

const BundleWriter::Type kPosition{"fp16", {1}};
// Codebook logits of the picking local transformer are this many times the squared distance apart.
constexpr double kLogitScale = 100.0;

BundleWriter::Type cacheType(std::int64_t cacheLength) {
    return {"fp16", {1, cacheLength, Bundles::kHeads, Bundles::kHeadDim}};
}

void encoderInputs(BundleWriter& m) {
    m.input("encoder_output", {"fp32", {1, Bundles::kTextLength, Bundles::kDModel}});
    m.input("encoder_mask", {"fp32", {1, Bundles::kTextLength}});
}

}  // namespace

// Returns the MagpieError that body throws; other exception types propagate. If nothing is thrown,
// it records a non-fatal test failure and returns notInitialized() only so that a value exists.
MagpieError magpieErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const MagpieError& error) {
        return error;
    }
    ADD_FAILURE() << "no MagpieError thrown";
    return MagpieError::notInitialized();
}

// Only max_cache_length varies, so the same JSON serves both the plain and the coded cache
// lengths.
std::string Bundles::constantsJson(std::int64_t cacheLength) {
    return R"({"d_model": 4, "num_decoder_layers": 2, "num_heads": 1, "head_dim": 2, "num_codebooks": 2,
"num_codes_per_codebook": 8, "max_cache_length": )" +
           std::to_string(cacheLength) + R"(, "max_text_length": 256, "audio_bos_id": 6,
"audio_eos_id": 7, "speaker_context_length": 6})";
}

// Codes cycle through 1 to 5 (step 7 gives 3), so scripted codes never equal the audio_bos_id 6 or
// audio_eos_id 7 written in constantsJson.
std::int32_t Bundles::scriptedCode(std::int64_t step) { return static_cast<std::int32_t>(1 + step % 5); }

std::vector<std::int32_t> Bundles::scriptedCodes(std::int64_t frames, std::optional<std::int64_t> eosStep) {
    std::vector<std::int32_t> codes;
    // An empty eosStep never equals a step. For example, 4 frames with eosStep 2 give 1, 2,
    // kEosCode, 4.
    for (std::int64_t step = 0; step < frames; ++step) codes.push_back(step == eosStep ? kEosCode : scriptedCode(step));
    return codes;
}

// This is the expected audio of the repeating codec: each code repeated codecSamplesPerFrame times
// as a float, in frame order.
std::vector<float> Bundles::codecSamples(const std::vector<std::int32_t>& codes) {
    std::vector<float> samples;
    for (const std::int32_t code : codes) {
        samples.insert(samples.end(), MagpieConstants::codecSamplesPerFrame, static_cast<float>(code));
    }
    return samples;
}

std::string Bundles::sentence(std::size_t length, char end) {
    // Starts with "A", then appends 'b' with a space at every fifth position until one character
    // is left for `end`, so length 7 and '.' give "Abbb b.". A trailing space becomes 'b'. A
    // length below 2 still yields two characters.
    std::string text = "A";
    while (text.size() + 1 < length) text += (text.size() % 5 == 4) ? ' ' : 'b';
    if (text.back() == ' ') text.back() = 'b';
    return text + end;
}

// Gives speaker + 1 + row / 8 + column / 64, all exact binary fractions; speaker 0, row 2, column
// 3 gives 1.296875.
float Bundles::speakerValue(std::int64_t speaker, std::int64_t row, std::int64_t column) {
    return static_cast<float>(speaker + 1) + static_cast<float>(row) / 8.0f + static_cast<float>(column) / 64.0f;
}

std::vector<float> Bundles::speakerEmbedding(std::int64_t speaker) {
    std::vector<float> values;
    for (std::int64_t row = 0; row < kContext; ++row) {
        for (std::int64_t column = 0; column < kDModel; ++column) values.push_back(speakerValue(speaker, row, column));
    }
    return values;
}

// Uses the same scheme without the + 1: codebook 1, code 3, column 2 gives 1 + 0.375 + 0.03125 =
// 1.40625.
float Bundles::audioValue(std::int64_t codebook, std::int64_t code, std::int64_t column) {
    return static_cast<float>(codebook) + static_cast<float>(code) / 8.0f + static_cast<float>(column) / 64.0f;
}

// Each codebook's table is flattened code-major, kCodes rows of kDModel columns, matching the
// [kCodes, kDModel] files written in writeConstants.
std::vector<std::vector<float>> Bundles::audioEmbeddings() {
    std::vector<std::vector<float>> tables(kCodebooks);
    for (std::int64_t c = 0; c < kCodebooks; ++c) {
        for (std::int64_t code = 0; code < kCodes; ++code) {
            for (std::int64_t column = 0; column < kDModel; ++column) {
                tables[static_cast<std::size_t>(c)].push_back(audioValue(c, code, column));
            }
        }
    }
    return tables;
}

float Bundles::weightValue(int salt, std::int64_t index) {
    // For non-negative indices the residue minus 8 lies in [-8, 8], so weights stay within ±8/512;
    // salt 0, index 1 gives (3 − 8) / 512 = −5/512. Salts 3 and 4 are the layer-norm weights, so
    // they sit around 1 instead.
    const auto value = static_cast<float>((index * 37 + salt * 101) % 17 - 8) / 512.0f;
    return salt == 3 || salt == 4 ? 1.0f + value : value;
}

namespace {

// The decoder step of the tiny model; its hidden output is audio_embed + position0, or the script's row
// position0 when a script [cacheLength, kDModel] is given.
void writeStep(const fs::path& bundle, std::int64_t cacheLength, const std::vector<double>* script) {
    const BundleWriter::Type kCache = cacheType(cacheLength);
    constexpr std::int64_t kLayers = Bundles::kLayers;
    constexpr std::int64_t kDModel = Bundles::kDModel;
    constexpr std::int64_t kHeadDim = Bundles::kHeadDim;
    BundleWriter m;
    m.input("audio_embed", {"fp32", {1, 1, kDModel}});
    encoderInputs(m);
    for (int i = 0; i < kLayers; ++i) {
        m.input("cache_k" + std::to_string(i), kCache);
        m.input("cache_v" + std::to_string(i), kCache);
        m.input("position" + std::to_string(i), kPosition);
    }
    const BundleWriter::Type half{"fp16", {1, 1, kHeadDim}};
    const BundleWriter::Type update{"fp16", {1, 1, 1, kHeadDim}};
    // The fp16 embed is split into a key row (columns [0, kHeadDim)) and a value row (the next
    // kHeadDim columns); later columns never reach the cache.
    m.op("cast", {{"x", "audio_embed"}, {"dtype", m.string("fp16")}}, {{"embed", {"fp16", {1, 1, kDModel}}}});
    m.op("slice_by_index", {{"x", "embed"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, 1, kHeadDim})}},
         {{"key_row", half}});
    m.op("slice_by_index",
         {{"x", "embed"}, {"begin", m.ints({0, 0, kHeadDim})}, {"end", m.ints({1, 1, 2 * kHeadDim})}},
         {{"value_row", half}});
    // begin is built below as [0, slot, 0, 0] and end as begin + extent, so each slice_update
    // writes exactly one cache slot.
    const std::string zero = m.constant("zero", {"int32", {1}}, {0});
    const std::string extent = m.constant("extent", {"int32", {4}}, {1, 1, 1, kHeadDim});
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = std::string("l").append(std::to_string(i)).append("_");
        const std::string position = "position" + std::to_string(i);
        // Layer i stores the rows scaled by i + 1 so the layers can be told apart. With a head
        // dimension of 2 and embed [a, b, c, d] at position 3, layer 1 writes [2a, 2b] to key slot
        // 3 and [2c, 2d] to value slot 3.
        const std::string factor = m.scalar("fp16", i + 1);
        m.op("mul", {{"x", "key_row"}, {"y", factor}}, {{p + "key", half}});
        m.op("mul", {{"x", "value_row"}, {"y", factor}}, {{p + "value", half}});
        m.op("reshape", {{"x", p + "key"}, {"shape", m.ints({1, 1, 1, kHeadDim})}}, {{p + "key_update", update}});
        m.op("reshape", {{"x", p + "value"}, {"shape", m.ints({1, 1, 1, kHeadDim})}},
             {{p + "value_update", update}});
        m.op("cast", {{"x", position}, {"dtype", m.string("int32")}}, {{p + "slot", {"int32", {1}}}});
        m.op("concat",
             {{"values", BundleWriter::tuple({zero, p + "slot", zero, zero})}, {"axis", m.scalar("int32", 0)}},
             {{p + "begin", {"int32", {4}}}});
        m.op("add", {{"x", p + "begin"}, {"y", extent}}, {{p + "end", {"int32", {4}}}});
        const auto layer = static_cast<std::size_t>(i);
        m.op("slice_update",
             {{"x", "cache_k" + std::to_string(i)}, {"update", p + "key_update"}, {"begin", p + "begin"},
              {"end", p + "end"}},
             {{std::string(MagpieKvCache::cacheKOutputKeys[layer]), kCache}});
        m.op("slice_update",
             {{"x", "cache_v" + std::to_string(i)}, {"update", p + "value_update"}, {"begin", p + "begin"},
              {"end", p + "end"}},
             {{std::string(MagpieKvCache::cacheVOutputKeys[layer]), kCache}});
        // Each layer returns its position + 1, so feeding the outputs back advances every layer by
        // one slot per call.
        m.op("add", {{"x", position}, {"y", m.scalar("fp16", 1)}},
             {{std::string(MagpieKvCache::positionOutputKeys[layer]), kPosition}});
    }
    const std::string hidden(MagpieKvCache::decoderHiddenKey);
    // With a script, the hidden output is the script row at position0 (cast to int32 for the
    // gather). Without one, it is embed plus position0 broadcast over every column.
    if (script) {
        const std::string table = m.constant("script", {"fp16", {cacheLength, kDModel}}, *script);
        m.op("cast", {{"x", "position0"}, {"dtype", m.string("int32")}}, {{"row", {"int32", {1}}}});
        m.op("gather", {{"x", table}, {"indices", "row"}, {"axis", m.scalar("int32", 0)}},
             {{"scripted", {"fp16", {1, kDModel}}}});
        m.op("reshape", {{"x", "scripted"}, {"shape", m.ints({1, 1, kDModel})}}, {{hidden, {"fp16", {1, 1, kDModel}}}});
    } else {
        m.op("add", {{"x", "embed"}, {"y", "position0"}}, {{hidden, {"fp16", {1, 1, kDModel}}}});
    }
    m.output(std::string(MagpieKvCache::decoderHiddenKey));
    for (std::size_t i = 0; i < kLayers; ++i) {
        m.output(std::string(MagpieKvCache::cacheKOutputKeys[i]));
        m.output(std::string(MagpieKvCache::cacheVOutputKeys[i]));
        m.output(std::string(MagpieKvCache::positionOutputKeys[i]));
    }
    m.write(bundle);
}

}  // namespace

void Bundles::writeDecoderStep(const fs::path& bundle) { writeStep(bundle, kCacheLength, nullptr); }

void Bundles::writeScriptedDecoderStep(const fs::path& bundle, std::optional<std::int64_t> eosStep) {
    std::vector<double> script(static_cast<std::size_t>(kCodedCacheLength * kDModel), 0.0);
    // Step s writes its code to column 0 of row s + kContext, so a call whose position0 is
    // kContext + s returns hidden[0] equal to that code. For example, step 0 puts 1 in row
    // kContext. eosStep's row gets kEosCode, steps stop before row kCodedCacheLength, and every
    // other entry stays 0.
    for (std::int64_t step = 0; step + kContext < kCodedCacheLength; ++step) {
        const std::int32_t code = step == eosStep ? kEosCode : scriptedCode(step);
        script[static_cast<std::size_t>((step + kContext) * kDModel)] = code;
    }
    writeStep(bundle, kCodedCacheLength, &script);
}

// Fills the first kContext slots the way the step fills one: key from columns [0, kHeadDim), value
// from the next kHeadDim, layer i scaled by i + 1. The remaining slots are zero up to cacheLength.
void Bundles::writeDecoderPrefill(const fs::path& bundle, std::int64_t cacheLength) {
    BundleWriter m;
    m.input("audio_embed", {"fp32", {1, kContext, kDModel}});
    encoderInputs(m);
    const BundleWriter::Type rows{"fp32", {1, kContext, kHeadDim}};
    const BundleWriter::Type padded{"fp32", {1, cacheLength, kHeadDim}};
    const BundleWriter::Type layerHalf{"fp32", {1, 1, cacheLength, kHeads, kHeadDim}};
    const BundleWriter::Type stacked{"fp32", {2, 1, cacheLength, kHeads, kHeadDim}};
    m.op("slice_by_index",
         {{"x", "audio_embed"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, kContext, kHeadDim})}},
         {{"key_rows", rows}});
    m.op("slice_by_index",
         {{"x", "audio_embed"}, {"begin", m.ints({0, 0, kHeadDim})}, {"end", m.ints({1, kContext, 2 * kHeadDim})}},
         {{"value_rows", rows}});
    for (const char* name : {"key", "value"}) {
        // Pad amounts come in (before, after) pairs per axis, so only axis 1 grows, from kContext
        // to cacheLength; cacheLength must be at least kContext.
        m.op("pad",
             {{"x", std::string(name) + "_rows"},
              {"pad", m.ints({0, 0, 0, cacheLength - kContext, 0, 0})},
              {"mode", m.string("constant")},
              {"constant_val", m.scalar("fp32", 0)}},
             {{std::string(name) + "_slots", padded}});
    }
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = std::string("l").append(std::to_string(i)).append("_");
        for (const char* name : {"key", "value"}) {
            m.op("mul", {{"x", std::string(name) + "_slots"}, {"y", m.scalar("fp32", i + 1)}},
                 {{p + name + "_scaled", padded}});
            // This reshape keeps cacheLength × kHeadDim elements, so it only fits while kHeads is
            // 1.
            m.op("reshape", {{"x", p + name + "_scaled"}, {"shape", m.ints({1, 1, cacheLength, kHeads, kHeadDim})}},
                 {{p + name, layerHalf}});
        }
        // Key and value are stacked on a new leading axis of 2, key first, then cast to fp16 under
        // the layer's prefill output key.
        m.op("concat", {{"values", BundleWriter::tuple({p + "key", p + "value"})}, {"axis", m.scalar("int32", 0)}},
             {{p + "stacked", stacked}});
        m.op("cast", {{"x", p + "stacked"}, {"dtype", m.string("fp16")}},
             {{std::string(MagpieKvCache::prefillCacheOutputKeys[static_cast<std::size_t>(i)]),
               {"fp16", stacked.dims}}});
        m.output(std::string(MagpieKvCache::prefillCacheOutputKeys[static_cast<std::size_t>(i)]));
    }
    m.write(bundle);
}

void Bundles::writeTextEncoder(const fs::path& bundle) {
    BundleWriter m;
    m.input("text_tokens", {"int32", {1, kTextLength}});
    m.input("text_mask", {"fp32", {1, kTextLength}});
    // Row t of encoder_output repeats text_tokens[t] × text_mask[t] across all kDModel columns: an
    // unmasked token 5 gives a row of 5s, and a masked position gives zeros.
    m.op("cast", {{"x", "text_tokens"}, {"dtype", m.string("fp32")}}, {{"tokens", {"fp32", {1, kTextLength}}}});
    m.op("mul", {{"x", "tokens"}, {"y", "text_mask"}}, {{"masked", {"fp32", {1, kTextLength}}}});
    m.op("reshape", {{"x", "masked"}, {"shape", m.ints({1, kTextLength, 1})}},
         {{"column", {"fp32", {1, kTextLength, 1}}}});
    m.op("tile", {{"x", "column"}, {"reps", m.ints({1, 1, kDModel})}},
         {{"encoder_output", {"fp32", {1, kTextLength, kDModel}}}});
    m.output("encoder_output");
    m.write(bundle);
}

// This codec takes exactly 4 frames; audio is the codes flattened codebook-major, so audio[c × 4 +
// f] = tokens[c][f].
void Bundles::writeCodec(const fs::path& bundle) {
    constexpr std::int64_t frames = 4;
    BundleWriter m;
    m.input("tokens", {"int32", {1, kCodebooks, frames}});
    m.op("cast", {{"x", "tokens"}, {"dtype", m.string("fp32")}}, {{"codes", {"fp32", {1, kCodebooks, frames}}}});
    m.op("reshape", {{"x", "codes"}, {"shape", m.ints({1, kCodebooks * frames})}},
         {{"audio", {"fp32", {1, kCodebooks * frames}}}});
    m.output("audio");
    m.write(bundle);
}

namespace {

// Every weight file of the local transformer, element `index` of the file numbered `salt` being value(salt,
// index), stored as `descr`.
void writeLocalTransformerFiles(const fs::path& constantsFolder, const std::function<float(int, std::int64_t)>& value,
                                std::string_view descr) {
    namespace Names = MagpieConstants::Files::LocalTransformer;
    constexpr std::int64_t kDModel = Bundles::kDModel;
    constexpr std::int64_t kCodes = Bundles::kCodes;
    const fs::path folder = constantsFolder / MagpieConstants::Files::localTransformerDir;
    const std::int64_t d = MagpieConstants::localTransformerDim;
    const std::int64_t f = MagpieConstants::localTransformerFfnDim;
    const std::int64_t p = MagpieConstants::localTransformerMaxPositions;
    // Fills a tensor of the given shape with value(salt, i) for each flat index i and writes it as
    // an .npy file in the local transformer folder.
    const auto write = [&](const std::string& name, int salt, const std::vector<std::int64_t>& shape) {
        std::int64_t count = 1;
        for (const std::int64_t dimension : shape) count *= dimension;
        std::vector<float> values(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = value(salt, i);
        NpyWriter::write(folder / name, shape, values, descr);
    };
    // Salts identify the files: 0 to 8 cover the input projection, its bias, positions, the two
    // norm weights, attention and feed-forward. Then 9 + 2c and 10 + 2c are the output projection
    // and bias of codebook c.
    write(std::string(Names::inProjWeight), 0, {d, kDModel});
    write(std::string(Names::inProjBias), 1, {d});
    write(std::string(Names::posEmb), 2, {p, d});
    write(std::string(Names::norm1Weight), 3, {d});
    write(std::string(Names::norm2Weight), 4, {d});
    write(std::string(Names::saQkvWeight), 5, {3 * d, d});
    write(std::string(Names::saOWeight), 6, {d, d});
    write(std::string(Names::ffnConv1Weight), 7, {f, d, 1});
    write(std::string(Names::ffnConv2Weight), 8, {d, f});
    for (int c = 0; c < Bundles::kCodebooks; ++c) {
        write(Names::outProjWeight(c), 9 + 2 * c, {kCodes, d});
        write(Names::outProjBias(c), 10 + 2 * c, {kCodes});
    }
}

}  // namespace

void Bundles::writeLocalTransformer(const fs::path& constantsFolder) {
    writeLocalTransformerFiles(constantsFolder, weightValue, "<f2");
}

void Bundles::writePickingLocalTransformer(const fs::path& constantsFolder) {
    const std::int64_t d = MagpieConstants::localTransformerDim;
    // Makes codebook 0's logit for code k equal −K(k − v)² + Kv², where v is the value reaching
    // its output projection at position 0, so the peak is at k = v. With K = 100 and v = 3, codes
    // 2, 3, 4 score 800, 900, 800. Codebook 1 has zero weights and a bias peaking at kSecondCode
    // whatever its input.
    const auto value = [d](int salt, std::int64_t index) -> double {
        switch (salt) {
            case 0: return index == 0 ? 1.0 : 0.0;  // local[0] = hidden[0]
            case 3:
            case 4: return 1.0;                                                  // layer-norm scales
            case 9: return index % d == 0 ? 2.0 * kLogitScale * static_cast<double>(index / d) : 0.0;  // 2K v
            case 10: return -kLogitScale * static_cast<double>(index * index);                         // -K v²
            case 12: {
                const auto distance = static_cast<double>(index - kSecondCode);
                return -kLogitScale * distance * distance;
            }
            default: return 0.0;  // no attention or feed-forward output, no bias, no positions
        }
    };
    writeLocalTransformerFiles(
        constantsFolder, [&](int salt, std::int64_t index) { return static_cast<float>(value(salt, index)); }, "<f4");
}

void Bundles::writeRepeatingCodec(const fs::path& bundle, std::optional<std::int64_t> frames) {
    // Without a frame count, the frame axis and the sample count are both written as −1, so one
    // bundle serves any number of frames.
    const std::int64_t t = frames.value_or(-1);
    const std::int64_t samples = frames ? *frames * MagpieConstants::codecSamplesPerFrame : -1;
    BundleWriter m;
    m.input("tokens", {"int32", {1, kCodebooks, t}});
    // Only codebook 0 reaches the audio, each code becoming codecSamplesPerFrame equal samples.
    // Codes [2, 5] give a run of 2s then a run of 5s, the same as codecSamples.
    m.op("gather", {{"x", "tokens"}, {"indices", m.ints({0})}, {"axis", m.scalar("int32", 1)}},
         {{"first", {"int32", {1, 1, t}}}});
    m.op("cast", {{"x", "first"}, {"dtype", m.string("fp32")}}, {{"codes", {"fp32", {1, 1, t}}}});
    m.op("reshape", {{"x", "codes"}, {"shape", m.ints({-1, 1})}}, {{"column", {"fp32", {t, 1}}}});
    m.op("tile", {{"x", "column"}, {"reps", m.ints({1, MagpieConstants::codecSamplesPerFrame})}},
         {{"repeated", {"fp32", {t, MagpieConstants::codecSamplesPerFrame}}}});
    m.op("reshape", {{"x", "repeated"}, {"shape", m.ints({1, -1})}}, {{"audio", {"fp32", {1, samples}}}});
    m.output("audio");
    m.write(bundle);
}

void Bundles::writeConstants(const fs::path& constantsFolder, std::int64_t cacheLength) {
    tallowin::test::writeFile(constantsFolder / MagpieConstants::Files::constantsJson, constantsJson(cacheLength));
    tallowin::test::writeFile(constantsFolder / MagpieConstants::Files::tokenizerMetadataJson,
                              R"({"eos_token_id": 1})");
    for (std::int64_t s = 0; s < MagpieConstants::numSpeakers; ++s) {
        NpyWriter::write(constantsFolder / MagpieConstants::Files::speakerEmbedding(s), {kContext, kDModel},
                         speakerEmbedding(s));
    }
    const std::vector<std::vector<float>> tables = audioEmbeddings();
    for (std::int64_t c = 0; c < kCodebooks; ++c) {
        NpyWriter::write(constantsFolder / MagpieConstants::Files::audioEmbedding(c), {kCodes, kDModel},
                         tables[static_cast<std::size_t>(c)]);
    }
    writeLocalTransformer(constantsFolder);
}

fs::path Bundles::writeModelFolder(const fs::path& folder, const MagpieFolderOptions& options) {
    namespace Files = MagpieConstants::Files;
    const std::optional<MagpieCodedOptions>& coded = options.coded;
    // Coded folders use kCodedCacheLength, so the prefill's cache matches the scripted step's
    // cache.
    const std::int64_t cacheLength = coded ? kCodedCacheLength : kCacheLength;
    const auto codec = [&](const fs::path& bundle) {
        // Every codec bundle, main and extra, is the repeating codec in coded mode and the fixed
        // 4-frame codec otherwise.
        coded ? writeRepeatingCodec(bundle, coded->codecFrames) : writeCodec(bundle);
    };
    writeTextEncoder(folder / Files::textEncoder);
    coded ? writeScriptedDecoderStep(folder / Files::decoderStep, coded->eosStep)
          : writeDecoderStep(folder / Files::decoderStep);
    if (options.prefill) writeDecoderPrefill(folder / Files::decoderPrefill, cacheLength);
    codec(folder / "nanocodec_decoder_v3.mlmodelc");
    for (const std::string& extra : options.extraCodecs) codec(folder / extra);
    writeConstants(folder / Files::constantsDir, cacheLength);
    // This writes the same local-transformer paths as writeConstants, so it must come after it for
    // the picking weights to be the ones left.
    if (coded) writePickingLocalTransformer(folder / Files::constantsDir);
    if (options.tokenizers) {
        // Each tokenizer file of every language is only an empty JSON object.
        for (const MagpieLanguage language : MagpieLanguage::allCases) {
            for (const std::string& file : MagpieTokenizerFiles::files(language)) {
                tallowin::test::writeFile(folder / Files::tokenizerDir / file, "{}");
            }
        }
    }
    return folder;
}

}  // namespace sonoscribe::test
