#pragma once

#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonoscribe {

// Tests read and set the recogniser's internal fields through this (a friend of the recogniser). Use it only
// while no operation of that recogniser runs.
struct StreamingNemotronMultilingualAsrManagerTestAccess {
    using Manager = StreamingNemotronMultilingualAsrManager;
#define FIELD(name) \
    static auto& name(Manager& manager) { return manager.name##_; }
    FIELD(preprocessor)
    FIELD(encoder)
    FIELD(decoder)
    FIELD(joint)
    FIELD(decoderJoint)
    FIELD(decoderJointArgmax)
    FIELD(decoderJointNoEncProj)
    FIELD(jointNoEncProjBatched)
    FIELD(jointNoEncProjBatchedK)
    FIELD(tokenizer)
    FIELD(config)
    FIELD(appendTerminalPunctuation)
    FIELD(audioBuffer)
    FIELD(audioBufferOffset)
    FIELD(accumulatedTokenIds)
    FIELD(firstDetectedLanguage)
    FIELD(cacheChannel)
    FIELD(cacheTime)
    FIELD(cacheLen)
    FIELD(encoderState)
    FIELD(melCache)
    FIELD(prefetchedMel)
    FIELD(encoderPredictionOptions)
    FIELD(decoderPredictionOptions)
    FIELD(jointPredictionOptions)
    FIELD(decoderJointPredictionOptions)
    FIELD(decoderJointArgmaxPredictionOptions)
    FIELD(decoderJointNoEncProjPredictionOptions)
    FIELD(jointNoEncProjBatchedPredictionOptions)
    FIELD(encoderStepBuf)
    FIELD(encoderProjStepBuf)
    FIELD(encProjReusable)
    FIELD(encProjBatchReusable)
    FIELD(tokenInputBuf)
    FIELD(tokenLenBuf)
    FIELD(audioInputBuf)
    FIELD(audioLenBuf)
    FIELD(prefetchedEncoded)
    FIELD(prefetchedEncoderProj)
    FIELD(prefetchedCacheChannel)
    FIELD(prefetchedCacheTime)
    FIELD(prefetchedCacheLen)
    FIELD(prepNanos)
    FIELD(encNanos)
    FIELD(decNanos)
    FIELD(chunkCount)
    FIELD(vadSkipCount)
    FIELD(specWindowsTotal)
    FIELD(specWindowsAllBlank)
    FIELD(specWindowsHitNonBlank)
    FIELD(vadConsecutiveLowChunks)
    FIELD(hState)
    FIELD(cState)
    FIELD(lastToken)
    FIELD(currentPromptId)
    FIELD(currentLanguageCode)
    FIELD(useForcedPrefix)
    FIELD(partialCallback)
    FIELD(processedChunks)
    FIELD(lastFinishTokenCount)
    FIELD(lastFinishDetectedLanguage)
    FIELD(lastFinishProcessedChunks)
    FIELD(mlConfiguration)
#undef FIELD

    static void warmupModels(Manager& manager) { manager.warmupModels(); }
};

}  // namespace sonoscribe
