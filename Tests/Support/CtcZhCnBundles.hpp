#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.hpp"
#include "Support/FakeModelHub.hpp"

namespace sonoscribe::test {

// A tiny Mandarin CTC set whose audio is a script, laid out like the CTC coded pair (ctcCodedSamples writes it):
// sample f * 1600 of the 240,000-sample window carries the token code of frame f (0: none), 150 frames in all.
// - "Preprocessor.mlmodelc" keeps every 1,600th sample of "audio_signal" [1, 240000] as "mel" [1, 1, 150], and
//   gives "audio_length" back as "mel_length".
// - "Encoder-v2-int8.mlmodelc" and "Encoder-v1-fp32.mlmodelc" pass "audio_signal" on as "encoder_output"; the
//   creator-defined metadata "build" of each says which it is ("int8", "fp32").
// - "Decoder.mlmodelc" turns each frame's code (rounded) into "ctc_logits" [1, 150, 7001] that are 1 at the
//   code, or at blank 7000 where the code is 0, and 0 elsewhere.
inline constexpr std::int64_t ctcZhCnCodedFrames = 150;
inline constexpr std::int64_t ctcZhCnCodedVocabularySize = 7001;

// Writes the four bundles into `folder` (created) and returns it.
std::filesystem::path writeCtcZhCnBundles(const std::filesystem::path& folder);
// Overwrites the program of a written bundle so that it no longer loads.
void makeBundleUnloadable(const std::filesystem::path& bundle);
// The set opened straight from `folder` (written first) with the given vocabulary and encoder build.
CtcZhCnManager::Models makeCtcZhCnModels(const std::filesystem::path& folder, Vocabulary vocabulary,
                                         bool useInt8Encoder = true);

// Serves the set (written into `staging`) as Repo::parakeetCtcZhCn with "vocab.json"; the bundle named by
// `unloadableBundle`, when given, is served in a form that does not load.
void serveCtcZhCnRepository(tallowin::test::FakeModelHub& hub, const std::filesystem::path& staging,
                            const std::string& vocabularyJson, const std::string& unloadableBundle = "");

}  // namespace sonoscribe::test
