#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Sonoscribe/TTS/Magpie/MagpieModelConfig.hpp"

namespace sonoscribe {

// The embedding tables synthesis needs at run time, with the configuration in force. Built once per model
// load and then shared read-only.
struct MagpieConstantsBundle {
    MagpieModelConfig config;
    // Five tables, speaker 0 first, each speakerContextLength × dModel values in row order.
    std::vector<std::vector<float>> speakerEmbeddings;
    // numCodebooks tables, codebook 0 first, each numCodesPerCodebook × dModel values (row = code).
    std::vector<std::vector<float>> audioEmbeddings;
    // The text tokenizer's end-of-sequence id; 0 when the folder does not state it.
    std::int32_t textEosId = 0;
};

// Builds the bundle from a model folder's "constants" subfolder.
struct MagpieConstantsLoader {
    // Reads "constants.json" (optional: built-in configuration), the five speaker tables, one audio table per
    // codebook and "tokenizer_metadata.json" (optional). Throws MagpieError: invalidConstants for a
    // configuration that is unreadable, not a JSON object or unusable (MagpieModelConfig::fault), or for an id
    // beyond 32 bits; modelFileNotFound for a missing table; invalidNpyFile for a malformed table or one of
    // another shape. A table that cannot be read throws the platform's error.
    static MagpieConstantsBundle load(const std::filesystem::path& constantsDirectory);
};

}  // namespace sonoscribe
