/*
 * Builds the scripted offline-diarizer model set. The recordings carry class + 8 × voice in each
 * sample. The segmentation model reads the class back as scores, and the filter bank reads the
 * voice as a one-hot row. The embedding weights that row with a fixed 256 × 4 matrix, and PLDA
 * projects the result with a fixed 128 × 256 matrix. The same matrix functions let tests compute
 * the expected outputs. The repository writer puts the four bundles and the psi JSON in one
 * folder. That folder is then either served through a FakeModelHub under the diarizer repository
 * path or loaded directly as OfflineDiarizerModels.
 */
#include "Support/OfflineDiarizerBundles.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;

std::vector<float> scriptedRecording(std::int64_t sampleCount, const std::vector<ScriptedTurn>& turns) {
    std::vector<float> samples(static_cast<std::size_t>(sampleCount), 0.0f);
    for (const ScriptedTurn& turn : turns) {
        // Each turn is clipped to [0, sampleCount). A later turn overwrites an earlier one where
        // they overlap, and a turn whose end is at or before its start writes nothing.
        const std::int64_t end = std::min(turn.end, sampleCount);
        for (std::int64_t i = std::max<std::int64_t>(0, turn.start); i < end; ++i) {
            samples[static_cast<std::size_t>(i)] = scriptedSample(turn.powersetClass, turn.voice);
        }
    }
    return samples;
}

double embeddingMatrix(std::int64_t row, std::int64_t voice) {
    // With non-negative arguments, the remainder is 0 to 16, so entries run from -1 to 1 in steps
    // of 1/8. For example, row 0, voice 1 gives 13 − 8 = 5, i.e. 0.625, and row 1, voice 1 gives
    // 25 % 17 − 8 = 0.
    return static_cast<double>((row * 7 + voice * 13 + row * voice * 5) % 17 - 8) / 8.0;
}

double pldaMatrix(std::int64_t row, std::int64_t column) {
    // Entries run from -5/16 to 5/16. For example, row 0, column 1 gives 3 − 5 = -2, i.e. -0.125.
    return static_cast<double>((row * 5 + column * 3) % 11 - 5) / 16.0;
}

std::vector<float> scriptedPsi() {
    std::vector<float> psi(scriptedRhoSize);
    // Gives 0.5 at i = 0 and 2.484375 at i = 127.
    for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = static_cast<float>(i) / 64.0f + 0.5f;
    return psi;
}

fs::path writeScriptedSegmentation(const fs::path& bundle, const ScriptedModelShape& shape) {
    BundleWriter m;
    // The batch runs from 1 to 32 and the window length is fixed.
    m.rangeInput("audio", {"fp32", {1, 1, shape.window}}, {{1, 32}, {1, 1}, {shape.window, shape.window}});
    // The masks keep all of axes 0 and 1. Axis 2 takes samples 0, hop, 2·hop and so on up to
    // frames × hop, one per frame. With the defaults, 589 × 271 = 159619 fits inside the
    // 160000-sample window.
    m.op("slice_by_index",
         {{"x", "audio"},
          {"begin", m.ints({0, 0, 0})},
          {"end", m.ints({0, 0, shape.frames * shape.hop})},
          {"begin_mask", m.bools({true, true, false})},
          {"end_mask", m.bools({true, true, false})},
          {"stride", m.ints({1, 1, shape.hop})}},
         {{"codes", {"fp32", {-1, 1, shape.frames}}}});
    // The remainder drops the voice part of the code. For example, 2 + 8 × 3 = 26 leaves class 2.
    m.op("mod", {{"x", "codes"}, {"y", m.scalar("fp32", 8)}}, {{"classes_row", {"fp32", {-1, 1, shape.frames}}}});
    m.op("transpose", {{"x", "classes_row"}, {"perm", m.ints({0, 2, 1})}},
         {{"class_column", {"fp32", {-1, shape.frames, 1}}}});
    std::vector<double> indices(static_cast<std::size_t>(shape.classes));
    for (std::size_t c = 0; c < indices.size(); ++c) indices[c] = static_cast<double>(c);
    const std::string classIndices = m.constant("class_indices", {"fp32", {1, 1, shape.classes}}, indices);
    // The class column [B, frames, 1] broadcasts against the indices [1, 1, classes], giving code
    // − c for every class. Squaring and negating turns the scripted class into the unique maximum,
    // or into a tie for x.5 (2.5 scores -0.25 on classes 2 and 3).
    m.op("sub", {{"x", "class_column"}, {"y", classIndices}},
         {{"distance", {"fp32", {-1, shape.frames, shape.classes}}}});
    m.op("square", {{"x", "distance"}}, {{"squared", {"fp32", {-1, shape.frames, shape.classes}}}});
    m.op("mul", {{"x", "squared"}, {"y", m.scalar("fp32", -1)}},
         {{"segments", {"fp32", {-1, shape.frames, shape.classes}}}});
    m.output("segments");
    return m.write(bundle);
}

