#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Support/ProgramWriter.hpp"

namespace sonoscribe::test {

// A tiny Sortformer-shaped model for a configuration's input shapes. It hears four "voices", one per slot: slot s
// is the log-mel peak of bands [32s, 32s + 32) averaged over each group of 8 mel frames, through
// sigmoid(level + 6), so a clear tone in that range gives a probability near 1 and silence one near 0.
// - "chunk_pre_encoder_embs": each group's 4 probabilities in its first 4 channels, zeros after them;
// - "chunk_pre_encoder_lengths": ceil(chunk_lengths / 8);
// - "speaker_preds": the first 4 channels of the valid speaker-cache rows, then of the valid FIFO rows, then the
//   chunk's probabilities, packed at the front by the three lengths (rows after them repeat the last one).
struct SortformerTestOutputs {
    bool outSuffix = true;        // "..._out" names
    bool halfEmbeddings = false;  // the embeddings as float16 (only with outSuffix)
};

ProgramWriter sortformerTestProgram(const SortformerConfig& config, const SortformerTestOutputs& outputs = {});

// A tone that the test model hears as `slot` (0: 400 Hz, 1: 1200 Hz, 2: 2500 Hz, 3: 5000 Hz).
float sortformerVoiceFrequency(std::int64_t slot);

// A scripted recording at 16 kHz: silence except for each part's tone over [start, end) seconds.
struct VoicePart {
    std::int64_t slot;
    double start;
    double end;
};
std::vector<float> scriptedVoices(double seconds, const std::vector<VoicePart>& parts);

}  // namespace sonoscribe::test
