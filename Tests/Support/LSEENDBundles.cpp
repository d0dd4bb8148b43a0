/*
 * Builds small LS-EEND metadata and a tiny ProgramWriter model whose outputs a test can predict
 * exactly. Each step adds one to every state, and the count in "enc_scale" picks which script row
 * becomes the speaker probabilities. lseendScriptRow builds those rows, so a test goes from
 * metadata to script rows to program.
 */
#include "Support/LSEENDBundles.hpp"

#include <string>
#include <utility>

namespace sonoscribe::test {

LSEENDMetadata lseendTestMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 2;
    m.sampleRate = 16000;
    m.maxNspks = 3;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 8;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 4;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

ProgramWriter lseendTestProgram(const LSEENDMetadata& m, const std::vector<std::vector<float>>& script,
                                bool withConfig) {
    using P = ProgramWriter;
    // Both key/value state blocks use headDim() for their last two axes, and every state shape is
    // reused for its "_new" output.
    const std::int64_t head = m.headDim();
    const auto rows = static_cast<std::int64_t>(script.size());
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> states{
        {"enc_kv", {m.encNLayers, 1, m.nHeads, head, head}},
        {"enc_scale", {m.encNLayers, 1}},
        {"enc_conv_cache", {m.encNLayers, 1, m.convKernelSize, m.nUnits}},
        {"cnn_window", {1, m.nUnits, 2 * m.convDelay}},
        {"dec_kv", {m.decNLayers, m.maxNspks, m.nHeads, head, head}},
        {"dec_scale", {m.decNLayers, 1}},
    };

    P program;
    program.input("features", {"fp32", {1, m.melFrames(), m.nMels}});
    // Inputs are declared as features, then the six states in list order, then valid_mask; the
    // outputs below follow probs and then this same state order.
    for (const auto& [name, shape] : states) program.input(name, {"fp32", shape});
    program.input("valid_mask", {"fp32", {m.chunkSize}});
    for (const auto& [name, shape] : states) {
        program.op("add", {{"x", P::variable(name)}, {"y", P::scalar("fp32", 1)}}, name + "_new", {"fp32", shape});
    }

    std::vector<double> table;
    // The script is flattened row after row, so every row must hold exactly chunkSize ×
    // maxSpeakers values to fit the constant's shape of rows × chunkSize × maxSpeakers.
    for (const auto& row : script) table.insert(table.end(), row.begin(), row.end());
    const P::Type probs{"fp32", {1, m.chunkSize, m.maxSpeakers}};
    // The step count is read from element [0, 0] of "enc_scale", clamped to the last script row
    // and cast to int32 for the gather. With 3 rows, steps counted 0, 1, 2, 3, 4 use rows 0, 1, 2,
    // 2, 2.
    program.op("slice_by_index",
               {{"x", P::variable("enc_scale")}, {"begin", P::ints({0, 0})}, {"end", P::ints({1, 1})}}, "count2d",
               {"fp32", {1, 1}});
    program.op("reshape", {{"x", P::variable("count2d")}, {"shape", P::ints({1})}}, "count", {"fp32", {1}});
    program.op("minimum", {{"x", P::variable("count")}, {"y", P::scalar("fp32", double(rows - 1))}}, "row",
               {"fp32", {1}});
    program.op("cast", {{"x", P::variable("row")}, {"dtype", P::string("int32")}}, "rowIndex", {"int32", {1}});
    program.op("gather",
               {{"x", P::tensor({"fp32", {rows, m.chunkSize, m.maxSpeakers}}, table)},
                {"indices", P::variable("rowIndex")},
                {"axis", P::scalar("int32", 0)}},
               "scripted", probs);
    program.op("reduce_mean",
               {{"x", P::variable("features")}, {"axes", P::ints({0, 1, 2})}, {"keep_dims", P::boolean(true)}},
               "level", {"fp32", {1, 1, 1}});
    program.op("mul", {{"x", P::variable("level")}, {"y", P::scalar("fp32", 0.001)}}, "nudge", {"fp32", {1, 1, 1}});
    program.op("add", {{"x", P::variable("scripted")}, {"y", P::variable("nudge")}}, "probs", probs);

    program.output("probs");
    for (const auto& [name, shape] : states) program.output(name + "_new");
    if (withConfig) program.creatorDefined("config", m.encode());
    return program;
}

std::vector<float> lseendScriptRow(const LSEENDMetadata& m, std::int64_t slot, std::int64_t from, std::int64_t to,
                                   float level, float floor) {
    // The index frame × maxSpeakers + slot is frame-major. With 2 speakers, slot 1 over frames [3,
    // 5) sets entries 7 and 9. slot must be below maxSpeakers, and the frames must lie within [0,
    // chunkSize].
    std::vector<float> row(static_cast<std::size_t>(m.chunkSize * m.maxSpeakers), floor);
    for (std::int64_t frame = from; frame < to; ++frame) {
        row[static_cast<std::size_t>(frame * m.maxSpeakers + slot)] = level;
    }
    return row;
}

}  // namespace sonoscribe::test
