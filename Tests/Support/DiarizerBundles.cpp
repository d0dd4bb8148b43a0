/*
 * Builds two small model bundles through BundleWriter whose outputs are worked out from sample
 * values placed on a fixed frame grid, plus recordings that carry those values. The segmentation
 * graph reads every 270th sample of its window and scores each class by negated squared distance
 * from that sample, so the scripted class scores highest. The embedding graph reads the sample one
 * past each grid point, turns it into a one-hot row, and averages the rows over the masked frames.
 * codedRecording writes the class and voice samples that both graphs read. The load and publish
 * helpers write both bundles before using them.
 */
#include "Support/DiarizerBundles.hpp"

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"

namespace sonoscribe::test {

namespace {

// 589 × 270 = 159030, used as an exclusive slice end: stride 270 from offset 0 yields exactly 589
// samples (0, 270, …, 158760).
constexpr std::int64_t codedSpan = codedFrames * codedFrameSamples;  // samples the frames read

// Returns 0, 1, …, count − 1 as doubles; a count of 0 gives an empty vector.
std::vector<double> iota(std::int64_t count) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<double>(i);
    }
    return values;
}

}  // namespace

std::filesystem::path writeCodedSegmentationBundle(const std::filesystem::path& bundle,
                                                   const CodedSegmentationOptions& options) {
    const std::int64_t c = options.classes;
    BundleWriter model;
    model.input("audio", {"fp32", {1, 1, codedWindowSamples}});
    model.op("slice_by_index",
             {{"x", "audio"},
              {"begin", model.ints({0, 0, 0})},
              {"end", model.ints({1, 1, codedSpan})},
              {"stride", model.ints({1, 1, codedFrameSamples})}},
             {{"codes", {"fp32", {1, 1, codedFrames}}}});
    // The [1, 589, 1] column broadcasts against the [1, 1, c] class row, giving one score per
    // frame and class.
    model.op("reshape", {{"x", "codes"}, {"shape", model.ints({1, codedFrames, 1})}},
             {{"column", {"fp32", {1, codedFrames, 1}}}});
    const std::string classes = model.constant("classes", {"fp32", {1, 1, c}}, iota(c));
    // Example with sample 3 and c = 7: differences 3…−3, squares 9, 4, 1, 0, 1, 4, 9, negated, so
    // class 3 scores highest at 0.
    model.op("sub", {{"x", "column"}, {"y", classes}}, {{"difference", {"fp32", {1, codedFrames, c}}}});
    model.op("mul", {{"x", "difference"}, {"y", "difference"}}, {{"squared", {"fp32", {1, codedFrames, c}}}});
    // With rank2 the rank-3 result takes a fixed inner name so that outputName stays free for the
    // reshaped [589, c] tensor.
    const std::string scores = options.rank2 ? "scores3" : options.outputName;
    model.op("mul", {{"x", "squared"}, {"y", model.scalar("fp32", -1)}}, {{scores, {"fp32", {1, codedFrames, c}}}});
    if (options.rank2) {
        model.op("reshape", {{"x", scores}, {"shape", model.ints({codedFrames, c})}},
                 {{options.outputName, {"fp32", {codedFrames, c}}}});
    }
    model.output(options.outputName);
    return model.write(bundle);
}

