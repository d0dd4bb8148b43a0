/*
 * Forwards each call straight to a member of Qwen3AsrManager, so that tests can drive recognition
 * one step at a time: encode mel frames into audio rows, build the prompt tokens, embed and merge
 * them, generate, then decode the tokens to text. Every helper except models and generate calls a
 * static member and needs no manager object. models hands back a reference to the manager's own
 * shared pointer, so a test can swap the model set that later calls read.
 */
#pragma once

#include "Sonoscribe/ASR/Qwen3/Qwen3AsrManager.hpp"

namespace sonoscribe {

// Tests reach the recogniser's internal steps and its model set through this (a friend of the recogniser).
// Use it only while no operation of that recogniser runs.
struct Qwen3AsrManagerTestAccess {
    using Manager = Qwen3AsrManager;

    // Returns the member by reference, so assigning through it replaces the models the manager
    // uses from then on.
    static std::shared_ptr<const Qwen3AsrModels>& models(Manager& manager) { return manager.models_; }
    static std::vector<std::vector<float>> encodeAudio(const Manager::MelSpectrogram& mel,
                                                       const Qwen3AsrModels& models) {
        return Manager::encodeAudio(mel, models);
    }
    static std::vector<std::int32_t> buildPromptTokens(std::size_t audioRows,
                                                       const std::optional<Manager::Language>& language) {
        return Manager::buildPromptTokens(audioRows, language);
    }
    static std::vector<std::vector<float>> embedAndMerge(std::span<const std::int32_t> prompt,
                                                         const std::vector<std::vector<float>>& audio,
                                                         const Qwen3AsrModels& models) {
        return Manager::embedAndMerge(prompt, audio, models);
    }
    // generate is the one step that calls a member of the manager object itself, so it takes the
    // manager; the model set is still passed in explicitly.
    static std::vector<std::int32_t> generate(const Manager& manager, const std::vector<std::vector<float>>& rows,
                                              std::int64_t promptLength, std::int64_t maxNewTokens,
                                              const Qwen3AsrModels& models) {
        return manager.generate(rows, promptLength, maxNewTokens, models);
    }
    static std::string decodeTokens(std::span<const std::int32_t> tokens, const Qwen3Vocabulary& vocabulary) {
        return Manager::decodeTokens(tokens, vocabulary);
    }
};

}  // namespace sonoscribe
