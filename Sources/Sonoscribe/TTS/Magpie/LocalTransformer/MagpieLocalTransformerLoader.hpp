#pragma once

#include <filesystem>

#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieModelConfig.hpp"

namespace sonoscribe {

// Reads the local transformer's weights from the "local_transformer" folder of a constants folder.
struct MagpieLocalTransformerLoader {
    // Every file in a fixed order, each checked for existence and shape; the width, feed-forward width and
    // positions are the built-in ones, the decoder width and codebook sizes come from `config`. Throws
    // MagpieError: modelFileNotFound("local_transformer" or "local_transformer/<file>"), invalidNpyFile for a
    // malformed file or a wrong shape; the platform's error for a file that cannot be read.
    static MagpieLocalTransformerWeights load(const std::filesystem::path& constantsDirectory,
                                              const MagpieModelConfig& config);
};

}  // namespace sonoscribe
