#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"

namespace sonoscribe::test {

// A tiny Parakeet-shaped model set whose "audio" is a script. Sample f * 1280 of a window carries the token code
// of encoder frame f (0: none), sample f * 1280 + 1 its duration bin and f * 1280 + 2 its probability:
// - the preprocessor picks those three values per frame ("mel" [1, 188, 3], "mel_length" = audio_length);
// - the encoder pads them to 1024 channels ("encoder" [1, 1024, 188]) and gives ceil(mel_length / 1280) frames;
// - the decoder echoes its target in channel 0 of "decoder" [1, 640, 1] and counts its runs: h_out = h_in + 1;
// - the joint emits the frame's code unless it is 0 or the decoder already holds it (then the blank), with the
//   frame's duration bin and probability.
struct FrameCode {
    std::int64_t frame = 0;
    std::int64_t token = 0;
    std::int64_t durationBin = 1;
    float probability = 0.9f;
};

struct FrameCodedFiles {
    std::string preprocessor = "Preprocessor.mlmodelc";
    std::string encoder = "Encoder.mlmodelc";
    std::string decoder = "Decoder.mlmodelc";
    std::string joint = "JointDecisionv3.mlmodelc";
};

// Writes the four bundles into `folder` and returns it.
std::filesystem::path writeFrameCodedBundles(const std::filesystem::path& folder, std::int64_t blankId = 8192,
                                             const FrameCodedFiles& files = {});
// The bundles of `version`, with its file names (the 8-bit encoder), blank id, decoder layers and encoder width;
// a fused front end's preprocessor gives "encoder" and "encoder_length" itself. Returns `folder`.
std::filesystem::path writeFrameCodedBundles(const std::filesystem::path& folder, AsrModelVersion version);
// A preprocessor that ignores its audio and gives every window the same script (frames after the codes carry
// none), so any window decodes to the same tokens; writes it over `folder / files.preprocessor`.
void writeFixedScriptPreprocessor(const std::filesystem::path& folder, const std::vector<FrameCode>& codes,
                                  const FrameCodedFiles& files = {});
// Writes the bundles of `version` and loads them as its model set.
AsrModels makeFrameCodedModels(const std::filesystem::path& folder, AsrModelVersion version,
                               Vocabulary vocabulary);
// `sampleCount` samples of silence carrying the codes; a code's frame is global (sample frame * 1280).
std::vector<float> frameCodedSamples(std::int64_t sampleCount, const std::vector<FrameCode>& codes);

}  // namespace sonoscribe::test
