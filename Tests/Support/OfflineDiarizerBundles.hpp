#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

namespace tallowin::test {
class FakeModelHub;
}

namespace sonoscribe::test {

// Tiny offline-diarizer models whose audio is a script. Every sample carries class + 8 × voice: the powerset
// class the segmentation model must find (a fraction ties the two neighbouring classes) and the voice (0 for
// nobody, 1...3) the embedding must reflect. Frame f of a window reads the window's sample f × hop.
//
// - segmentation: "audio" [1...32, 1, window] → "segments" [B, frames, classes], per frame the scores
//   −(code − c)² of every class c, so the arg-max is the scripted class;
// - filter bank: "audio" [1, 1, window] (an enumerated constraint) → "fbank_features" [1, voices, frames], the
//   one-hot voice of each frame;
// - embedding: "fbank_features" + "weights" [1, frames] (a range constraint) → "embedding" [1, 256] =
//   embeddingMatrix() × (weighted voice counts), so a mask on one voice gives (mask total) × that voice's column;
// - PLDA: "embeddings" [1...32, 256] → "rho" [B, 128] = pldaMatrix() × embedding.
struct ScriptedModelShape {
    std::int64_t window = 160000;  // samples per window
    std::int64_t frames = 589;     // segmentation frames per window (and weight frames)
    std::int64_t hop = 271;        // samples between frames
    std::int64_t classes = 7;      // segmentation classes
};

inline constexpr std::int64_t scriptedVoices = 4;
inline constexpr std::int64_t scriptedEmbeddingSize = 256;
inline constexpr std::int64_t scriptedRhoSize = 128;

// The sample value of a scripted frame.
constexpr float scriptedSample(double powersetClass, int voice) {
    return static_cast<float>(powersetClass + 8.0 * voice);
}

// One stretch of a scripted recording: samples [start, end) carry the class and voice.
struct ScriptedTurn {
    std::int64_t start = 0;
    std::int64_t end = 0;
    double powersetClass = 0;
    int voice = 0;
};
// `sampleCount` samples, silence (class 0, voice 0) where no turn lies.
std::vector<float> scriptedRecording(std::int64_t sampleCount, const std::vector<ScriptedTurn>& turns);

// Row-major 256 × 4 and 128 × 256 matrices of small multiples of 1/8 and 1/16 (exact in float32).
double embeddingMatrix(std::int64_t row, std::int64_t voice);
double pldaMatrix(std::int64_t row, std::int64_t column);
// The psi vector written to "plda-parameters.json": 128 values i / 64 + 0.5.
std::vector<float> scriptedPsi();

std::filesystem::path writeScriptedSegmentation(const std::filesystem::path& bundle,
                                                const ScriptedModelShape& shape = {});
std::filesystem::path writeScriptedFbank(const std::filesystem::path& bundle, const ScriptedModelShape& shape = {});
std::filesystem::path writeScriptedEmbedding(const std::filesystem::path& bundle,
                                             const ScriptedModelShape& shape = {});
std::filesystem::path writeScriptedPlda(const std::filesystem::path& bundle);

// A "plda-parameters.json" document whose psi tensor holds `bytes` (base64, broken into lines of
// `lineLength` characters when positive).
std::string pldaParametersJson(const std::string& bytes, std::size_t lineLength = 0);
std::string float32Bytes(const std::vector<float>& values);

// The four bundles and "plda-parameters.json" under `folder` with the model set's file names. Returns `folder`.
std::filesystem::path writeScriptedOfflineRepository(const std::filesystem::path& folder,
                                                     const ScriptedModelShape& shape = {});
// The repository written to `folder` and served by `hub` as the diarizer repository.
void serveScriptedOfflineRepository(tallowin::test::FakeModelHub& hub, const std::filesystem::path& folder,
                                    const ScriptedModelShape& shape = {});
// The repository written to `folder` and loaded as a model set (CPU-only filter bank, like the loader).
OfflineDiarizerModels makeScriptedOfflineModels(const std::filesystem::path& folder,
                                                const ScriptedModelShape& shape = {});

}  // namespace sonoscribe::test
