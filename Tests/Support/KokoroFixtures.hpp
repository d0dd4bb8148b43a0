#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Sonoscribe/Repo.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

// Seven coded Kokoro stage bundles ("Kokoro<Stage>.mlmodelc") with the real stages' input names, element types and
// shapes, N (ids), T (durations) and F (frames) flexible, computing simple functions so every count is exact:
//   Albert      "bert_dur" fp32 [1, N] = input_ids × attention_mask
//   PostAlbert  "duration" fp32 [1, N] = bert_dur / speed; "d" fp16 = bert_dur; "t_en" fp16 = input_ids
//   Alignment   "en" fp16 [1, F] = 0, 1, ..., F − 1 with F the sum of pred_dur (range_1d); "asr" fp16 = en + 1
//   Prosody     "F0" and "N" fp16 = en
//   Noise       "x_source_0" fp32 = F0_curve; "x_source_1" fp32 = 2 × F0_curve
//   Vocoder     "x_pre" fp16 = asr
//   Tail        "audio" fp32 [1, 600 F]: each x_pre value 600 times (tile)
// So an utterance of ids i gives Σ max(1, round(i / speed)) frames of 600 samples, frame f's samples all f + 1.
std::filesystem::path writeKokoroStageBundles(const std::filesystem::path& folder);

inline constexpr std::size_t kKokoroSamplesPerFrame = 600;

// A "<voice>.bin" whose value at (row, column) is row × 256 + column + offset.
std::string kokoroVoicePackFile(float offset = 0);
// A "vocab.json" of the ids.
std::string kokoroVocabJson(const std::map<std::string, int>& ids);

// The Kokoro repositories of the hub ("Tindermoorlabs/kokoro-82m-coreml"), served by a fake hub:
//   ANE/      the seven stages, "vocab.json" (englishIds), "af_heart.bin" (offset 0), "am_adam.bin" (offset 1000)
//   ANE-zh/   the seven stages, "vocab.json" (mandarinIds), "voices/zf_001.bin" (offset 2000), "voices/zf_002.bin"
//             (offset 3000), "g2pw/g2pw.mlmodelc" and the tables of `mandarin` in "assets/" and "g2pw/"
//   root      the English copy G2P pair with its "g2p_vocab.json" (englishPhonemes)
// The Mandarin tables read 你 nǐ, 好 hǎo, 他 tā, 很 hěn and 行 xíng or háng; g2pW picks háng for 行.
struct KokoroHubFixture {
    std::map<std::string, int> englishIds;
    std::map<std::string, int> mandarinIds;
    std::map<std::string, std::string> englishPhonemes;  // grapheme → phoneme of the copy G2P

    // Bundles are written under `scratch` first.
    void serve(tallowin::test::FakeModelHub& hub, const std::filesystem::path& scratch) const;
};

// Files of the Mandarin assets, by hub path below "ANE-zh/".
std::map<std::string, std::string> kokoroMandarinAssetFiles();

// A test with the Kokoro repositories on a fake hub that the library's downloads go to, and HOME (the home of the
// synthesis cache) in a temporary folder.
class KokoroHubTest : public ::testing::Test {
protected:
    explicit KokoroHubTest(const KokoroHubFixture& fixture = {}) { fixture.serve(hub_, scratch_.path()); }

    // What `operation` throws, as its description, or "no error".
    static std::string failureText(const std::function<void()>& operation);
    // The repository paths of the files fetched since the hub's requests were last cleared.
    std::vector<std::string> fetched() const;

    const std::string repository_ = Repo(Repo::kokoroAne).remotePath();
    tallowin::test::FakeModelHub hub_;
    tallowin::test::TemporaryDirectory scratch_;
    tallowin::test::TemporaryDirectory home_;
    tallowin::test::ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    tallowin::test::HubEnvironment hubEnvironment_{hub_};
};

}  // namespace sonoscribe::test
