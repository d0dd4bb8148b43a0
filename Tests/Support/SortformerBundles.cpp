/*
 * Builds the test Sortformer program with ProgramWriter. It reads a mel chunk, the speaker cache
 * and the FIFO, then scores four 32-bin bands for each group of 8 frames. It outputs those scores
 * zero-padded as embeddings, and it packs the cache, FIFO and chunk predictions by their valid
 * lengths. scriptedVoices writes matching test audio, placing each part's tone at the frequency
 * sortformerVoiceFrequency gives its slot.
 */
#include "Support/SortformerBundles.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonoscribe::test {

ProgramWriter sortformerTestProgram(const SortformerConfig& config, const SortformerTestOutputs& outputs) {
    using P = ProgramWriter;
    const std::int64_t S = SortformerConfig::numSpeakers;
    const std::int64_t dims = SortformerConfig::preEncoderDims;
    const std::int64_t melFrames = config.chunkMelFrames();
    // Example: 112 mel frames with a subsampling factor of 8 give 14 groups; with a cache of 188
    // and a FIFO of 40, rows is 242.
    const std::int64_t groups = melFrames / SortformerConfig::subsamplingFactor;
    const std::int64_t cache = config.spkcacheLen;
    const std::int64_t fifo = config.fifoLen;
    const std::int64_t rows = cache + fifo + groups;
    // Adds "_out" to output names when outSuffix is set.
    const auto suffix = [&](const char* name) { return std::string(name) + (outputs.outSuffix ? "_out" : ""); };

    P program;
    program.input("chunk", {"fp32", {1, melFrames, SortformerConfig::melFeatures}});
    program.input("chunk_lengths", {"int32", {1}});
    program.input("spkcache", {"fp32", {1, cache, dims}});
    program.input("spkcache_lengths", {"int32", {1}});
    program.input("fifo", {"fp32", {1, fifo, dims}});
    program.input("fifo_lengths", {"int32", {1}});

    // Probabilities of each group of 8 mel frames.
    program.op("reshape", {{"x", P::variable("chunk")}, {"shape", P::ints({1, groups, 8, S, 32})}}, "bands",
               {"fp32", {1, groups, 8, S, 32}});
    program.op("reduce_max", {{"x", P::variable("bands")}, {"axes", P::ints({4})}, {"keep_dims", P::boolean(false)}},
               "peaks", {"fp32", {1, groups, 8, S}});
    program.op("reduce_mean",
               {{"x", P::variable("peaks")}, {"axes", P::ints({2})}, {"keep_dims", P::boolean(false)}}, "levels",
               {"fp32", {1, groups, S}});
    program.op("add", {{"x", P::variable("levels")}, {"y", P::scalar("fp32", 6)}}, "shifted", {"fp32", {1, groups, S}});
    // sigmoid(level + 6): a band level of 0 gives about 0.998, and a level of −20 gives about
    // 8e-7.
    program.op("sigmoid", {{"x", P::variable("shifted")}}, "probs", {"fp32", {1, groups, S}});

    // With halfEmbeddings, the fp32 padded tensor takes an internal name and the cast to fp16
    // takes the output name, so the output name is the same either way.
    const std::string embeddings = outputs.halfEmbeddings ? "embs32" : suffix("chunk_pre_encoder_embs");
    // Padding only follows the last axis: S probabilities, then dims − S zeros.
    program.op("pad",
               {{"x", P::variable("probs")},
                {"pad", P::ints({0, 0, 0, 0, 0, dims - S})},
                {"mode", P::string("constant")},
                {"constant_val", P::scalar("fp32", 0)}},
               embeddings, {"fp32", {1, groups, dims}});
    if (outputs.halfEmbeddings) {
        program.op("cast", {{"x", P::variable(embeddings)}, {"dtype", P::string("fp16")}},
                   suffix("chunk_pre_encoder_embs"), {"fp16", {1, groups, dims}});
    }

    // Cache and FIFO rows carry their probabilities in their first channels.
    program.op("slice_by_index",
               {{"x", P::variable("spkcache")}, {"begin", P::ints({0, 0, 0})}, {"end", P::ints({1, cache, S})}},
               "cachePreds", {"fp32", {1, cache, S}});
    program.op("slice_by_index",
               {{"x", P::variable("fifo")}, {"begin", P::ints({0, 0, 0})}, {"end", P::ints({1, fifo, S})}},
               "fifoPreds", {"fp32", {1, fifo, S}});
    // Concatenated in the order cache, FIFO, chunk, so chunk group k sits at row cache + fifo + k
    // of allPreds.
    program.op("concat",
               {{"values", P::variables({"cachePreds", "fifoPreds", "probs"})},
                {"axis", P::scalar("int32", 1)},
                {"interleave", P::boolean(false)}},
               "allPreds", {"fp32", {1, rows, S}});

    // Output row i reads cache row i, FIFO row i − C or chunk row i − C − F.
    const P::Type index{"int32", {rows}};
    const P::Type flag{"bool", {rows}};
    program.op("range_1d",
               {{"start", P::scalar("int32", 0)},
                {"end", P::scalar("int32", double(rows))},
                {"step", P::scalar("int32", 1)}},
               "row", index);
    // Example with a cache of 188, a FIFO of 40, spkcache_lengths 2 and fifo_lengths 3: rows 0–1
    // read cache rows 0–1, rows 2–4 read FIFO entries at 188–190, and row 5 reads chunk row 228.
    program.op("sub", {{"x", P::variable("row")}, {"y", P::variable("spkcache_lengths")}}, "afterCache", index);
    program.op("greater_equal", {{"x", P::variable("afterCache")}, {"y", P::scalar("int32", 0)}}, "inFifo", flag);
    program.op("add", {{"x", P::variable("afterCache")}, {"y", P::scalar("int32", double(cache))}}, "fifoRow", index);
    program.op("sub", {{"x", P::variable("afterCache")}, {"y", P::variable("fifo_lengths")}}, "afterFifo", index);
    program.op("greater_equal", {{"x", P::variable("afterFifo")}, {"y", P::scalar("int32", 0)}}, "inChunk", flag);
    program.op("add", {{"x", P::variable("afterFifo")}, {"y", P::scalar("int32", double(cache + fifo))}},
               "chunkRow", index);
    program.op("select", {{"cond", P::variable("inFifo")}, {"a", P::variable("fifoRow")}, {"b", P::variable("row")}},
               "cacheOrFifo", index);
    program.op("select",
               {{"cond", P::variable("inChunk")}, {"a", P::variable("chunkRow")}, {"b", P::variable("cacheOrFifo")}},
               "source", index);
    // Rows past the three lengths point beyond the end of allPreds; minimum clamps them to rows −
    // 1, the chunk's last group. For example, row 241 with the lengths above would give 464, which
    // is clamped to 241.
    program.op("minimum", {{"x", P::variable("source")}, {"y", P::scalar("int32", double(rows - 1))}}, "clamped",
               index);
    program.op("gather",
               {{"x", P::variable("allPreds")}, {"indices", P::variable("clamped")}, {"axis", P::scalar("int32", 1)}},
               suffix("speaker_preds"), {"fp32", {1, rows, S}});

    // (n + 7) floor-divided by 8 rounds up: 100 frames give 13, 96 give 12.
    program.op("add", {{"x", P::variable("chunk_lengths")}, {"y", P::scalar("int32", 7)}}, "roundedUp", {"int32", {1}});
    program.op("floor_div", {{"x", P::variable("roundedUp")}, {"y", P::scalar("int32", 8)}},
               suffix("chunk_pre_encoder_lengths"), {"int32", {1}});

    program.output(suffix("speaker_preds"));
    program.output(suffix("chunk_pre_encoder_embs"));
    program.output(suffix("chunk_pre_encoder_lengths"));
    return program;
}

