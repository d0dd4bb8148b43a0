#pragma once

#include <memory>

#include "Sonoscribe/TTS/G2P/G2PModel.hpp"

namespace sonoscribe {

// Fresh instances, so each test loads its own files; and a way to hand the shared one back unloaded.
struct G2PModelTestAccess {
    static std::unique_ptr<G2PModel> make() { return std::unique_ptr<G2PModel>(new G2PModel()); }
    static bool hasVocabulary(const G2PModel& model) { return model.graphemeToId_.has_value(); }
    static bool hasEncoder(const G2PModel& model) { return model.encoder_ != nullptr; }
    static bool hasDecoder(const G2PModel& model) { return model.decoder_ != nullptr; }
    static void unload(G2PModel& model) {
        model.graphemeToId_.reset();
        model.idToPhoneme_.reset();
        model.encoder_.reset();
        model.decoder_.reset();
        model.bosTokenId_ = 1;
        model.eosTokenId_ = 2;
        model.unkTokenId_ = 3;
    }
};

}  // namespace sonoscribe
