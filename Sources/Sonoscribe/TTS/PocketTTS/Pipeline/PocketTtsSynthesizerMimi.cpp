// The Mimi side of PocketTtsSynthesizer: the decoder's streaming state and one frame of audio.
#include <algorithm>
#include <cstring>
#include <optional>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLatent = PocketTtsConstants::latentDim;
constexpr std::size_t kSamples = PocketTtsConstants::samplesPerFrame;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

}  // namespace

// A count of 0 returns an empty vector without reading the array. An `MLModelError` from the
// reader is rethrown as `processingFailed` with the same message, so callers deal with a single
// error type.
std::vector<float> PocketTtsSynthesizer::readFloatArray(const MLMultiArray& array, std::size_t count,
                                                        std::string_view what) {
    if (count == 0) return {};
    try {
        return readFloat32Values(array, count, what);
    } catch (const MLModelError& error) {
        throw PocketTTSError::processingFailed(error.what());
    }
}

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& languageRoot,
                                                                           const PocketTtsMimiKeys& keys) {
    const fs::path folder = languageRoot / ModelNames::PocketTTS::constantsBinDir / "mimi_init_state";
    // The decoder's bundle declares the shapes: all of them together are held to the budget before any is made.
    MemoryBudget footprint;
    for (const auto& [name, shape] : keys.stateShapes) {
        // 4 bytes for each float32 element of the declared shape.
        footprint.add("state \"" + name + "\"", MemoryBudget::bytesOf(shape, 4));
    }
    if (const std::optional<std::string> excess = footprint.excess()) {
        throw PocketTTSError::processingFailed("the Mimi decoder's state " + *excess);
    }
    MimiState state;
    // Each tensor is created from its declared shape and filled from "<name>.bin" only when that
    // file exists and its size in bytes matches exactly. A missing file or a zero-element shape
    // leaves the array as created, and a size mismatch also logs a warning.
    for (const auto& [name, shape] : keys.stateShapes) {
        auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        const std::size_t bytes = array->count() * sizeof(float);
        const fs::path file = folder / (name + ".bin");
        if (bytes != 0 && fs::exists(file)) {
            const std::string data = readFileContents(file);
            if (data.size() == bytes) {
                // Little-endian float32 like the platform's, row-major in the state's shape.
                std::memcpy(array->dataPointer(), data.data(), bytes);
            } else {
                logger().warning("Mimi initial state " + name + ".bin holds " + std::to_string(data.size()) +
                                 " bytes, expected " + std::to_string(bytes) + "; the state starts at zero");
            }
        }
        state.tensors[name] = std::move(array);
    }
    return state;
}

// Only the first `kLatent` values are used, and any beyond them are ignored. Each entry in
// `stateMapping` feeds the stored tensor under its input name and expects the updated one under
// its output name.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state,
                                                        const MLModel& model, const PocketTtsMimiKeys& keys) {
    if (latent.size() < kLatent) {
        throw PocketTTSError::processingFailed("Mimi decoder needs " + std::to_string(kLatent) +
                                               " latent values, got " + std::to_string(latent.size()));
    }
    auto latentArray = MLMultiArray::make({1, static_cast<std::int64_t>(kLatent)}, MLMultiArrayDataType::float32);
    std::memcpy(latentArray->dataPointer(), latent.data(), kLatent * sizeof(float));
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs = {{"latent", latentArray}};
    for (const auto& pair : keys.stateMapping) {
        const auto found = state.tensors.find(pair.input);
        if (found == state.tensors.end() || !found->second) {
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        }
        inputs[pair.input] = found->second;
    }
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(inputs));

    const auto audio = outputs->featureValue(keys.audioOutput);
    if (!audio || !audio->multiArrayValue()) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // One frame is `kSamples` samples, read whatever the output's element type or strides.
    std::vector<float> samples = readFloatArray(*audio->multiArrayValue(), kSamples, "Mimi audio");

    // The new state is built in a copy and assigned only once every state output has been found. A
    // missing output therefore throws with `state` untouched, and tensors outside `stateMapping`
    // are carried over as they were.
    MimiState next = state;
    for (const auto& pair : keys.stateMapping) {
        const auto value = outputs->featureValue(pair.output);
        if (!value || !value->multiArrayValue()) {
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " +
                                                   pair.input + ")");
        }
        next.tensors[pair.input] = value->multiArrayValue();
    }
    state = std::move(next);
    return samples;
}

}  // namespace sonoscribe
