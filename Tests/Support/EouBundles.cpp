/*
 * Writes the three model bundles and the vocabulary file of a small model folder through
 * BundleWriter. The encoder bakes the script into a constant table and gathers the row chosen by
 * the chunk counter input, clamped to the last row, while it raises the counter and caches so the
 * next chunk reads the next row. The decoder returns a fixed first step and the target token in
 * its last step. The joint picks a token by comparing the encoder frame's two codes with the held
 * decoder value. writeFolder writes all four files in turn, and publish registers a folder already
 * written.
 */
#include "Support/EouBundles.hpp"

#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/EouModelFeatures.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;
namespace features = EouModelFeatures;

namespace {

using Type = BundleWriter::Type;
using Dims = std::vector<std::int64_t>;

template <std::size_t N>
Dims dimsOf(const std::array<std::int64_t, N>& dims) {
    return Dims(dims.begin(), dims.end());
}

std::string name(std::string_view feature) { return std::string(feature); }

// One channel of a [1, C, 1] input as [1, 1, 1].
void channel(BundleWriter& m, const std::string& input, std::int64_t index, const std::string& output) {
    // Slicing from [0, index, 0] to [1, index + 1, 1] keeps the single element of channel index.
    m.op("slice_by_index", {{"x", input}, {"begin", m.ints({0, index, 0})}, {"end", m.ints({1, index + 1, 1})}},
         {{output, {"fp32", {1, 1, 1}}}});
}

}  // namespace

std::int64_t EouBundles::encoderFrames(StreamingChunkSize size) { return size.validOutputLen() + 1; }

void EouBundles::writeEncoder(const fs::path& bundle, StreamingChunkSize size,
                              const std::vector<EouChunkScript>& script) {
    const std::int64_t frames = encoderFrames(size);
    const std::int64_t melFrames = size.melFrames();
    const std::int64_t preCache = size.preCacheSize();
    // The extra row holds no codes; the clamped gather maps every counter from script.size()
    // onward to it. Example: a script of 2 gives rows 0, 1, 2, and counters 2, 3, … all read row
    // 2.
    const auto chunks = static_cast<std::int64_t>(script.size()) + 1;  // the last one has no codes
    // The table is laid out row-major as [chunk][channel][frame]; zero means no code.
    std::vector<double> values(static_cast<std::size_t>(chunks * kEncoderWidth * frames), 0.0);
    const auto at = [&](std::int64_t chunk, std::int64_t channel, std::int64_t frame) -> double& {
        return values[static_cast<std::size_t>((chunk * kEncoderWidth + channel) * frames + frame)];
    };
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
        // The last frame of every row, the extra one included, carries kNeverDecoded in channel 0.
        at(chunk, 0, frames - 1) = kNeverDecoded;
        if (chunk == chunks - 1) continue;
        const EouChunkScript& entry = script[static_cast<std::size_t>(chunk)];
        // Script frames past frames − 1 are dropped; frames the entry does not give keep zero.
        for (std::int64_t frame = 0; frame < frames - 1 && frame < static_cast<std::int64_t>(entry.size()); ++frame) {
            at(chunk, 0, frame) = entry[static_cast<std::size_t>(frame)].first;
            at(chunk, 1, frame) = entry[static_cast<std::size_t>(frame)].second;
        }
    }

    BundleWriter m;
    m.input(name(features::audioSignal), {"fp32", {1, features::melBands, melFrames}});
    m.input(name(features::audioLength), {"int32", {1}});
    m.input(name(features::preCache), {"fp32", {1, features::melBands, preCache}});
    m.input(name(features::cacheLastChannel), {"fp32", dimsOf(features::cacheLastChannelShape)});
    m.input(name(features::cacheLastTime), {"fp32", dimsOf(features::cacheLastTimeShape)});
    m.input(name(features::cacheLastChannelLen), {"int32", {1}});
    const std::string table = m.constant("script", {"fp32", {chunks, kEncoderWidth, frames}}, values);
    // Clamping the counter to chunks − 1 keeps the gather index inside the table.
    m.op("minimum",
         {{"x", name(features::cacheLastChannelLen)}, {"y", m.scalar("int32", static_cast<double>(chunks - 1))}},
         {{"entry", {"int32", {1}}}});
    m.op("gather", {{"x", table}, {"indices", "entry"}, {"axis", m.scalar("int32", 0)}},
         {{name(features::encodedOutput), {"fp32", {1, kEncoderWidth, frames}}}});
    // The counter advances only if the caller feeds new_cache_last_channel_len back as the next
    // chunk's input.
    m.op("add", {{"x", name(features::cacheLastChannelLen)}, {"y", m.scalar("int32", 1)}},
         {{name(features::newCacheLastChannelLen), {"int32", {1}}}});
    m.op("add", {{"x", name(features::cacheLastChannel)}, {"y", m.scalar("fp32", 1)}},
         {{name(features::newCacheLastChannel), {"fp32", dimsOf(features::cacheLastChannelShape)}}});
    m.op("add", {{"x", name(features::cacheLastTime)}, {"y", m.scalar("fp32", 1)}},
         {{name(features::newCacheLastTime), {"fp32", dimsOf(features::cacheLastTimeShape)}}});
    // Starting at melFrames − preCache keeps the last preCache mel frames of the chunk.
    m.op("slice_by_index",
         {{"x", name(features::audioSignal)},
          {"begin", m.ints({0, 0, melFrames - preCache})},
          {"end", m.ints({1, features::melBands, melFrames})}},
         {{name(features::newPreCache), {"fp32", {1, features::melBands, preCache}}}});
    for (std::string_view output : {features::encodedOutput, features::newPreCache, features::newCacheLastChannel,
                                    features::newCacheLastTime, features::newCacheLastChannelLen}) {
        m.output(name(output));
    }
    m.write(bundle);
}

