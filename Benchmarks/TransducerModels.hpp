#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ModelWriter.hpp"

namespace tallowin::benchmark {

// The published size of Parakeet TDT 0.6B v3 and of the English Nemotron streaming recogniser, which share the
// encoder's size: a 128-bin mel front end, a subsampling front of three stride-2 convolutions (256 channels, 8x in
// time), 24 conformer layers (1024 wide, 8 heads, feed-forward 4096, convolution kernel 9), a 2-layer LSTM
// decoder of 640 and a joint of 640. Parakeet's joint decides over 8,192 tokens, the blank and five duration bins
// on 15 s windows; Nemotron's gives the logits of 1,024 tokens and the blank per step of a chunk, its encoder
// carrying 70 frames of attention history and 8 of convolution history per layer from chunk to chunk.
struct ModelSize {
    static constexpr std::int64_t melBins = 128;
    static constexpr std::int64_t fftBins = 257;
    static constexpr std::int64_t subsamplingChannels = 256;
    static constexpr std::int64_t layers = 24;
    static constexpr std::int64_t width = 1024;
    static constexpr std::int64_t heads = 8;
    static constexpr std::int64_t feedForward = 4096;
    static constexpr std::int64_t kernel = 9;
    static constexpr std::int64_t decoderWidth = 640;
    static constexpr std::int64_t decoderLayers = 2;
    // Parakeet
    static constexpr std::int64_t windowSamples = 240000;
    static constexpr std::int64_t melFrames = windowSamples / 160 + 1;  // 1501
    static constexpr std::int64_t encoderFrames = 188;
    static constexpr std::int64_t tokens = 8192;  // the blank is 8192
    static constexpr std::int64_t durations = 5;
    // Nemotron
    static constexpr std::int64_t streamingTokens = 1024;  // the blank is 1024
    static constexpr std::int64_t attentionHistory = 70;
    static constexpr std::int64_t preEncodeCache = 9;
};

// What was written: the matrix products of each model (the decoder's and joint's per call) and the bytes of all
// weights as stored.
struct ModelSetRecord {
    std::vector<Product> preprocessor, encoder, decoder, joint;
    std::int64_t weightBytes = 0;
};

// Writes the Parakeet v3 model set into `folder` (Preprocessor, Encoder, Decoder and JointDecisionv3 bundles and
// the vocabulary, with the file and feature names the recogniser loads) with random weights of `format`, and the
// record written last, so that a folder holding it is complete. The preprocessor always computes in float32.
ModelSetRecord writeParakeetModels(const std::filesystem::path& folder, WeightFormat format);

// Writes the English Nemotron streaming model folder for chunks of `chunkMelFrames` mel frames (224, 112 or 56):
// preprocessor, encoder/encoder_int8 (8-bit weights), decoder and joint bundles, "metadata.json",
// "tokenizer.json", and the record.
ModelSetRecord writeNemotronModels(const std::filesystem::path& folder, std::int64_t chunkMelFrames);

// The record of a complete folder, or nothing.
std::optional<ModelSetRecord> readModelSetRecord(const std::filesystem::path& folder);

}  // namespace tallowin::benchmark
