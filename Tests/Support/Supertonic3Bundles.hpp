#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/FakeModelHub.hpp"

namespace sonoscribe::test {

// Tiny coded Supertonic3 models whose outputs follow from their inputs, so latent lengths, padding, passes and
// trimming are exact:
// - duration predictor: "duration" [1] = the number of real text positions (the mask's sum) × kSecondsPerPosition;
// - text encoder: "text_emb" [1, 1, 128] = the text ids as floats;
// - vector estimator: "denoised_latent" = "noisy_latent" + "latent_mask", one added per pass to every real frame
//   (dynamic estimators take 1 to a given number of frames, bucketed ones exactly their bucket);
// - vocoder: "wav" [1, 144 × kVocoderRepeats × L] = the latent [1, 144, L] with each channel row repeated
//   kVocoderRepeats times, flattened (longer than any chunk's predicted samples, so it is always trimmed).
struct Supertonic3Bundles {
    static constexpr std::int64_t kChannels = 144;
    static constexpr std::int64_t kTextLength = 128;
    static constexpr float kSecondsPerPosition = 0.0525f;
    static constexpr std::int64_t kVocoderRepeats = 22;
    static constexpr std::int64_t kDynamicFrames = 1024;  // frames the dynamic estimators and the vocoder take
    static constexpr std::int64_t kIndexerSize = 0x1200;  // the identity table: ASCII to the Hangul jamo

    static void writeDurationPredictor(const std::filesystem::path& bundle);
    static void writeTextEncoder(const std::filesystem::path& bundle);
    // A bucketed estimator for `bucket`, or a dynamic one taking 1 to `maxFrames` frames.
    static void writeVectorEstimator(const std::filesystem::path& bundle, std::optional<std::int64_t> bucket,
                                     std::int64_t maxFrames = kDynamicFrames);
    static void writeVocoder(const std::filesystem::path& bundle);

    // The model folder: the three fixed models, "VectorEstimator.mlmodelc", the int8 dynamic and bucketed
    // estimators (the other quantisations as lone "metadata.json" files), "unicode_indexer.json" (the identity
    // for scalars below kIndexerSize) and "tts.json" (kDefaultConfig unless given). Returns `folder`.
    static std::filesystem::path writeModelFolder(const std::filesystem::path& folder,
                                                  const std::string& ttsJson = kDefaultConfig);
    static constexpr const char* kDefaultConfig = R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},)"
                                                  R"( "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
    // A voice-style document of the given shapes; value i of a tensor is ((i × 7 + seed) mod 13 − 6) / 16.
    static std::string voiceStyleJson(const std::vector<std::int64_t>& ttlDims = {1, 50, 256},
                                      const std::vector<std::int64_t>& dpDims = {1, 8, 16}, int seed = 0);
    // Puts a model folder on the hub as the Supertonic3 repository, with voice styles for `voices`.
    static void publish(tallowin::test::FakeModelHub& hub, const std::filesystem::path& folder,
                        const std::vector<std::string>& voices = {"M1", "F2"});

    // What the coded models speak for one chunk whose processed text has `positions` scalars, with the default
    // configuration: the noise drawn from `source` as the synthesizer draws it, plus one per pass, repeated and
    // trimmed as the vocoder and the synthesizer do.
    static Supertonic3Speech expectedChunk(std::int64_t positions, float speed, std::int64_t steps,
                                           const std::function<float()>& source);
};

// A reproducible uniform source: the low 24 bits of a Mersenne twister's numbers scaled by 2^-24. Copies draw
// the same sequence from where the original stood.
struct SeededUniform {
    std::mt19937 engine;
    explicit SeededUniform(unsigned seed = 7) : engine(seed) {}
    float operator()() { return static_cast<float>(engine() & 0xFFFFFFu) * 0x1p-24f; }
};

// The Supertonic3Error that `body` throws; a test failure when it throws none.
template <typename Body>
Supertonic3Error thrownBy(Body&& body) {
    try {
        body();
    } catch (const Supertonic3Error& error) {
        return error;
    }
    ADD_FAILURE() << "no Supertonic3Error";
    return Supertonic3Error::emptyText();
}

}  // namespace sonoscribe::test