void EouBundles::writeDecoder(const fs::path& bundle) {
    const Dims state{features::decoderLayers, 1, features::decoderHiddenSize};
    BundleWriter m;
    m.input(name(features::targets), {"int32", {1, 1}});
    m.input(name(features::targetLength), {"int32", {1}});
    m.input(name(features::hIn), {"fp32", state});
    m.input(name(features::cIn), {"fp32", state});
    m.op("cast", {{"x", name(features::targets)}, {"dtype", m.string("fp32")}}, {{"target", {"fp32", {1, 1}}}});
    m.op("reshape", {{"x", "target"}, {"shape", m.ints({1, 1, 1})}}, {{"target3", {"fp32", {1, 1, 1}}}});
    // The pad takes (before, after) pairs per axis: axis 1 grows from 1 to kDecoderWidth with
    // zeros after the target, so the target sits in channel 0.
    m.op("pad",
         {{"x", "target3"},
          {"pad", m.ints({0, 0, 0, kDecoderWidth - 1, 0, 0})},
          {"mode", m.string("constant")},
          {"constant_val", m.scalar("fp32", 0)}},
         {{"last_step", {"fp32", {1, kDecoderWidth, 1}}}});
    // The literal holds four values, which must match kDecoderWidth.
    const std::string first = m.constant("first_step", {"fp32", {1, kDecoderWidth, 1}}, {-7, -7, -7, -7});
    // Concatenating on axis 2 puts the constant step first and the target step second, giving [1,
    // 4, 2].
    m.op("concat", {{"values", BundleWriter::tuple({first, "last_step"})}, {"axis", m.scalar("int32", 2)},
                    {"interleave", m.boolean(false)}},
         {{name(features::decoderOutput), {"fp32", {1, kDecoderWidth, 2}}}});
    m.op("add", {{"x", name(features::hIn)}, {"y", m.scalar("fp32", 1)}}, {{name(features::hOut), {"fp32", state}}});
    m.op("add", {{"x", name(features::cIn)}, {"y", m.scalar("fp32", 2)}}, {{name(features::cOut), {"fp32", state}}});
    for (std::string_view output : {features::decoderOutput, features::hOut, features::cOut}) m.output(name(output));
    m.write(bundle);
}

void EouBundles::writeJoint(const fs::path& bundle) {
    const Type flag{"bool", {1, 1, 1}};
    BundleWriter m;
    m.input(name(features::encoderStep), {"fp32", {1, kEncoderWidth, 1}});
    m.input(name(features::decoderStep), {"fp32", {1, kDecoderWidth, 1}});
    channel(m, name(features::encoderStep), 0, "first");
    channel(m, name(features::encoderStep), 1, "second");
    channel(m, name(features::decoderStep), 0, "held");
    // A code is emitted only when it is non-zero and differs from the held value in decoder_step
    // channel 0.
    for (const std::string code : {"first", "second"}) {
        m.op("not_equal", {{"x", code}, {"y", m.scalar("fp32", 0)}}, {{code + "_coded", flag}});
        m.op("not_equal", {{"x", code}, {"y", "held"}}, {{code + "_fresh", flag}});
        m.op("logical_and", {{"x", code + "_coded"}, {"y", code + "_fresh"}}, {{code + "_emit", flag}});
    }
    // The nested selects prefer the first code, then the second, then blank. Example: frame (5, 6)
    // gives 5 with 0 held and 6 with 5 held.
    m.op("select",
         {{"cond", "second_emit"}, {"a", "second"}, {"b", m.scalar("fp32", features::blankTokenId)}},
         {{"fallback", {"fp32", {1, 1, 1}}}});
    m.op("select", {{"cond", "first_emit"}, {"a", "first"}, {"b", "fallback"}}, {{"chosen", {"fp32", {1, 1, 1}}}});
    m.op("cast", {{"x", "chosen"}, {"dtype", m.string("int32")}}, {{name(features::tokenId), {"int32", {1, 1, 1}}}});
    m.output(name(features::tokenId));
    m.write(bundle);
}

std::string EouBundles::vocabularyJson() {
    std::string text = "{";
    // Ids 1 to 999 become "▁w" plus the id; each entry ends in ", ", so the closing "1024" entry
    // keeps the JSON valid. Id 0 has no entry.
    for (int id = 1; id < kFirstUnnamedId; ++id) {
        text.append("\"").append(std::to_string(id)).append("\": \"\u2581w").append(std::to_string(id)).append("\", ");
    }
    return text + "\"1024\": \"<EOU>\"}";
}

fs::path EouBundles::writeFolder(const fs::path& folder, StreamingChunkSize size,
                                 const std::vector<EouChunkScript>& script) {
    // The folder is created first, since each bundle and the vocabulary are written inside it.
    fs::create_directories(folder);
    writeEncoder(folder / ModelNames::ParakeetEOU::encoderFile, size, script);
    writeDecoder(folder / ModelNames::ParakeetEOU::decoderFile);
    writeJoint(folder / ModelNames::ParakeetEOU::jointFile);
    tallowin::test::writeFile(folder / ModelNames::ParakeetEOU::vocab, vocabularyJson());
    return folder;
}

void EouBundles::publish(tallowin::test::FakeModelHub& hub, StreamingChunkSize size, const fs::path& folder) {
    const Repo repo = size.repo();
    // A repository with no sub path publishes the folder at the repository root.
    hub.addFolder(repo.remotePath(), repo.subPath().value_or(""), folder);
}

}  // namespace sonoscribe::test
