#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Core/DiarizerModels.hpp"
#include "Support/FakeModelHub.hpp"

namespace sonoscribe::test {

// Tiny coded stand-ins for the chunked diarizer's models. The audio is a script on the 270-sample frame grid of
// each 10 s window: sample 270 f of a window carries the powerset class of frame f, sample 270 f + 1 its voice.
// - The segmentation model ("audio" [1, 1, 160000]) scores class c of frame f as -(sample(270 f) - c)^2, so the
//   scripted class wins: "segments" [1, 589, classes].
// - The embedding model ("waveform" [3, 160000], "mask" [3, 589]) gives, per row, the share of masked frames
//   whose voice is v at position v of "embedding" [3, size]: a one-hot vector when the masked frames hold one
//   voice, so each voice is one speaker.
struct CodedSegmentationOptions {
    std::int64_t classes = 7;
    bool rank2 = false;  // "segments" [589, classes]
    std::string outputName = "segments";
};
struct CodedEmbeddingOptions {
    std::int64_t size = 256;
    std::string outputName = "embedding";
};

inline constexpr std::int64_t codedFrames = 589;
inline constexpr std::int64_t codedFrameSamples = 270;
inline constexpr std::int64_t codedWindowSamples = 160000;

std::filesystem::path writeCodedSegmentationBundle(const std::filesystem::path& bundle,
                                                   const CodedSegmentationOptions& options = {});
std::filesystem::path writeCodedEmbeddingBundle(const std::filesystem::path& bundle,
                                                const CodedEmbeddingOptions& options = {});
// Both bundles under their repository names in `folder`; returns it.
std::filesystem::path writeCodedDiarizerBundles(const std::filesystem::path& folder);
// Writes both bundles into `folder` and loads them.
DiarizerModels loadCodedDiarizerModels(const std::filesystem::path& folder);
// Publishes both bundles (written under `staging`) as the diarizer repository of `hub`.
void publishCodedDiarizerRepository(tallowin::test::FakeModelHub& hub, const std::filesystem::path& staging);

// Frames [firstFrame, endFrame) of 10 s window `window` carry a powerset class and a voice.
struct CodedSpan {
    std::int64_t window = 0;
    std::int64_t firstFrame = 0;
    std::int64_t endFrame = 0;
    std::int64_t powersetClass = 1;
    std::int64_t voice = 1;
};
// `sampleCount` samples of silence carrying the spans (frames past the recording are left out).
std::vector<float> codedRecording(std::int64_t sampleCount, const std::vector<CodedSpan>& spans);
// The time of frame f of a window, as the diarizer computes it.
double codedFrameTime(std::int64_t window, std::int64_t frame);

}  // namespace sonoscribe::test
