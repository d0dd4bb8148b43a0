/*
 * Builds the hub repository identifier once and formats the per-index file names used inside the
 * Magpie model folder.
 */
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"

#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// The identifier is cached in a function-local static, so it is built on the first call only.
const std::string& MagpieConstants::huggingFaceRepo() {
    static const std::string repo = Repo(Repo::magpieTts).remotePath();
    return repo;
}

std::string MagpieConstants::Files::speakerEmbedding(std::int64_t index) {
    return "speaker_" + std::to_string(index) + ".npy";
}

std::string MagpieConstants::Files::audioEmbedding(std::int64_t codebook) {
    return "audio_embedding_" + std::to_string(codebook) + ".npy";
}

// For example, codebook 3 gives "out_proj_3_weight.npy", and outProjBias(3) gives
// "out_proj_3_bias.npy".
std::string MagpieConstants::Files::LocalTransformer::outProjWeight(std::int64_t codebook) {
    return "out_proj_" + std::to_string(codebook) + "_weight.npy";
}

std::string MagpieConstants::Files::LocalTransformer::outProjBias(std::int64_t codebook) {
    return "out_proj_" + std::to_string(codebook) + "_bias.npy";
}

}  // namespace sonoscribe