fs::path writeScriptedFbank(const fs::path& bundle, const ScriptedModelShape& shape) {
    BundleWriter m;
    // Only the one window shape is enumerated. Unlike segmentation, this model takes a
    // single-window batch.
    m.enumeratedInput("audio", {"fp32", {1, 1, shape.window}}, {{1, 1, shape.window}});
    m.op("slice_by_index",
         {{"x", "audio"},
          {"begin", m.ints({0, 0, 0})},
          {"end", m.ints({1, 1, shape.frames * shape.hop})},
          {"stride", m.ints({1, 1, shape.hop})}},
         {{"codes", {"fp32", {1, 1, shape.frames}}}});
    // Multiplying by 1/8 and flooring recovers the voice. For example, 26 × 0.125 = 3.25 floors to
    // 3, as long as the class stays below 8.
    m.op("mul", {{"x", "codes"}, {"y", m.scalar("fp32", 0.125)}}, {{"scaled", {"fp32", {1, 1, shape.frames}}}});
    m.op("floor", {{"x", "scaled"}}, {{"voice", {"fp32", {1, 1, shape.frames}}}});
    std::vector<double> voices(scriptedVoices);
    for (std::size_t v = 0; v < voices.size(); ++v) voices[v] = static_cast<double>(v);
    const std::string voiceIndices = m.constant("voice_indices", {"fp32", {1, scriptedVoices, 1}}, voices);
    // The voice row [1, 1, frames] broadcasts against the indices [1, 4, 1]. Each frame therefore
    // gets true in exactly one of the four rows, and silence lands in row 0.
    m.op("equal", {{"x", "voice"}, {"y", voiceIndices}}, {{"is_voice", {"bool", {1, scriptedVoices, shape.frames}}}});
    m.op("cast", {{"x", "is_voice"}, {"dtype", m.string("fp32")}},
         {{"fbank_features", {"fp32", {1, scriptedVoices, shape.frames}}}});
    m.output("fbank_features");
    return m.write(bundle);
}

fs::path writeScriptedEmbedding(const fs::path& bundle, const ScriptedModelShape& shape) {
    BundleWriter m;
    m.input("fbank_features", {"fp32", {1, scriptedVoices, shape.frames}});
    // Both bounds are fixed, so the weights must be exactly [1, frames].
    m.rangeInput("weights", {"fp32", {1, shape.frames}}, {{1, 1}, {shape.frames, shape.frames}});
    m.op("reshape", {{"x", "weights"}, {"shape", m.ints({1, 1, shape.frames})}},
         {{"frame_weights", {"fp32", {1, 1, shape.frames}}}});
    m.op("mul", {{"x", "fbank_features"}, {"y", "frame_weights"}},
         {{"weighted", {"fp32", {1, scriptedVoices, shape.frames}}}});
    // Summing over the frames gives, per voice, the total weight of the frames spoken in that
    // voice.
    m.op("reduce_sum", {{"x", "weighted"}, {"axes", m.ints({2})}, {"keep_dims", m.boolean(false)}},
         {{"voice_totals", {"fp32", {1, scriptedVoices}}}});
    std::vector<double> matrix;
    for (std::int64_t row = 0; row < scriptedEmbeddingSize; ++row) {
        // Voice is the inner loop, so the flat list is row-major for the [256, 4] constant that
        // linear uses as its weight.
        for (std::int64_t voice = 0; voice < scriptedVoices; ++voice) matrix.push_back(embeddingMatrix(row, voice));
    }
    const std::string weight = m.constant("projection", {"fp32", {scriptedEmbeddingSize, scriptedVoices}}, matrix);
    // Embedding row r = Σ_v embeddingMatrix(r, v) × total_v. For example, weights totalling 3 on
    // voice-2 frames alone give 3 × embeddingMatrix(r, 2).
    m.op("linear", {{"x", "voice_totals"}, {"weight", weight}},
         {{"embedding", {"fp32", {1, scriptedEmbeddingSize}}}});
    m.output("embedding");
    return m.write(bundle);
}

