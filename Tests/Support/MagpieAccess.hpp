#pragma once

#include <memory>

#include "Sonoscribe/TTS/Magpie/MagpieModelStore.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTtsManager.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

namespace sonoscribe {

// Tests reach the private frame loop of a synthesizer, the models of a loaded store and the store of a manager
// through this (a friend of all three). Replace models only while no operation of that object runs.
struct MagpieTestAccess {
    using ChunkFrames = MagpieSynthesizer::ChunkFrames;

    static ChunkFrames synthesizeFrames(MagpieSynthesizer& synthesizer, const MagpieTokenizedText& tokenized,
                                        MagpieSpeaker speaker, const MagpieSynthesisOptions& options) {
        return synthesizer.synthesizeFrames(tokenized, speaker, options);
    }
    static void fillAudioEmbed(MLMultiArray& audioEmbed, std::span<const std::int32_t> codes,
                               const std::vector<std::vector<float>>& tables, std::int64_t dModel) {
        MagpieSynthesizer::fillAudioEmbed(audioEmbed, codes, tables, dModel);
    }

    static std::shared_ptr<MLModel>& textEncoder(MagpieModelStore& store) { return store.loaded_->textEncoder; }
    static std::shared_ptr<MLModel>& decoderStep(MagpieModelStore& store) { return store.loaded_->decoderStep; }
    static std::shared_ptr<MLModel>& nanocodec(MagpieModelStore& store) { return store.loaded_->nanocodecDecoder; }
    static std::shared_ptr<const MagpieConstantsBundle>& constants(MagpieModelStore& store) {
        return store.loaded_->constants;
    }

    static std::shared_ptr<MagpieModelStore> store(MagpieTtsManager& manager) { return manager.store_; }
};

}  // namespace sonoscribe
