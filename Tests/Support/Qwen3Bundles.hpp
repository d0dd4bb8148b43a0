#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support/FakeModelHub.hpp"
#include "Support/ProgramWriter.hpp"

namespace sonoscribe::test {

// A tiny coded Qwen3 model set whose transcript is a script.
//
// - Encoder ("mel_input" [1, 128, 100] to "audio_features" [1, 13, 1024]): every value of row r is
//   100 × w + r, where w counts the window's frames that are not all zero (the recogniser zero-pads a short
//   window), so a merged prompt shows which window and row each audio position came from.
// - Stateful decoder: "logits" [1, 1, 151936] peak at the token coded in the last fed embedding (value 0 × 256
//   + value 1, exact in half precision); its state counts the positions fed so far, output as "positions".
// - Embeddings: a sparse file of the model's full size whose rows are zero except those that chain the script:
//   the row of each token codes the token after it, starting from the prompt's last id (a newline).
// - Vocabulary: byte-level pieces for the scripted tokens.
struct Qwen3Bundles {
    // "language", "ĠEnglish", the transcript marker, "Hello", "Ġworld", ".", then the end of the turn.
    static const std::vector<std::int32_t>& scriptedTokens();
    static constexpr const char* scriptedTranscript = "Hello world.";

    static ProgramWriter encoderProgram();
    static void writeEncoder(const std::filesystem::path& bundle);
    static void writeDecoder(const std::filesystem::path& bundle);
    // Each pair is (row token, the token its row codes).
    static void writeEmbeddings(const std::filesystem::path& file,
                                const std::vector<std::pair<std::int32_t, std::int32_t>>& chain);
    // The chain of scriptedTokens() after the newline that ends every prompt.
    static std::vector<std::pair<std::int32_t, std::int32_t>> scriptedChain();
    static std::string vocabularyJson();

    // A 330 Hz tone of `seconds` at 16 kHz (every frame sounding, so the encoder counts them all).
    static std::vector<float> clip(double seconds);

    // An embedding row coding `token`, as the decoder reads it.
    static std::vector<float> codedRow(std::int32_t token);

    // Encoder and decoder bundles, the scripted embeddings and vocabulary; returns `folder`.
    static std::filesystem::path writeFolder(const std::filesystem::path& folder);
    // The same folder with "qwen3_asr_embeddings.bin" replaced by 8 bytes (for downloads that never load).
    static std::filesystem::path writeSmallFolder(const std::filesystem::path& folder);
    // Puts a written folder on the hub as the variant repository's sub-folder `subPath` ("f32" or "int8").
    static void publish(tallowin::test::FakeModelHub& hub, const std::string& subPath,
                        const std::filesystem::path& folder);
};

}  // namespace sonoscribe::test