std::filesystem::path writeCodedEmbeddingBundle(const std::filesystem::path& bundle,
                                                const CodedEmbeddingOptions& options) {
    const std::int64_t s = options.size;
    BundleWriter model;
    model.input("waveform", {"fp32", {3, codedWindowSamples}});
    model.input("mask", {"fp32", {3, codedFrames}});
    // Begin 1 and end codedSpan + 1 shift the grid by one sample, reading samples 1, 271, … in
    // each of the three rows.
    model.op("slice_by_index",
             {{"x", "waveform"},
              {"begin", model.ints({0, 1})},
              {"end", model.ints({3, codedSpan + 1})},
              {"stride", model.ints({1, codedFrameSamples})}},
             {{"voices", {"fp32", {3, codedFrames}}}});
    model.op("expand_dims", {{"x", "voices"}, {"axes", model.ints({2})}}, {{"voices3", {"fp32", {3, codedFrames, 1}}}});
    const std::string positions = model.constant("positions", {"fp32", {1, 1, s}}, iota(s));
    // A voice value that is not one of 0 … s − 1 matches no position and gives an all-zero row.
    model.op("equal", {{"x", "voices3"}, {"y", positions}}, {{"matches", {"bool", {3, codedFrames, s}}}});
    model.op("cast", {{"x", "matches"}, {"dtype", model.string("fp32")}}, {{"oneHot", {"fp32", {3, codedFrames, s}}}});
    model.op("expand_dims", {{"x", "mask"}, {"axes", model.ints({2})}}, {{"mask3", {"fp32", {3, codedFrames, 1}}}});
    model.op("mul", {{"x", "oneHot"}, {"y", "mask3"}}, {{"weighted", {"fp32", {3, codedFrames, s}}}});
    model.op("reduce_sum", {{"x", "weighted"}, {"axes", model.ints({1})}, {"keep_dims", model.boolean(false)}},
             {{"counts", {"fp32", {3, s}}}});
    // keep_dims leaves the mask total as [3, 1], so it broadcasts over the s positions in the
    // division.
    model.op("reduce_sum", {{"x", "mask"}, {"axes", model.ints({1})}, {"keep_dims", model.boolean(true)}},
             {{"weight", {"fp32", {3, 1}}}});
    // Raising the divisor to at least 1 keeps a row with an all-zero mask at zero counts instead
    // of dividing by zero. Example: ten frames masked at 1, all with voice 2, give 10 / 10 = 1 at
    // position 2.
    model.op("maximum", {{"x", "weight"}, {"y", model.scalar("fp32", 1)}}, {{"divisor", {"fp32", {3, 1}}}});
    model.op("real_div", {{"x", "counts"}, {"y", "divisor"}}, {{options.outputName, {"fp32", {3, s}}}});
    model.output(options.outputName);
    return model.write(bundle);
}

std::filesystem::path writeCodedDiarizerBundles(const std::filesystem::path& folder) {
    writeCodedSegmentationBundle(folder / ModelNames::Diarizer::segmentationFile);
    writeCodedEmbeddingBundle(folder / ModelNames::Diarizer::embeddingFile);
    return folder;
}

DiarizerModels loadCodedDiarizerModels(const std::filesystem::path& folder) {
    writeCodedDiarizerBundles(folder);
    return DiarizerModels::load(folder / ModelNames::Diarizer::segmentationFile,
                                folder / ModelNames::Diarizer::embeddingFile);
}

void publishCodedDiarizerRepository(tallowin::test::FakeModelHub& hub, const std::filesystem::path& staging) {
    writeCodedDiarizerBundles(staging);
    const std::string repo = Repo(Repo::diarizer).remotePath();
    // Each bundle is added to the hub under its own file name inside the diarizer repository path.
    for (const std::string_view name : {ModelNames::Diarizer::segmentationFile, ModelNames::Diarizer::embeddingFile}) {
        hub.addFolder(repo, std::string(name), staging / name);
    }
}

// Each frame of a span sets the sample at window × 160000 + frame × 270 to its class and the next
// sample to its voice, for example window 1, frame 2 at 160540 and 160541. Where spans overlap,
// the later one wins.
std::vector<float> codedRecording(std::int64_t sampleCount, const std::vector<CodedSpan>& spans) {
    std::vector<float> samples(static_cast<std::size_t>(sampleCount), 0.0f);
    for (const CodedSpan& span : spans) {
        for (std::int64_t f = span.firstFrame; f < span.endFrame; ++f) {
            const std::int64_t at = span.window * codedWindowSamples + f * codedFrameSamples;
            // A frame is skipped when its voice sample would fall at or past the end of the
            // recording.
            if (at + 1 < sampleCount) {
                samples[static_cast<std::size_t>(at)] = static_cast<float>(span.powersetClass);
                samples[static_cast<std::size_t>(at + 1)] = static_cast<float>(span.voice);
            }
        }
    }
    return samples;
}

double codedFrameTime(std::int64_t window, std::int64_t frame) {
    // Example: window 1, frame 2 gives 10 + 2 × 0.016875 = 10.03375.
    return static_cast<double>(window) * 10.0 + static_cast<double>(frame) * 0.016875;
}

}  // namespace sonoscribe::test
