#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonoscribe::test {

// Which models and files a NemotronMultilingualBundles folder gets.
struct NemotronMultilingualContents {
    bool statefulEncoder = false;
    bool encoderProj = true;  // the encoder outputs "encoder_proj"
    bool decoder = true;
    bool joint = true;
    bool decoderJoint = false;
    bool decoderJointArgmax = false;
    bool decoderJointNoEncProj = false;
    bool jointBatched = false;
    std::int64_t batchedK = 8;  // axis 1 of the batched joint's "encoder_proj"
    bool metadata = true;
    bool tokenizer = true;
};

// A tiny multilingual-Nemotron-shaped model folder whose audio is a script: the sample that starts mel frame t
// (sample 160 t) carries the code of frame t, and a code c emits token c on its encoder frame.
//
// Geometry (its metadata.json): chunks of 4 mel frames (640 samples, "40ms"), 2 mel rows, 2 frames carried as
// the mel cache (6 encoder input frames), encoder width 4, projection width 640, one decoder layer of 640,
// vocabulary 64 with blank 64, caches [1, 2], prompts auto 0, en 1, de 2, fr 3, ja 4 (default 0), language tags
// 60 "<en>", 61 "<de>", 62 "<fr>", 63 "<ja>"; every other id i reads "▁w<i>" (text "w<i>").
//
// Models:
// - preprocessor: "audio" [1, N] (any N ≥ 1) → "mel" [1, 2, ceil(N / 160)], both rows sample 160 t;
// - encoder: the 4 new frames of "mel" (input frames 2 to 5, row 0) → "encoded" [1, 4, 4] (the code in every
//   channel) and "encoder_proj" [1, 4, 640] (likewise); every cache output is its input + 1, so the caches
//   count the chunks. The stateful encoder keeps its channel and time caches in the fp16 state "cache_state"
//   [1, 2] (+1 per prediction) and takes only "mel", "mel_length", "cache_len" and "prompt_id";
// - decoder: "decoder_out" [1, 640, 1] holds the token fed in; "h_out" = "h_in" + 1, "c_out" = "c_in";
// - joints (bare, fused, argmax, no-projection, batched): a frame's code c is emitted unless c is 0 or equal
//   to the token held (the token fed in, or "decoder" channel 0), in which case the blank wins; codes
//   kAlwaysEmit to 59 are emitted again and again (for the ten-symbol limit). Logits are [1, 1, 1, 65] (the
//   batched joint's [1, K, 1, 65], one row per window frame); the argmax model returns "token_id" [1, 1, 1].
struct NemotronMultilingualBundles {
    static constexpr std::int64_t kChunkFrames = 4;
    static constexpr std::int64_t kChunkSamples = kChunkFrames * 160;
    static constexpr std::int64_t kEncoderWidth = 4;
    static constexpr std::int64_t kProjectionWidth = 640;
    static constexpr std::int64_t kDecoderHidden = 640;
    static constexpr std::int64_t kBlank = 64;
    static constexpr std::int64_t kAlwaysEmit = 50;

    using Contents = NemotronMultilingualContents;

    // Writes the folder's compiled bundles ("<model>.mlmodelc") and files; returns the folder.
    static std::filesystem::path writeFolder(const std::filesystem::path& folder, const Contents& contents = {});

    static std::string metadataJson();
    static std::string vocabularyJson();

    static void writePreprocessor(const std::filesystem::path& bundle);
    static void writeEncoder(const std::filesystem::path& bundle, bool stateful = false, bool encoderProj = true);
    static void writeDecoder(const std::filesystem::path& bundle);
    static void writeJoint(const std::filesystem::path& bundle);
    static void writeDecoderJoint(const std::filesystem::path& bundle);
    static void writeDecoderJointArgmax(const std::filesystem::path& bundle);
    static void writeDecoderJointNoEncProj(const std::filesystem::path& bundle);
    static void writeJointBatched(const std::filesystem::path& bundle, std::int64_t k = 8);

    // 16 kHz samples of one stream: frame t's code at sample 160 t, zeros elsewhere (codes.size() * 160 samples).
    static std::vector<float> samples(const std::vector<double>& codes);

    // A stand-in model package: "<package>/Data/model.mlmodelc" is a copy of `compiledBundle`. `compile` is a
    // model compiler for such packages: it copies that bundle into a new temporary folder and returns it.
    static void writePackage(const std::filesystem::path& package, const std::filesystem::path& compiledBundle);
    static std::filesystem::path compile(const std::filesystem::path& package);
};

}  // namespace sonoscribe::test
