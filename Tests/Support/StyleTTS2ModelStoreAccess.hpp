#pragma once

#include <array>
#include <map>
#include <memory>

#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

namespace sonoscribe {

// The loaded models of a store, for replacing them with instrumented wrappers or removing one.
struct StyleTTS2ModelStoreTestAccess {
    using Stage = StyleTTS2ModelStore::Stage;

    static std::shared_ptr<MLModel>& model(StyleTTS2ModelStore& store, Stage stage) {
        return store.models_[static_cast<std::size_t>(stage)];
    }
    static std::map<std::int64_t, std::shared_ptr<MLModel>>& bertBuckets(StyleTTS2ModelStore& store) {
        return store.bucketBertModels_;
    }
    static std::map<std::int64_t, std::shared_ptr<MLModel>>& samplerBuckets(StyleTTS2ModelStore& store) {
        return store.bucketSamplerModels_;
    }
};

}  // namespace sonoscribe
