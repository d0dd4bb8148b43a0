/*
 * Builds the whole set of per-recogniser state that adopting a model set brings: the models, fresh
 * encoder caches or encoder state, zeroed decoder recurrent state holding the blank token,
 * prediction options with preallocated outputs, and reusable step input buffers. Everything goes
 * into a local Adoption that is returned, and no recogniser is touched, so the caller commits it
 * only after make has fully succeeded. Caches and decoder state throw when they cannot be made,
 * while step buffers go through tryMakeArray and may come back null.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAdoption.hpp"

#include <tuple>

#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelSetLoader.hpp"

namespace sonoscribe {

using Shape = std::vector<std::int64_t>;
using Loader = NemotronMultilingualModelSetLoader;

// Any std::exception from array creation becomes null, so a buffer the decoders can do without
// never aborts an adoption.
std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::Adoption::tryMakeArray(
    const Shape& shape, MLMultiArrayDataType dataType) {
    try {
        return MLMultiArray::make(shape, dataType);
    } catch (const std::exception&) {
        return nullptr;
    }
}

StreamingNemotronMultilingualAsrManager::Adoption StreamingNemotronMultilingualAsrManager::Adoption::make(
    const SharedNemotronMultilingualModels& models, AudioBuffers audioBuffers) {
    const NemotronMultilingualStreamingConfig& config = models.config;
    Adoption adoption;
    adoption.models = models;
    if (models.jointNoEncProjBatched) {
        // The window is read from the batched joint's own description; when it yields nothing, the
        // default of 8 stays.
        adoption.batchedK = Loader::batchedWindow(*models.jointNoEncProjBatched).value_or(adoption.batchedK);
    }
    // The encoder is shared; its state never is.
    if (models.encoderIsStateful || Loader::declaresState(models.encoder)) {
        // Either the set's flag or the model's own declaration is enough; a stateless encoder
        // leaves encoderState null.
        adoption.caches.encoderState = models.encoder->makeState();
    }
    std::tie(adoption.caches.cacheChannel, adoption.caches.cacheTime, adoption.caches.cacheLen) =
        EncoderCacheManager::createInitialCaches(
            {.channelShape = config.cacheChannelShape, .timeShape = config.cacheTimeShape, .lenShape = {1}});
    // cacheLen starts at 1, the same value resetStatesLocked writes, so a freshly adopted stream
    // and a reset one begin alike.
    adoption.caches.cacheLen->storage<std::int32_t>()[0] = 1;
    // For example, 2 decoder layers with hidden size 640 give h and c of shape [2, 1, 640], all
    // zeros.
    const Shape recurrent{config.decoderLayers, 1, config.decoderHidden};
    adoption.decoderState.hState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);
    adoption.decoderState.cState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);
    // The configuration reader bounds the blank id to 32 bits.
    adoption.decoderState.lastToken = static_cast<std::int32_t>(config.blankIdx);

    // A model that is not loaded gets nullopt, as does one with no fully shaped, non-loopback
    // output to preallocate.
    adoption.options.encoderPredictionOptions = makePredictionOptions(models.encoder);
    adoption.options.decoderPredictionOptions = makePredictionOptions(models.decoder);
    adoption.options.jointPredictionOptions = makePredictionOptions(models.joint);
    adoption.options.decoderJointPredictionOptions = makePredictionOptions(models.decoderJoint);
    adoption.options.decoderJointArgmaxPredictionOptions = makePredictionOptions(models.decoderJointArgmax);
    adoption.options.decoderJointNoEncProjPredictionOptions = makePredictionOptions(models.decoderJointNoEncProj);
    adoption.options.jointNoEncProjBatchedPredictionOptions = makePredictionOptions(models.jointNoEncProjBatched);

    adoption.stepBuffers.encoderStepBuf = tryMakeArray({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
    adoption.stepBuffers.encoderProjStepBuf = tryMakeArray({1, 1, projectionWidth}, MLMultiArrayDataType::float32);
    adoption.stepBuffers.tokenInputBuf = tryMakeArray({1, 1}, MLMultiArrayDataType::int32);
    adoption.stepBuffers.tokenLenBuf = tryMakeArray({1}, MLMultiArrayDataType::int32);
    // The token length stays 1 because each decoder step is fed a single token.
    if (adoption.stepBuffers.tokenLenBuf) adoption.stepBuffers.tokenLenBuf->storage<std::int32_t>()[0] = 1;
    // Only a recogniser loading its own folder asks for audio buffers; shared-set adopters pass
    // none, and commitAdoption then keeps their existing audio buffers.
    if (audioBuffers == AudioBuffers::preallocated) {
        // The configuration bounds chunkMelFrames, so the chunk length fits in 32 bits.
        const std::int64_t samples = config.chunkSamples();
        adoption.stepBuffers.audioInputBuf = tryMakeArray({1, samples}, MLMultiArrayDataType::float32);
        adoption.stepBuffers.audioLenBuf = tryMakeArray({1}, MLMultiArrayDataType::int32);
        if (adoption.stepBuffers.audioLenBuf) {
            // The length equals the buffer's own sample count, since the buffer is sized for
            // exactly one chunk.
            adoption.stepBuffers.audioLenBuf->storage<std::int32_t>()[0] = static_cast<std::int32_t>(samples);
        }
    }
    return adoption;
}

}  // namespace sonoscribe
