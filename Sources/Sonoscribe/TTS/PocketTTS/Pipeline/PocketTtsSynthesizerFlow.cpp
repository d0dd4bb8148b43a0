// The flow side of PocketTtsSynthesizer: seeded noise and the fused flow decoder.
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonoscribe {

namespace {

constexpr std::size_t kLatent = PocketTtsConstants::latentDim;
constexpr std::size_t kTransformer = PocketTtsConstants::transformerDim;
// Twice single-precision pi rounded toward zero, and the smallest positive float that keeps log() finite.
const float kTwoPi = std::bit_cast<float>(0x40C90FDAu);
const float kTiny = std::bit_cast<float>(0x00000001u);

}  // namespace

std::vector<float> PocketTtsSynthesizer::flowNoise(float temperature, SeededRNG& rng) {
    const float scale = std::sqrt(temperature);
    std::vector<float> noise(kLatent);
    for (float& value : noise) {
        const float u1 = rng.nextUniform();
        const float u2 = rng.nextUniform();
        value = scale * (std::sqrt(-2.0f * std::log(u1 + kTiny)) * std::cos(u2 * kTwoPi));
    }
    return noise;
}

std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::reshapeToFlat(const MLMultiArray& source, std::size_t dim) {
    const std::vector<float> values = readFloatArray(source, dim, "flow decoder input");
    auto flat = MLMultiArray::make({1, static_cast<std::int64_t>(dim)}, MLMultiArrayDataType::float32);
    if (dim != 0) std::memcpy(flat->dataPointer(), values.data(), dim * sizeof(float));
    return flat;
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const MLMultiArray& transformerOut, float temperature,
                                                    const MLModel& model, SeededRNG& rng) {
    // Works on a copy of the generator, so the caller's `rng` moves on only after the decoder has
    // run and its output has been read. If the prediction or the output check throws, `rng` is
    // left as it was, and a retry draws the same noise.
    SeededRNG advanced = rng;
    const std::vector<float> noise = flowNoise(temperature, advanced);
    auto latentInit = MLMultiArray::make({1, static_cast<std::int64_t>(kLatent)}, MLMultiArrayDataType::float32);
    std::memcpy(latentInit->dataPointer(), noise.data(), kLatent * sizeof(float));
    const std::map<std::string, std::shared_ptr<MLMultiArray>> inputs = {
        {"transformer_out", reshapeToFlat(transformerOut, kTransformer)}, {"latent_init", latentInit}};
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(inputs));

    const std::set<std::string> names = outputs->featureNames();
    // Prefers the "latent_final" output. Otherwise it takes the first name in the set's sorted
    // order, so a model whose only output has another name still gets read.
    const std::string name = names.contains("latent_final") ? "latent_final" : names.empty() ? "" : *names.begin();
    const auto value = outputs->featureValue(name);
    if (!value || !value->multiArrayValue()) {
        throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    }
    std::vector<float> latent = readFloatArray(*value->multiArrayValue(), kLatent, "flow decoder latent");
    // Commits the generator's advance only now that the latent has been read.
    rng = advanced;
    return latent;
}

}  // namespace sonoscribe
