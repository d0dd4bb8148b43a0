#pragma once

#include <cstdint>
#include <vector>

#include "Sonoscribe/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Support/ProgramWriter.hpp"

namespace sonoscribe::test {

// A small LS-EEND geometry: 16 kHz audio, hop 160, window 400 (FFT 512), 8 mel bands, chunks of 10 output frames
// of 0.1 s from 10 mel frames each with 7 frames of context (105 mel frames a step), 2 speakers, a delay of 2
// frames; state of 1 encoder and 1 decoder layer, 4 units, 2 heads, 3 decoder slots, a kernel of 3.
LSEENDMetadata lseendTestMetadata();

// A tiny LS-EEND-shaped model for `metadata`'s input shapes:
// - every "<state>_new" output is its state input + 1, so "enc_scale" counts the steps since the state was zero;
// - "probs" is row min(count, rows − 1) of `script` (chunkSize × maxSpeakers values, frame-major, per row),
//   plus 0.001 × the mean of "features", so a step shows which chunk it ran and what it heard.
// With `withConfig` the metadata is the "config" entry.
ProgramWriter lseendTestProgram(const LSEENDMetadata& metadata, const std::vector<std::vector<float>>& script,
                                bool withConfig = true);

// One script row: slot `slot` at `level` over output frames [from, to), every other value `floor`.
std::vector<float> lseendScriptRow(const LSEENDMetadata& metadata, std::int64_t slot, std::int64_t from,
                                   std::int64_t to, float level = 0.9f, float floor = 0.1f);

}  // namespace sonoscribe::test
