#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAdoption.hpp"

#include <tuple>

#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelSetLoader.hpp"

namespace sonoscribe {

using Shape = std::vector<std::int64_t>;
using Loader = NemotronMultilingualModelSetLoader;

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::Adoption::tryMakeArray(
    const Shape& shape, MLMultiArrayDataType dataType) {
    try {
        return MLMultiArray::make(shape, dataType);
    } catch (const std::exception&) {
        return nullptr;
    }
}

StreamingNemotronMultilingualAsrManager::Adoption StreamingNemotronMultilingualAsrManager::Adoption::make(
    const SharedNemotronMultilingualModels& models, bool withAudioBuffers) {
    const NemotronMultilingualStreamingConfig& config = models.config;
    Adoption adoption;
    adoption.models = models;
    if (models.jointNoEncProjBatched) {
        adoption.batchedK = Loader::batchedWindow(*models.jointNoEncProjBatched).value_or(adoption.batchedK);
    }
    // The encoder is shared; its state never is.
    if (models.encoderIsStateful || Loader::declaresState(models.encoder)) {
        adoption.encoderState = models.encoder->makeState();
    }
    std::tie(adoption.cacheChannel, adoption.cacheTime, adoption.cacheLen) =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    adoption.cacheLen->storage<std::int32_t>()[0] = 1;
    const Shape recurrent{config.decoderLayers, 1, config.decoderHidden};
    adoption.hState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);
    adoption.cState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);

    adoption.encoderOptions = makePredictionOptions(models.encoder);
    adoption.decoderOptions = makePredictionOptions(models.decoder);
    adoption.jointOptions = makePredictionOptions(models.joint);
    adoption.decoderJointOptions = makePredictionOptions(models.decoderJoint);
    adoption.decoderJointArgmaxOptions = makePredictionOptions(models.decoderJointArgmax);
    adoption.decoderJointNoEncProjOptions = makePredictionOptions(models.decoderJointNoEncProj);
    adoption.jointNoEncProjBatchedOptions = makePredictionOptions(models.jointNoEncProjBatched);

    adoption.encoderStepBuf = tryMakeArray({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
    adoption.encoderProjStepBuf = tryMakeArray({1, 1, projectionWidth}, MLMultiArrayDataType::float32);
    adoption.tokenInputBuf = tryMakeArray({1, 1}, MLMultiArrayDataType::int32);
    adoption.tokenLenBuf = tryMakeArray({1}, MLMultiArrayDataType::int32);
    if (adoption.tokenLenBuf) adoption.tokenLenBuf->storage<std::int32_t>()[0] = 1;
    if (withAudioBuffers) {
        // The configuration bounds chunkMelFrames, so the chunk length fits in 32 bits.
        const std::int64_t samples = config.chunkSamples();
        adoption.audioInputBuf = tryMakeArray({1, samples}, MLMultiArrayDataType::float32);
        adoption.audioLenBuf = tryMakeArray({1}, MLMultiArrayDataType::int32);
        if (adoption.audioLenBuf) adoption.audioLenBuf->storage<std::int32_t>()[0] = static_cast<std::int32_t>(samples);
    }
    return adoption;
}

}  // namespace sonoscribe
