/*
 * Runs PocketTTS synthesis tests against the coded pack. The suite writes the pack once into a
 * shared staging folder; each test copies it under its own base folder and loads a model store
 * whose loader wraps every model in an InstrumentedModel indexed by file name. Tests reach those
 * wrappers to count calls or to rewrite the EOS output. They then compare produced frames with
 * frames FrameScript computes by the same arithmetic the coded graphs perform.
 */
#include "Support/PocketTtsSynthesis.hpp"

#include "Sonoscribe/ModelNames.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/PocketTtsBundles.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;

// Owned by the fixture class between SetUpTestSuite and TearDownTestSuite, and null outside them.
tallowin::test::TemporaryDirectory* PocketTtsSynthesisFixture::staging_ = nullptr;

std::vector<Synth::AudioFrame> FrameScript::next(const std::vector<ChunkRun>& chunks, std::optional<int> utterance) {
    std::vector<Synth::AudioFrame> frames;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        for (int step = 0; step < chunks[c].frames; ++step) {
            // Noise is drawn once per frame, in chunk and step order, from the script's generator,
            // so expected frames match only when the synthesizer draws in the same order from the
            // same seed.
            const std::vector<float> noise = Synth::flowNoise(temperature_, rng_);
            // The rest of each frame is the Mimi counter, which keeps counting across chunks and
            // across calls to next.
            std::vector<float> samples(1920, static_cast<float>(counter_++));
            const auto position = static_cast<float>(chunks[c].position + step);
            for (std::size_t k = 0; k < 32; ++k) {
                // The position and bos value are added first and the noise second, the same order
                // as the flow step and decoder graphs, since float sums grouped differently can
                // round differently.
                samples[k] = (position + (0.5f + static_cast<float>(k) / 32.0f)) + noise[k];
            }
            frames.push_back({std::move(samples), step, static_cast<int>(c), static_cast<int>(chunks.size()),
                              utterance});
        }
    }
    return frames;
}

void PocketTtsSynthesisFixture::SetUpTestSuite() {
    staging_ = new tallowin::test::TemporaryDirectory();
    const fs::path pack = PocketTtsBundles::writeEnglishPack(staging_->path() / "english");
    // A second voice whose offset of 495 is 17 short of the 512 cache slots.
    tallowin::test::writeFile(pack / ModelNames::PocketTTS::constantsBinDir / "near.safetensors",
                              PocketTtsBundles::preparedVoice(PocketTtsBundles::kLayers, 10, 495));
}

void PocketTtsSynthesisFixture::TearDownTestSuite() {
    delete staging_;
    staging_ = nullptr;
}

fs::path PocketTtsSynthesisFixture::languageRoot() const {
    return base.path() / "Models" / "pocket-tts" / "v2.1" / "english";
}

void PocketTtsSynthesisFixture::SetUp() {
    fs::create_directories(languageRoot());
    // Each test gets a fresh copy, so a test that deletes or rewrites constants does not affect
    // the others.
    fs::copy(staging_->path() / "english", languageRoot(), fs::copy_options::recursive);
    loadStore();
}

PocketTtsModelStore::ModelLoader PocketTtsSynthesisFixture::instrumentingLoader() {
    return [this](const fs::path& bundle, const MLModelConfiguration& configuration) {
        auto model = std::make_shared<InstrumentedModel>(MLModel::load(bundle, configuration));
        // Entries are keyed by bundle file name, and a later load of the same name replaces the
        // entry; the lambda captures this, so the fixture must outlive the store.
        models_[bundle.filename().string()] = model;
        return model;
    };
}

void PocketTtsSynthesisFixture::loadStore() {
    // Clearing first drops the wrappers of the previous store; loadIfNeeded then fills models_
    // with the new ones.
    models_.clear();
    store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::fp16,
                                                  instrumentingLoader());
    store->loadIfNeeded();
}

void PocketTtsSynthesisFixture::reloadWithVoiceStart(std::optional<int> length) {
    const fs::path file = languageRoot() / ModelNames::PocketTTS::constantsBinDir / "bos_before_voice.bin";
    fs::remove(file);
    if (length) {
        // Values of 1 differ from the pack's 0.25; with no length the file stays removed.
        const std::vector<float> values(static_cast<std::size_t>(*length), 1);
        tallowin::test::writeFile(file, PocketTtsBundles::floatBytes(values));
    }
    loadStore();
}

InstrumentedModel& PocketTtsSynthesisFixture::model(std::string_view file) {
    const auto found = models_.find(file);
    // Throws for a file the current store has not loaded.
    if (found == models_.end()) throw std::invalid_argument("no model " + std::string(file));
    return *found->second;
}

int PocketTtsSynthesisFixture::totalCalls() const {
    int calls = 0;
    for (const auto& [name, model] : models_) calls += model->calls;
    return calls;
}

void PocketTtsSynthesisFixture::scriptEos(std::function<float(int position)> logit) {
    model(ModelNames::PocketTTS::flowlmStepFile).rewriteOutput = [logit](MLFeatureDictionary& features) {
        // The position output is the step's position plus one.
        const double next = features.at(PocketTtsBundles::positionOutputName(0)).multiArrayValue()->value(0);
        // The replacement is logit(position) for the step's own position, e.g. a position output
        // of 6 calls logit(5).
        features.insert_or_assign(std::string(PocketTtsBundles::eosOutputName),
                                  MLFeatureValue(makeArray({1, 1, 1}, {logit(static_cast<int>(next) - 1)})));
    };
}

int PocketTtsSynthesisFixture::textTokens(const std::string& chunkText, bool isMidSentence) {
    const SentencePieceTokenizer tokenizer(PocketTtsBundles::tokenizerModel());
    const auto normalized = Synth::normalizeText(chunkText, isMidSentence, PocketTtsLanguage::english);
    // Empty normalized text counts as zero tokens without calling the tokenizer.
    return normalized.text.empty() ? 0 : static_cast<int>(tokenizer.encode(normalized.text).size());
}

std::vector<Synth::TextChunk> PocketTtsSynthesisFixture::chunked(const std::string& text, int maxTokens) {
    const SentencePieceTokenizer tokenizer(PocketTtsBundles::tokenizerModel());
    return Synth::chunkTextWithMetadata(text, tokenizer, maxTokens, PocketTtsLanguage::english);
}

std::vector<Synth::AudioFrame> PocketTtsSynthesisFixture::expectedFrames(std::uint64_t seed, float temperature,
                                                                         const std::vector<ChunkRun>& runs) {
    // A fresh script starts its noise generator from the seed and its counter from the start,
    // matching one synthesis run.
    return FrameScript(seed, temperature).next(runs);
}

void PocketTtsSynthesisFixture::expectFrames(const std::vector<Frame>& actual, const std::vector<Frame>& expected) {
    // The ASSERT stops the test on a size mismatch before the loop indexes past the shorter
    // vector; the samples are then compared exactly.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].frameIndex, expected[i].frameIndex) << "frame " << i;
        EXPECT_EQ(actual[i].chunkIndex, expected[i].chunkIndex) << "frame " << i;
        EXPECT_EQ(actual[i].chunkCount, expected[i].chunkCount) << "frame " << i;
        EXPECT_EQ(actual[i].utteranceIndex, expected[i].utteranceIndex) << "frame " << i;
        EXPECT_EQ(actual[i].samples, expected[i].samples) << "frame " << i;
    }
}

}  // namespace sonoscribe::test
