#pragma once

#include <memory>
#include <unordered_map>

#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

namespace sonoscribe {

// The loaded stage models of a store, for replacing them with instrumented wrappers or removing one.
struct KokoroAneModelStoreTestAccess {
    static std::unordered_map<KokoroAneStage, std::shared_ptr<MLModel>>& models(KokoroAneModelStore& store) {
        return store.models_;
    }
};

}  // namespace sonoscribe
