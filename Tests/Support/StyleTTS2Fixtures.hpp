#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Sonoscribe/Repo.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

// Eight coded StyleTTS2 stage bundles with the real stages' input names, element types and shapes (N, T and F
// flexible; bert and the sampler fixed at their token length P), computing simple functions so every value of
// the chain is exact. Multi-output stages declare their outputs out of ascending order.
//   text_encoder      t_en [1, 2, N]: row 0 the ids + text_mask, row 1 that times input_lengths
//   bert              bert_dur [1, P, 1] = ids + 1000 × attention_mask; d_en [1, 1, P] = ids × attention_mask
//   ref_encoder       ref_s [1, 256]: i + mel[0, 0, 0, 0]
//   sampler           s_pred [1, 256] = features + samplerOffset
//   duration_pred.    d [1, N, 2]: (d_en + s[0], 2 d_en); logits [1, N, 3] giving token i (id mod 3) + 1 frames
//   f0n_har_source    F0_pred [1, T] = en row 0; N_pred [1, T] = en row 1; har_source [1, 1, T] = their sum
//   decoder_pre       x_pre [1, 512, 2T]: asr row 0 then f0_pred, on every channel
//   decoder_upsample  waveform [1, 128 + H + 512 · 2T]: ref, har_source and x_pre, flattened
inline constexpr float kStyleTTS2SamplerOffset = 1000;

// Writes the eight default bundles (P = 57) into `folder`, and returns it.
std::filesystem::path writeStyleTTS2DefaultBundles(const std::filesystem::path& folder);
// Writes bert and sampler bundles of bucket `bucket` (P = bucket, sampler offset 1000 + bucket) into `folder`.
void writeStyleTTS2BucketBundles(const std::filesystem::path& folder, std::int64_t bucket);
inline float styleTTS2BucketOffset(std::int64_t bucket) { return kStyleTTS2SamplerOffset + static_cast<float>(bucket); }

// The samples the coded chain returns for the ids: `melFirst` is the reference mel's first value.
std::vector<float> expectedStyleTTS2Samples(std::span<const std::int32_t> ids, float melFirst, float alpha,
                                            float beta, float samplerOffset = kStyleTTS2SamplerOffset);

// The repositories of the hub, served by a fake hub:
//   styletts2   "iteration_3/compiled/" the eight default bundles; the six bucket bundles at the top level
//   kokoro      the English copy G2P pair with "g2p_vocab.json" (englishPhonemes) and "us_lexicon_cache.json"
struct StyleTTS2HubFixture {
    std::map<std::string, std::string> englishPhonemes;  // grapheme → phoneme of the copy G2P
    std::string lexiconJson = R"({"lower": {}, "caseSensitive": {}})";

    // Bundles are written under `scratch` first.
    void serve(tallowin::test::FakeModelHub& hub, const std::filesystem::path& scratch) const;
};

// A test with the StyleTTS2 and Kokoro repositories on a fake hub that the library's downloads go to, HOME (the
// home of the synthesis cache) in a temporary folder, and the shared G2P model unloaded before and after.
class StyleTTS2HubTest : public ::testing::Test {
protected:
    explicit StyleTTS2HubTest(const StyleTTS2HubFixture& fixture = {});
    ~StyleTTS2HubTest() override;

    // The repository paths of the files fetched from `repository` since the hub's requests were last cleared.
    std::vector<std::string> fetched(const std::string& repository) const { return hub_.fetchedFiles(repository); }
    // <HOME>/.cache/sonoscribe/Models
    std::filesystem::path defaultRoot() const;

    const std::string styleRepository_ = Repo(Repo::styletts2).remotePath();
    const std::string kokoroRepository_ = Repo(Repo::kokoro).remotePath();
    tallowin::test::FakeModelHub hub_;
    tallowin::test::TemporaryDirectory scratch_;
    tallowin::test::TemporaryDirectory home_;
    tallowin::test::ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    tallowin::test::HubEnvironment hubEnvironment_{hub_};
};

}  // namespace sonoscribe::test
