/*
 * Gives tests references to the private state of the streaming multilingual recogniser, grouped by
 * the members it lives in: models, configuration, stream, caches, prefetch, prediction options,
 * step buffers, stats, decoder state, language and last-finish records. Each accessor returns a
 * reference to the live member, so a test can overwrite a field before a call, for instance plant
 * a model, cache or buffer, and then inspect what the call left behind. warmupModels forwards to
 * the recogniser's own private warm-up. The struct holds no state of its own.
 */
#pragma once

#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonoscribe {

// Tests read and set the recogniser's internal fields through this (a friend of the recogniser). Use it only
// while no operation of that recogniser runs.
struct StreamingNemotronMultilingualAsrManagerTestAccess {
    using Manager = StreamingNemotronMultilingualAsrManager;
// FIELD(name, path) expands to a static name(Manager&) returning auto& to manager.path, so the
// member's own type is kept without being spelled out and writes through it change the recogniser.
// The reference is valid only as long as that manager lives. If a member moves inside the
// recogniser, only the path argument of its entry changes.
#define FIELD(name, path) \
    static auto& name(Manager& manager) { return manager.path; }
    // Most accessor names repeat the member's last name; where two groups share a name, the group
    // is folded into the accessor name, as lastFinishTokenCount for lastFinish_.tokenCount, so
    // every accessor name stays unique.
    FIELD(preprocessor, models_.preprocessor)
    FIELD(encoder, models_.encoder)
    FIELD(decoder, models_.decoder)
    FIELD(joint, models_.joint)
    FIELD(decoderJoint, models_.decoderJoint)
    FIELD(decoderJointArgmax, models_.decoderJointArgmax)
    FIELD(decoderJointNoEncProj, models_.decoderJointNoEncProj)
    FIELD(jointNoEncProjBatched, models_.jointNoEncProjBatched)
    FIELD(jointNoEncProjBatchedK, models_.jointNoEncProjBatchedK)
    FIELD(tokenizer, models_.tokenizer)
    FIELD(config, config_)
    FIELD(appendTerminalPunctuation, appendTerminalPunctuation_)
    FIELD(audioBuffer, stream_.audioBuffer)
    FIELD(audioBufferOffset, stream_.audioBufferOffset)
    FIELD(accumulatedTokenIds, stream_.accumulatedTokenIds)
    FIELD(firstDetectedLanguage, stream_.firstDetectedLanguage)
    FIELD(cacheChannel, caches_.cacheChannel)
    FIELD(cacheTime, caches_.cacheTime)
    FIELD(cacheLen, caches_.cacheLen)
    FIELD(encoderState, caches_.encoderState)
    FIELD(melCache, caches_.melCache)
    FIELD(prefetchedMel, prefetch_.prefetchedMel)
    FIELD(encoderPredictionOptions, options_.encoderPredictionOptions)
    FIELD(decoderPredictionOptions, options_.decoderPredictionOptions)
    FIELD(jointPredictionOptions, options_.jointPredictionOptions)
    FIELD(decoderJointPredictionOptions, options_.decoderJointPredictionOptions)
    FIELD(decoderJointArgmaxPredictionOptions, options_.decoderJointArgmaxPredictionOptions)
    FIELD(decoderJointNoEncProjPredictionOptions, options_.decoderJointNoEncProjPredictionOptions)
    FIELD(jointNoEncProjBatchedPredictionOptions, options_.jointNoEncProjBatchedPredictionOptions)
    FIELD(encoderStepBuf, stepBuffers_.encoderStepBuf)
    FIELD(encoderProjStepBuf, stepBuffers_.encoderProjStepBuf)
    FIELD(encProjReusable, stepBuffers_.encProjReusable)
    FIELD(encProjBatchReusable, stepBuffers_.encProjBatchReusable)
    FIELD(tokenInputBuf, stepBuffers_.tokenInputBuf)
    FIELD(tokenLenBuf, stepBuffers_.tokenLenBuf)
    FIELD(audioInputBuf, stepBuffers_.audioInputBuf)
    FIELD(audioLenBuf, stepBuffers_.audioLenBuf)
    FIELD(prefetchedEncoded, prefetch_.prefetchedEncoded)
    FIELD(prefetchedEncoderProj, prefetch_.prefetchedEncoderProj)
    FIELD(prefetchedCacheChannel, prefetch_.prefetchedCacheChannel)
    FIELD(prefetchedCacheTime, prefetch_.prefetchedCacheTime)
    FIELD(prefetchedCacheLen, prefetch_.prefetchedCacheLen)
    FIELD(prepNanos, stats_.prepNanos)
    FIELD(encNanos, stats_.encNanos)
    FIELD(decNanos, stats_.decNanos)
    FIELD(chunkCount, stats_.chunkCount)
    FIELD(vadSkipCount, stats_.vadSkipCount)
    FIELD(specWindowsTotal, stats_.specWindowsTotal)
    FIELD(specWindowsAllBlank, stats_.specWindowsAllBlank)
    FIELD(specWindowsHitNonBlank, stats_.specWindowsHitNonBlank)
    FIELD(vadConsecutiveLowChunks, stream_.vadConsecutiveLowChunks)
    FIELD(hState, decoderState_.hState)
    FIELD(cState, decoderState_.cState)
    FIELD(lastToken, decoderState_.lastToken)
    FIELD(currentPromptId, language_.currentPromptId)
    FIELD(currentLanguageCode, language_.currentLanguageCode)
    FIELD(useForcedPrefix, language_.useForcedPrefix)
    FIELD(partialCallback, partialCallback_)
    FIELD(processedChunks, stream_.processedChunks)
    FIELD(lastFinishTokenCount, lastFinish_.tokenCount)
    FIELD(lastFinishDetectedLanguage, lastFinish_.detectedLanguage)
    FIELD(lastFinishProcessedChunks, lastFinish_.processedChunks)
    FIELD(mlConfiguration, mlConfiguration_)
#undef FIELD

    static void warmupModels(Manager& manager) { manager.warmupModels(); }
};

}  // namespace sonoscribe
