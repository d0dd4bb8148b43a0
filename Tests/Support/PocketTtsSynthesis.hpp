#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

// One chunk's expected run: the first flow-LM position (voice plus text tokens) and the frames it yields.
struct ChunkRun {
    int position;
    int frames;
};

// The frames the coded pack (PocketTtsBundles) yields, computed apart from the library: at position p, latent k
// is (p + 0.5 + k / 32) + noise k (the seeded noise of the frame); the Mimi decoder puts the latent in samples
// 0 to 31 and its frame counter in the rest. Noise and counter run on across chunks and utterances.
class FrameScript {
public:
    FrameScript(std::uint64_t seed, float temperature, int counter = 0)
        : rng_(seed), temperature_(temperature), counter_(counter) {}

    std::vector<PocketTtsSynthesizer::AudioFrame> next(const std::vector<ChunkRun>& chunks,
                                                       std::optional<int> utterance = std::nullopt);

private:
    SeededRNG rng_;
    float temperature_;
    int counter_;
};

// A model store over the coded English pack (with the extra prepared voice "near", offset 495), every model
// wrapped in an InstrumentedModel, loaded afresh for each test and found on disk; the hub is a local fake
// that has nothing.
class PocketTtsSynthesisFixture : public ::testing::Test {
public:
    using Frame = PocketTtsSynthesizer::AudioFrame;

protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    std::filesystem::path languageRoot() const;
    // Loads bundles wrapped in InstrumentedModel, which model() then finds by file name.
    PocketTtsModelStore::ModelLoader instrumentingLoader();
    // A new store after rewriting "bos_before_voice.bin" with `length` values (none: removed).
    void reloadWithVoiceStart(std::optional<int> length);
    InstrumentedModel& model(std::string_view file);
    int totalCalls() const;
    // The flow-LM step's end-of-speech logit as a function of the step's first-layer position.
    void scriptEos(std::function<float(int position)> logit);

    static int textTokens(const std::string& chunkText, bool isMidSentence = false);
    static std::vector<PocketTtsSynthesizer::TextChunk> chunked(const std::string& text, int maxTokens);
    static std::vector<Frame> expectedFrames(std::uint64_t seed, float temperature, const std::vector<ChunkRun>& runs);
    static void expectFrames(const std::vector<Frame>& actual, const std::vector<Frame>& expected);

    template <typename Stream>
    static std::vector<Frame> drain(Stream&& stream) {
        std::vector<Frame> frames;
        while (auto frame = stream.next()) frames.push_back(std::move(*frame));
        return frames;
    }

    tallowin::test::FakeModelHub hub;
    tallowin::test::TemporaryDirectory base;
    std::shared_ptr<PocketTtsModelStore> store;

    static tallowin::test::TemporaryDirectory* staging_;

private:
    void loadStore();

    std::map<std::string, std::shared_ptr<InstrumentedModel>, std::less<>> models_;
    tallowin::test::HubEnvironment environment_{hub};
};

}  // namespace sonoscribe::test