fs::path writeScriptedPlda(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("embeddings", {"fp32", {1, scriptedEmbeddingSize}},
                 {{1, 32}, {scriptedEmbeddingSize, scriptedEmbeddingSize}});
    std::vector<double> matrix;
    for (std::int64_t row = 0; row < scriptedRhoSize; ++row) {
        for (std::int64_t column = 0; column < scriptedEmbeddingSize; ++column) {
            matrix.push_back(pldaMatrix(row, column));
        }
    }
    const std::string weight = m.constant("plda", {"fp32", {scriptedRhoSize, scriptedEmbeddingSize}}, matrix);
    // Computes rho[b][r] = Σ_c pldaMatrix(r, c) × embeddings[b][c] for each batch row.
    m.op("linear", {{"x", "embeddings"}, {"weight", weight}}, {{"rho", {"fp32", {-1, scriptedRhoSize}}}});
    m.output("rho");
    return m.write(bundle);
}

std::string float32Bytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits;
        // Copies the float's bits, then stores them lowest byte first, so the string is
        // little-endian float32 on any host.
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<char>(bits >> (8 * b));
    }
    return bytes;
}

std::string pldaParametersJson(const std::string& bytes, std::size_t lineLength) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Standard base64 takes three bytes per four characters. When the input ends mid-group, the
    // missing bytes count as zero and the unused characters become '='. For example, two trailing
    // bytes give three characters and one '='.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        encoded += alphabet[(group >> 18) & 63];
        encoded += alphabet[(group >> 12) & 63];
        encoded += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        encoded += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    if (lineLength > 0) {
        std::string broken;
        for (std::size_t i = 0; i < encoded.size(); i += lineLength) {
            // Appends a backslash and an n, which the JSON reader turns into a newline inside the
            // string. One follows every chunk, including the last. The 512 bytes of psi encode to
            // 684 characters before any breaking.
            broken += encoded.substr(i, lineLength) + "\\n";
        }
        encoded = broken;
    }
    return R"({"version": 1, "tensors": {"psi": {"dtype": "float32", "data_base64": ")" + encoded + R"("}}})";
}

fs::path writeScriptedOfflineRepository(const fs::path& folder, const ScriptedModelShape& shape) {
    writeScriptedSegmentation(folder / "Segmentation.mlmodelc", shape);
    writeScriptedFbank(folder / "FBank.mlmodelc", shape);
    writeScriptedEmbedding(folder / "Embedding.mlmodelc", shape);
    writeScriptedPlda(folder / "PldaRho.mlmodelc");
    tallowin::test::writeFile(folder / "plda-parameters.json", pldaParametersJson(float32Bytes(scriptedPsi())));
    return folder;
}

void serveScriptedOfflineRepository(tallowin::test::FakeModelHub& hub, const fs::path& folder,
                                    const ScriptedModelShape& shape) {
    writeScriptedOfflineRepository(folder, shape);
    // Each bundle folder and the JSON file are registered under the remote path of the diarizer
    // repository.
    const std::string repo = Repo(Repo::diarizer).remotePath();
    for (const char* bundle : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}) {
        hub.addFolder(repo, bundle, folder / bundle);
    }
    hub.addFile(repo, "plda-parameters.json", tallowin::test::readFile(folder / "plda-parameters.json"));
}

OfflineDiarizerModels makeScriptedOfflineModels(const fs::path& folder, const ScriptedModelShape& shape) {
    writeScriptedOfflineRepository(folder, shape);
    const std::vector<float> psi = scriptedPsi();
    MLModelConfiguration cpuOnly;
    // Only the filter bank is loaded with CPU-only compute units; the other three use the default
    // configuration.
    cpuOnly.computeUnits = MLComputeUnits::cpuOnly;
    return {MLModel::load(folder / "Segmentation.mlmodelc"), MLModel::load(folder / "FBank.mlmodelc", cpuOnly),
            MLModel::load(folder / "Embedding.mlmodelc"), MLModel::load(folder / "PldaRho.mlmodelc"),
            std::vector<double>(psi.begin(), psi.end()), 0.0};
}

}  // namespace sonoscribe::test
