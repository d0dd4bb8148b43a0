#pragma once

#include <memory>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

namespace sonoscribe {

// The multilingual Nemotron models of one variant folder, loaded once and adopted read-only by any number of
// StreamingNemotronMultilingualAsrManager objects (StreamingNemotronMultilingualAsrManager::preloadShared and
// loadFromShared). Copies share the same models and tokenizer; nothing in a set changes after it is made, and
// loaded models may predict from several threads at once, so every per-stream thing (caches, encoder state,
// decoder state, prediction options with their output arrays, step buffers) lives in the adopting recogniser.
//
// Every set that preloadShared returns has a decode path (one fused model, or both bare decoder and joint),
// at most one of the three fused models, and a bare decoder and joint whenever it has the batched joint.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<MLModel> preprocessor;
    std::shared_ptr<MLModel> encoder;
    std::shared_ptr<MLModel> decoder;                // may be null
    std::shared_ptr<MLModel> joint;                  // may be null
    std::shared_ptr<MLModel> decoderJoint;           // may be null
    std::shared_ptr<MLModel> decoderJointArgmax;     // may be null
    std::shared_ptr<MLModel> decoderJointNoEncProj;  // may be null
    std::shared_ptr<MLModel> jointNoEncProjBatched;  // may be null
    // The encoder declares state: each adopter makes its own MLState from it.
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    // What the models were loaded with (a batched joint may have had a compute-unit override).
    MLModelConfiguration mlConfiguration;
};

}  // namespace sonoscribe
