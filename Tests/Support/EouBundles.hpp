#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Support/FakeModelHub.hpp"

namespace sonoscribe::test {

// One encoder frame of a script: the codes the joint answers with, the first one first (0: none).
struct EouFrame {
    double first = 0;
    double second = 0;
};
// The decoded frames of one chunk, frame 0 first; frames not given carry no code.
using EouChunkScript = std::vector<EouFrame>;

// A tiny end-of-utterance-shaped model folder whose encoder ignores the audio and plays a script instead, one
// entry per chunk, chosen by the chunk counter it carries in "cache_last_channel_len": what is decoded depends on
// the caches being carried from chunk to chunk. Inputs and outputs have the recogniser's names, element types
// and shapes for the chunk size (encoder width 4, prediction output [1, 4, 2]).
//
// - streaming encoder: "encoded_output" [1, 4, validOutputLen + 1] is script[min(counter, last)] (past the
//   script: no codes), channel 0 the frame's first code, channel 1 its second; the frame after the decoded ones
//   always carries kNeverDecoded. "new_cache_last_channel_len" = counter + 1, "new_cache_last_channel" and
//   "new_cache_last_time" = input + 1, "new_pre_cache" = the last preCacheSize frames of "audio_signal".
// - prediction network: "decoder" [1, 4, 2] holds "targets" in channel 0 of its last step and -7 in its first;
//   "h_out" = "h_in" + 1 (it counts the runs whose state was kept), "c_out" = "c_in" + 2.
// - joint: the frame's first code unless it is 0 or held in "decoder_step" channel 0, else its second code on
//   the same terms, else 1026 (blank); "token_id" int32 [1, 1, 1]. So a frame gives at most two tokens, and a
//   code of 1024 ends the chunk with an end of utterance.
//
// The vocabulary reads "▁w<i>" for ids 1 to 999 and "<EOU>" for 1024; 1000 to 1023 have no piece.
struct EouBundles {
    static constexpr std::int64_t kEncoderWidth = 4;
    static constexpr std::int64_t kDecoderWidth = 4;
    static constexpr double kEou = 1024;
    static constexpr double kNeverDecoded = 999;
    static constexpr std::int64_t kFirstUnnamedId = 1000;

    // Encoder frames per chunk: validOutputLen + 1.
    static std::int64_t encoderFrames(StreamingChunkSize size);

    // Writes the three bundles and "vocab.json" into `folder` and returns it.
    static std::filesystem::path writeFolder(const std::filesystem::path& folder, StreamingChunkSize size,
                                             const std::vector<EouChunkScript>& script);
    static void writeEncoder(const std::filesystem::path& bundle, StreamingChunkSize size,
                             const std::vector<EouChunkScript>& script);
    static void writeDecoder(const std::filesystem::path& bundle);
    static void writeJoint(const std::filesystem::path& bundle);
    static std::string vocabularyJson();

    // Puts a folder written by writeFolder on the hub as the chunk size's repository folder.
    static void publish(tallowin::test::FakeModelHub& hub, StreamingChunkSize size,
                        const std::filesystem::path& folder);
};

}  // namespace sonoscribe::test
