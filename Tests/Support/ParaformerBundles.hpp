#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/FakeModelHub.hpp"

namespace sonoscribe::test {

// Tiny coded Paraformer and SenseVoice model folders whose "audio" is a script of feature frames. Frame f of a
// script is samples f * 560 to f * 560 + 559 (so the sample count sets the frame count); value 0 of a frame is
// its alpha, value 1 its token id and value 2 a tie spread (each scaled down by 32768, which the recognisers
// undo).
//
// - preprocessor: "features" [1, N / 560, 560] is the scaled "waveform" reshaped into frames.
// - Paraformer encoder (enumerated buckets 128 to 1800): "enc_out" [1, B, 512] keeps the first 512 values of each
//   "speech" row; alpha model: "alphas" [1, B] is value 0 of each "enc_out" row.
// - Paraformer decoder: "logits" [1, 128, kVocabularySize] peak at the id in value 1 of each "ac" row:
//   score(j) = -((j - id)^2 - spread^2)^2, so a spread of s ties ids id - s and id + s.
// - SenseVoice encoder (enumerated buckets): "ctc_logits" [1, B + 4, kVocabularySize] peak at, per position p:
//   the id of frame p while p < T ("speech_lengths"), "language" at T, "textnorm" at T + 1, the blank at T + 2
//   and T + 3, and kBeyondId after that, so positions past T + 4 show as "✗".
struct ParaformerBundles {
    static constexpr std::int64_t kVocabularySize = 20;
    static constexpr std::int64_t kBeyondId = 19;

    // One scripted frame.
    struct Frame {
        double alpha = 0;
        double id = 0;
        double spread = 0;
    };
    // A token spoken over `frames` frames of alpha 1 / frames each (a power of two keeps the sums exact).
    struct Token {
        std::int64_t id = 0;
        std::int64_t frames = 4;
    };

    // "<blank>", "<s>", "</s>", 你, 好, 世, 界, ▁hello, ▁world, tags for 9 to 15, "▁", "x", "y", "✗".
    static std::vector<std::string> vocabulary();
    // vocabulary() as a JSON array.
    static std::string vocabularyJson();

    static void writePreprocessor(const std::filesystem::path& bundle);
    static void writeParaformerEncoder(const std::filesystem::path& bundle);
    static void writeCifAlphas(const std::filesystem::path& bundle);
    static void writeParaformerDecoder(const std::filesystem::path& bundle);
    static void writeSenseVoiceEncoder(const std::filesystem::path& bundle);

    // Every Paraformer bundle of both precisions and "vocab.json"; returns `folder`.
    static std::filesystem::path writeParaformerFolder(const std::filesystem::path& folder);
    // Every SenseVoice bundle of the three precisions and "vocab.json"; returns `folder`.
    static std::filesystem::path writeSenseVoiceFolder(const std::filesystem::path& folder);
    // Puts a written folder on the hub as the family's repository.
    static void publishParaformer(tallowin::test::FakeModelHub& hub, const std::filesystem::path& folder);
    static void publishSenseVoice(tallowin::test::FakeModelHub& hub, const std::filesystem::path& folder);

    // Samples of `frames` frames: frame f is script[f] when given, else zeros.
    static std::vector<float> samples(std::int64_t frames, const std::vector<Frame>& script = {});
    // Samples of `frames` frames speaking the tokens in order, each followed by `gap` silent frames, from
    // frame `start` on.
    static std::vector<float> utterance(std::int64_t frames, const std::vector<Token>& tokens,
                                        std::int64_t start = 8, std::int64_t gap = 4);
};

}  // namespace sonoscribe::test
