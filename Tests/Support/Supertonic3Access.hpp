#pragma once

#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Manager.hpp"

namespace sonoscribe {

// Tests reach the models of a store and the store of a manager through this (a friend of both), to wrap models
// in instruments. Use it only while no operation of that object runs.
struct Supertonic3TestAccess {
    static std::shared_ptr<Supertonic3ModelStore> store(Supertonic3Manager& manager) { return manager.store_; }
    static std::shared_ptr<MLModel>& textEncoder(Supertonic3ModelStore& store) { return store.textEncoderModel_; }
    static std::shared_ptr<MLModel>& durationPredictor(Supertonic3ModelStore& store) {
        return store.durationPredictorModel_;
    }
    static std::shared_ptr<MLModel>& vocoder(Supertonic3ModelStore& store) { return store.vocoderModel_; }
    static std::shared_ptr<MLModel>& vectorEstimator(Supertonic3ModelStore& store) {
        return store.vectorEstimatorModel_;
    }
    static std::map<std::int64_t, std::shared_ptr<MLModel>>& bucketModels(Supertonic3ModelStore& store) {
        return store.bucketModels_;
    }
    static Supertonic3Config& config(Supertonic3ModelStore& store) { return store.config_; }
};

}  // namespace sonoscribe
