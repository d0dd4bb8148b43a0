#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/Foundation/JSONFields.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace sonoscribe {

// The model configuration "tts.json" at the top of the Supertonic3 model folder.
struct Supertonic3Config {
    // The audio-decoder section, "ae".
    struct AEConfig {
        std::int64_t sampleRate = Supertonic3Constants::sampleRate;        // "sample_rate", samples per second
        std::int64_t baseChunkSize = Supertonic3Constants::baseChunkSize;  // "base_chunk_size", samples per step
        bool operator==(const AEConfig&) const = default;
    };
    // The latent section, "ttl".
    struct TTLConfig {
        std::int64_t chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;  // "chunk_compress_factor"
        std::int64_t latentDim = Supertonic3Constants::latentDim;                      // "latent_dim"
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }

    // Both sections with all four integer keys are required; other keys are ignored. Throws nlohmann's parse,
    // type and out-of-range errors for text that is not such a document, and Supertonic3Error::configLoadFailed
    // for a value below 1 (no geometry can use it).
    static Supertonic3Config decode(std::string_view json);
    static Supertonic3Config fromJSON(const nlohmann::json& object);
    JSONFields::Object toJSON() const;

    bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace sonoscribe
