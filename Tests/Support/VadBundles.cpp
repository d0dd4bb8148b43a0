/*
 * Builds a tiny model bundle with the VAD model's three inputs, whose outputs a test can script,
 * and shapes recordings to match it. writeCodedVadBundle assembles the graph with BundleWriter: a
 * slice yields the probability, an add yields the hidden state and a sub yields the cell state.
 * loadCodedVadModel and publishCodedVadRepository write that bundle under the VAD file name, and
 * codedVadRecording lays out samples so that each chunk's last sample carries the wanted
 * probability.
 */
#include "Support/VadBundles.hpp"

#include <algorithm>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"

namespace sonoscribe::test {

std::filesystem::path writeCodedVadBundle(const std::filesystem::path& bundle, const CodedVadOptions& options) {
    BundleWriter model;
    model.input("audio_input", {"fp32", {1, 4160}});
    model.input("hidden_state", {"fp32", {1, 128}});
    model.input("cell_state", {"fp32", {1, 128}});
    // Slicing from [0, 4159] to [1, 4160] keeps only the chunk's last sample, shaped [1, 1], as
    // the probability.
    model.op("slice_by_index",
             {{"x", "audio_input"},
              {"begin", model.ints({0, 4159})},
              {"end", model.ints({1, 4160})},
              {"stride", model.ints({1, 1})}},
             {{options.probabilityName, {"fp32", {1, 1}}}});
    model.output(options.probabilityName);
    if (options.hiddenName) {
        const std::int64_t size = options.hiddenOutputSize;
        std::string hidden = "hidden_state";
        // Below 128, the first `size` hidden values are sliced off before the add, so the output
        // shape [1, size] matches the declared one; for size 64 the slice runs from [0, 0] to [1,
        // 64].
        if (size != 128) {
            model.op("slice_by_index",
                     {{"x", "hidden_state"},
                      {"begin", model.ints({0, 0})},
                      {"end", model.ints({1, size})},
                      {"stride", model.ints({1, 1})}},
                     {{"hidden_part", {"fp32", {1, size}}}});
            hidden = "hidden_part";
        }
        model.op("add", {{"x", hidden}, {"y", model.scalar("fp32", 1)}}, {{*options.hiddenName, {"fp32", {1, size}}}});
        model.output(*options.hiddenName);
    }
    model.op("sub", {{"x", "cell_state"}, {"y", model.scalar("fp32", 1)}}, {{options.cellName, {"fp32", {1, 128}}}});
    model.output(options.cellName);
    return model.write(bundle);
}

std::shared_ptr<MLModel> loadCodedVadModel(const std::filesystem::path& folder, const CodedVadOptions& options) {
    return MLModel::load(writeCodedVadBundle(folder / ModelNames::VAD::sileroVadFile, options));
}

void publishCodedVadRepository(tallowin::test::FakeModelHub& hub, const std::filesystem::path& staging) {
    const std::string name(ModelNames::VAD::sileroVadFile);
    hub.addFolder(Repo(Repo::vad).remotePath(), name, writeCodedVadBundle(staging / name));
}

std::vector<float> codedVadRecording(const std::vector<float>& probabilities, std::int64_t length) {
    std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
    for (std::size_t k = 0; k < probabilities.size(); ++k) {
        // Chunks that begin at or past the end get nothing. With length 10000 and three
        // probabilities, chunk 2 begins at 8192 < 10000, but 8192 + 4095 = 12287 is out of range,
        // so its value lands on sample 9999.
        if (k * 4096 >= samples.size()) break;
        samples[std::min(k * 4096 + 4095, samples.size() - 1)] = probabilities[k];
    }
    return samples;
}

}  // namespace sonoscribe::test
