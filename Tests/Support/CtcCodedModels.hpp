#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Support/FakeModelHub.hpp"

namespace sonoscribe::test {

// A tiny CTC spotter pair ("MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc") whose audio is a script: sample
// f * 1600 of a 240,000-sample window carries the piece of frame f (0: none, which reads as the blank), so a
// window has 150 frames of 0.1 s.
// - The mel model keeps every 1,600th sample of "audio" as "melspectrogram_features" [1, 1, 150] and, when
//   asked, gives "mel_length" = ceil(audio_length / 1600).
// - The encoder turns each frame's piece into logits that are `scale` at that piece and 0 elsewhere (a scaled
//   one-hot over `pieces` values, the blank last), as "ctc_head_raw_output"; "ctc_head_output", when asked, is
//   the same with a peak of 1 instead, so a reader of the wrong output sees flat frames.
struct CtcCodedOptions {
    int audioRank = 2;              // "audio" declared as [1, 240000] (2) or [240000] (1)
    std::string audioType = "fp32";  // or "fp16"
    int outputRank = 3;             // [1, 150, V] (3), [1, V, 1, 150] (4) or [150, V] (2)
    std::string outputType = "fp32";  // or "fp16"
    bool rawOutput = true;
    bool headOutput = false;
    bool melLength = true;
    std::int64_t pieces = 32;
    double scale = 20.0;
};

inline constexpr std::int64_t ctcCodedWindow = 240000;
inline constexpr std::int64_t ctcCodedSamplesPerFrame = 1600;

// Writes the two bundles into `folder` (created) and returns it.
std::filesystem::path writeCtcCodedBundles(const std::filesystem::path& folder, const CtcCodedOptions& options = {});
// Writes the bundles and opens them as a model record of `folder` with the given vocabulary.
CtcModels makeCtcCodedModels(const std::filesystem::path& folder, const CtcCodedOptions& options = {},
                             Vocabulary vocabulary = {});

// Serves the default coded pair (written into `staging`) as the repository of both variants, with the given
// "vocab.json" and "tokenizer.json" texts.
void serveCtcCodedRepositories(tallowin::test::FakeModelHub& hub, const std::filesystem::path& staging,
                               const std::string& vocabularyJson, const std::string& tokenizerJson);

struct CtcCode {
    std::int64_t frame = 0;  // global: the code goes to sample frame * 1600
    std::int64_t piece = 0;
};
// `sampleCount` samples of silence carrying the codes.
std::vector<float> ctcCodedSamples(std::int64_t sampleCount, const std::vector<CtcCode>& codes);

}  // namespace sonoscribe::test