float sortformerVoiceFrequency(std::int64_t slot) {
    static constexpr float frequencies[] = {400.0f, 1200.0f, 2500.0f, 5000.0f};
    // Slots outside 0–3 are clamped to the nearest end, so −1 gives 400 Hz and 7 gives 5000 Hz.
    return frequencies[std::clamp<std::int64_t>(slot, 0, 3)];
}

std::vector<float> scriptedVoices(double seconds, const std::vector<VoicePart>& parts) {
    constexpr double rate = 16000.0;
    // The sample count is seconds × 16000 rounded; parts are added together, so overlapping parts
    // sum their tones.
    std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * rate)), 0.0f);
    for (const VoicePart& part : parts) {
        const auto first = static_cast<std::size_t>(std::llround(part.start * rate));
        // end is capped at the recording's length; when start is at or past last, the loop writes
        // nothing.
        const auto last = std::min(samples.size(), static_cast<std::size_t>(std::llround(part.end * rate)));
        const double step = 2 * std::numbers::pi * sortformerVoiceFrequency(part.slot) / rate;
        // The phase comes from the absolute sample index, so a part at 0.5–1.0 s in slot 1 fills
        // samples 8000–15999 with 1200 Hz as if the tone had run from time 0.
        for (std::size_t i = first; i < last; ++i) samples[i] += 0.3f * static_cast<float>(std::sin(step * double(i)));
    }
    return samples;
}

}  // namespace sonoscribe::test
