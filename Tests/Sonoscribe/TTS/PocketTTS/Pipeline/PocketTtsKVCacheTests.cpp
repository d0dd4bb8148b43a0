/*
 * Exercises the key-value cache handling of the PocketTTS synthesizer against a generated English
 * pack whose models write predictable values, so each cache slot and position can be checked by
 * number. The suite fixture builds the pack once and loads its cond_prefill, flowlm_step and
 * cond_step models. Helpers turn a generated voice snapshot into a cache state, run one flow step
 * from a BOS embedding, and read slot values and positions back. Tests cover output-name
 * discovery, snapshot placement and validation, windowed prefill, single conditioning steps, flow
 * steps, cloning, refusals for missing outputs or capacity, and prefilling real text chunks from a
 * primed voice cache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;
using State = Synth::KVCacheState;
using test::InstrumentedModel;
using test::PocketTtsBundles;

constexpr int kLayers = PocketTtsBundles::kLayers;
constexpr std::int64_t kSlotValues = PocketTtsBundles::kSlotValues;
// Passed to the pack as its eosPosition; the flow-step test expects the EOS logit to equal the
// step position minus this minus 3.5, and to pass the threshold only from position 40 on.
constexpr double kEosPosition = 40;

// Reads the first float of the layer's position array; at() throws rather than reading past the
// state's layer count.
float position(const State& state, int layer) {
    return state.positions.at(static_cast<std::size_t>(layer))->storage<float>()[0];
}

// Key (half 0) or value (half 1) slot `slot` of a layer: its first and last element, which must agree.
float slotValue(const State& state, int layer, int half, std::int64_t slot) {
    const auto& cache = *state.caches.at(static_cast<std::size_t>(layer));
    const std::int64_t first[] = {half, 0, slot, 0, 0};
    // The last two cache dimensions hold 16 by 64 values per slot, so this index is the slot's
    // final element; a mismatch with the first element flags a slot that was only partly written.
    const std::int64_t last[] = {half, 0, slot, 15, 63};
    // The mismatch is recorded as a test failure, but the first element is still returned so
    // callers can keep checking.
    EXPECT_EQ(cache.value(first), cache.value(last)) << "layer " << layer << " slot " << slot;
    return static_cast<float>(cache.value(first));
}

// Delegates to test::pocketTtsError with the processingFailed kind, so the tests compare the
// thrown message text directly.
std::string processingFailure(const std::function<void()>& call) {
    return test::pocketTtsError(call, PocketTTSError::Kind::processingFailed);
}

// One coded English pack for the whole suite: its models are large enough that loading once pays.
class PocketTtsKVCacheTest : public ::testing::Test {
protected:
    // The pack's voice holds 3 filled slots placed at offset 5, which the chunk test relies on
    // when it expects positions to start at 5 and slot 2 to hold a voice key.
    static void SetUpTestSuite() {
        folder_ = new tallowin::test::TemporaryDirectory();
        test::PocketTtsPackOptions options;
        options.voiceSeqLen = 3;
        options.voiceOffset = 5;
        options.eosPosition = kEosPosition;
        pack_ = new fs::path(PocketTtsBundles::writeEnglishPack(folder_->path() / "english", options));
        // The cond_step model is written into the pack before it is loaded below.
        PocketTtsBundles::writeCondStep(*pack_ / ModelNames::PocketTTS::condStepFile);
        prefill_ = new std::shared_ptr<MLModel>(MLModel::load(*pack_ / ModelNames::PocketTTS::condPrefillFile));
        flow_ = new std::shared_ptr<MLModel>(MLModel::load(*pack_ / ModelNames::PocketTTS::flowlmStepFile));
        step_ = new std::shared_ptr<MLModel>(MLModel::load(*pack_ / ModelNames::PocketTTS::condStepFile));
    }
    // Deletes in the reverse order of creation, so the models are released before the directory
    // holding their files.
    static void TearDownTestSuite() {
        delete step_;
        delete flow_;
        delete prefill_;
        delete pack_;
        delete folder_;
    }

    static PocketTtsLayerKeys condKeys() {
        return PocketTtsLayerKeys::discover(**prefill_, PocketTtsLayerKeys::ModelKind::cond, kLayers, "cond_prefill");
    }
    static PocketTtsLayerKeys flowKeys() {
        return PocketTtsLayerKeys::discover(**flow_, PocketTtsLayerKeys::ModelKind::flowlm, kLayers, "flowlm_step");
    }
    // Only the even-indexed generated tensors become layer caches. Their bytes are copied as
    // 4-byte floats, each layer gets `offset` as its position, and the snapshot carries seqLen as
    // its sequence length.
    static State voiceState(std::int64_t seqLen, std::int64_t offset) {
        const auto tensors = PocketTtsBundles::voiceTensors(kLayers, seqLen, offset);
        PocketTtsVoiceCacheSnapshot snapshot{{}, seqLen};
        for (std::size_t i = 0; i < tensors.size(); i += 2) {
            std::vector<float> cache(tensors[i].bytes.size() / 4);
            std::memcpy(cache.data(), tensors[i].bytes.data(), tensors[i].bytes.size());
            snapshot.layers.push_back({std::move(cache), offset});
        }
        return Synth::kvCacheStateFromSnapshot(snapshot, kLayers);
    }
    static Synth::FlowLMStepResult flowStep(State& state, const MLModel& model) {
        // iota fills the 32-value BOS embedding with 0, 1, ..., 31. The transformer-output checks
        // in the flow test depend on this fixed input.
        std::vector<float> bos(32);
        std::iota(bos.begin(), bos.end(), 0.0f);
        return Synth::runFlowLMStep(Synth::createNaNSequence(), Synth::createBosEmbedding(bos), state, model,
                                    flowKeys());
    }

    // Created in SetUpTestSuite and shared by every test, so tests must not depend on each other's
    // model state. Only the KV states they build are per test.
    static tallowin::test::TemporaryDirectory* folder_;
    static fs::path* pack_;
    static std::shared_ptr<MLModel>* prefill_;
    static std::shared_ptr<MLModel>* flow_;
    static std::shared_ptr<MLModel>* step_;
};

tallowin::test::TemporaryDirectory* PocketTtsKVCacheTest::folder_ = nullptr;
fs::path* PocketTtsKVCacheTest::pack_ = nullptr;
std::shared_ptr<MLModel>* PocketTtsKVCacheTest::prefill_ = nullptr;
std::shared_ptr<MLModel>* PocketTtsKVCacheTest::flow_ = nullptr;
std::shared_ptr<MLModel>* PocketTtsKVCacheTest::step_ = nullptr;

TEST_F(PocketTtsKVCacheTest, DiscoversTheConvertedOutputNamesInLayerOrder) {
    const PocketTtsLayerKeys cond = condKeys();
    const PocketTtsLayerKeys flow = flowKeys();
    for (int i = 0; i < kLayers; ++i) {
        EXPECT_EQ(cond.cacheKeys[static_cast<std::size_t>(i)], PocketTtsBundles::cacheOutputName(i));
        EXPECT_EQ(cond.positionKeys[static_cast<std::size_t>(i)], PocketTtsBundles::positionOutputName(i));
    }
    // The flow model reuses exactly the cache and position names of the cond model; it differs
    // only in having transformer and EOS outputs.
    EXPECT_EQ(flow.cacheKeys, cond.cacheKeys);
    EXPECT_EQ(flow.positionKeys, cond.positionKeys);
    EXPECT_EQ(flow.transformerOut, PocketTtsBundles::transformerOutputName);
    EXPECT_EQ(flow.eosLogit, PocketTtsBundles::eosOutputName);
    // The pack has 6 layers (see the caches.size() check below), so asking discovery for 24 must
    // throw instead of returning a short key list.
    EXPECT_THROW(PocketTtsLayerKeys::discover(**prefill_, PocketTtsLayerKeys::ModelKind::cond, 24, "cond_prefill"),
                 PocketTtsLayerKeys::DiscoveryError);
}

TEST_F(PocketTtsKVCacheTest, PlacesASnapshotAndChecksItFits) {
    const State state = voiceState(3, 5);
    for (int layer = 0; layer < kLayers; ++layer) {
        EXPECT_EQ(position(state, layer), 5);  // the offset, not the length
        for (std::int64_t slot = 0; slot < 3; ++slot) {
            EXPECT_EQ(slotValue(state, layer, 0, slot), PocketTtsBundles::voiceKey(layer, slot));
            EXPECT_EQ(slotValue(state, layer, 1, slot), -PocketTtsBundles::voiceKey(layer, slot));
        }
        EXPECT_EQ(slotValue(state, layer, 0, 3), 0);
        EXPECT_EQ(slotValue(state, layer, 1, 511), 0);
    }
    // A snapshot of 512 slots at offset 512 fills the 512-slot cache exactly and is accepted.
    EXPECT_EQ(voiceState(512, 512).caches.size(), 6u);

    PocketTtsVoiceCacheSnapshot snapshot{{}, 2};
    // Each slot takes 2 halves times 16 times 64 = 2048 floats, so a seqLen of 2 needs 4096 floats
    // per layer.
    snapshot.layers.assign(6, {std::vector<float>(2 * 2048), 2});
    EXPECT_EQ(processingFailure([&] { Synth::kvCacheStateFromSnapshot({{}, 2}, 6); }),
              "voice snapshot layer count 0 != model layer count 6");
    // The seqLen is checked against capacity on its own: these layers hold data for only 2 slots,
    // yet the message concerns 513.
    EXPECT_EQ(processingFailure([&] { Synth::kvCacheStateFromSnapshot({snapshot.layers, 513}, 6); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    // Dropping one float from layer 4 leaves 4095, and the error names that layer and both counts.
    snapshot.layers[4].cache.pop_back();
    EXPECT_EQ(processingFailure([&] { Synth::kvCacheStateFromSnapshot(snapshot, 6); }),
              "voice snapshot layer 4 has 4095 floats, expected 4096");
}

TEST_F(PocketTtsKVCacheTest, PrefillsInWindowsOf256ThatEachSeeTheLastCache) {
    auto model = std::make_shared<InstrumentedModel>(*prefill_);
    std::vector<std::pair<float, std::vector<double>>> windows;  // valid_len, first element of every row
    // Records each prefill call's valid_len, the first element of all 256 conditioning rows, and,
    // as a 257th entry, the count of zeros from row 44 to the end.
    model->onInput = [&](const MLFeatureProvider& input) {
        const auto conditioning = input.featureValue("conditioning")->multiArrayValue();
        std::vector<double> rows;
        for (std::int64_t r = 0; r < 256; ++r) {
            rows.push_back(conditioning->value(static_cast<std::size_t>(r * kSlotValues)));
        }
        const std::vector<double> values = test::arrayValues(*conditioning);
        rows.push_back(static_cast<double>(std::count(values.begin() + 44 * kSlotValues, values.end(), 0.0)));
        windows.emplace_back(static_cast<float>(input.featureValue("valid_len")->multiArrayValue()->value(0)), rows);
    };
    State state = Synth::emptyKVCacheState(kLayers);
    // An empty prefill must not call the model at all.
    Synth::runCondPrefill({}, 0, state, *model, condKeys());
    EXPECT_EQ(model->calls, 0);

    std::vector<float> flat(300 * kSlotValues);
    // Row r is filled with r + 1, so 300 rows read 1 to 300. The prefill splits them into windows
    // of 256 and 44, with the second window starting at 257.
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>(i / kSlotValues + 1);
    Synth::runCondPrefill(flat, 300, state, *model, condKeys());
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].first, 256);
    EXPECT_EQ(windows[1].first, 44);
    EXPECT_EQ(windows[0].second[255], 256);
    EXPECT_EQ(windows[1].second[0], 257);
    EXPECT_EQ(windows[1].second[43], 300);
    EXPECT_EQ(windows[1].second[256], double((256 - 44) * kSlotValues));  // every row past valid_len is zero
    for (int layer = 0; layer < kLayers; ++layer) {
        EXPECT_EQ(position(state, layer), 300);
        for (const std::int64_t slot : {0, 255, 256, 299}) {
            // The key half of slot s carries row s's value, s + 1, across the window boundary at
            // 256. The value half carries layer + 1.
            EXPECT_EQ(slotValue(state, layer, 0, slot), static_cast<float>(slot + 1));
            EXPECT_EQ(slotValue(state, layer, 1, slot), static_cast<float>(layer + 1));
        }
        EXPECT_EQ(slotValue(state, layer, 0, 300), 0);
        EXPECT_EQ(slotValue(state, layer, 1, 300), 0);
    }
}

TEST_F(PocketTtsKVCacheTest, ConditionsOneVectorPerStep) {
    // The position starts at 3, so the single conditioning step writes slot 3 and moves the
    // position to 4.
    State state = voiceState(3, 3);
    const std::vector<float> vectors(2 * kSlotValues, 9.0f);
    // The token is the second of the two 1024-value vectors, taken from offset kSlotValues.
    Synth::runCondStep(Synth::createConditioningToken(vectors, kSlotValues, kSlotValues), state, **step_, condKeys());
    for (int layer = 0; layer < kLayers; ++layer) {
        EXPECT_EQ(position(state, layer), 4);
        EXPECT_EQ(slotValue(state, layer, 0, 3), 9);
        EXPECT_EQ(slotValue(state, layer, 1, 3), layer + 1);
    }
    // A start of 1025 with a length of 1024 ends at 2049, one past the 2048 values supplied, so
    // the token is refused.
    EXPECT_EQ(processingFailure([&] { Synth::createConditioningToken(vectors, kSlotValues + 1, kSlotValues); }),
              "conditioning token [1025, 2049) lies past the 2048 conditioning values");
}

TEST_F(PocketTtsKVCacheTest, FlowStepsAdvanceEveryPositionByOne) {
    // Starting at 38 runs three steps at positions 38, 39 and 40, straddling the EOS position.
    State state = voiceState(3, 38);
    for (const float at : {38.0f, 39.0f, 40.0f}) {
        const Synth::FlowLMStepResult result = flowStep(state, **flow_);
        // For example, at 38 the logit is 38 - 40 - 3.5 = -5.5, and at 40 it is -3.5. The next
        // check requires the threshold to lie at or above -4.5 and below -3.5.
        EXPECT_EQ(result.eosLogit, at - static_cast<float>(kEosPosition) - 3.5f);
        EXPECT_EQ(result.eosLogit > PocketTtsConstants::eosThreshold, at >= kEosPosition);
        ASSERT_EQ(result.transformerOut->shape(), (std::vector<std::int64_t>{1, 1, 1024}));
        EXPECT_EQ(result.transformerOut->value(std::size_t{0}), at);
        EXPECT_EQ(result.transformerOut->value(std::size_t{1023}), at + 31);
        for (int layer = 0; layer < kLayers; ++layer) {
            EXPECT_EQ(position(state, layer), at + 1);
            // Each flow step writes -1 into the key half of the slot at its starting position.
            EXPECT_EQ(slotValue(state, layer, 0, static_cast<std::int64_t>(at)), -1);
            EXPECT_EQ(slotValue(state, layer, 1, static_cast<std::int64_t>(at)), layer + 1);
        }
    }
}

TEST_F(PocketTtsKVCacheTest, ACloneIsUntouchedByLaterRuns) {
    State primed = voiceState(3, 5);
    // The clone must own separate storage, which the data-pointer checks below confirm, while
    // holding equal values.
    const State copy = Synth::cloneKVCacheState(primed);
    for (int layer = 0; layer < kLayers; ++layer) {
        const auto i = static_cast<std::size_t>(layer);
        EXPECT_NE(copy.caches[i]->dataPointer(), primed.caches[i]->dataPointer());
        EXPECT_EQ(test::arrayValues(*copy.caches[i]), test::arrayValues(*primed.caches[i]));
    }
    primed.caches[0]->setValue(std::size_t{0}, 77);  // writing the source in place does not reach the copy
    // Prefilling 4 rows from position 5 and then one flow step takes the source to position 10,
    // while the copy must stay at 5 with slots 5 to 9 empty.
    Synth::runCondPrefill(std::vector<float>(4 * kSlotValues, 2), 4, primed, **prefill_, condKeys());
    flowStep(primed, **flow_);
    for (int layer = 0; layer < kLayers; ++layer) {
        EXPECT_EQ(position(primed, layer), 10);
        EXPECT_EQ(position(copy, layer), 5);
        EXPECT_EQ(slotValue(copy, layer, 0, 5), 0);
        EXPECT_EQ(slotValue(copy, layer, 1, 9), 0);
    }
    // The 77 written into the source's first element does not show up in the copy's slot 0.
    EXPECT_EQ(slotValue(copy, 0, 0, 0), PocketTtsBundles::voiceKey(0, 0));
}

TEST_F(PocketTtsKVCacheTest, RefusesRunsWithoutTheirOutputsOrCapacity) {
    auto model = std::make_shared<InstrumentedModel>(*flow_);
    PocketTtsLayerKeys noEos = flowKeys();
    noEos.eosLogit.reset();
    State state = voiceState(3, 5);
    // Missing transformer or EOS keys are rejected before the model runs, so the instrumented
    // model records no calls.
    EXPECT_EQ(processingFailure([&] {
                  Synth::runFlowLMStep(Synth::createNaNSequence(), Synth::createNaNSequence(), state, *model, noEos);
              }),
              "flowlm_step layer keys missing transformer/eos outputs");
    EXPECT_EQ(model->calls, 0);

    struct Case {
        std::string dropped;
        std::string failure;
    };
    const Case cases[] = {
        {std::string(PocketTtsBundles::transformerOutputName), "Missing flowlm_step transformer output"},
        {std::string(PocketTtsBundles::eosOutputName), "Missing flowlm_step EOS logit"},
        {PocketTtsBundles::cacheOutputName(2), "Missing flowlm_step cache output: new_cache_5_x"},
        {PocketTtsBundles::positionOutputName(5), "Missing flowlm_step position output: var_262"},
    };
    for (const Case& c : cases) {
        // The lambda captures the loop's case by reference and is replaced on each iteration. Each
        // case starts from its own fresh state.
        model->rewriteOutput = [&](MLFeatureDictionary& outputs) { outputs.erase(c.dropped); };
        State fresh = voiceState(3, 5);
        EXPECT_EQ(processingFailure([&] { flowStep(fresh, *model); }), c.failure);
    }
    // Replaces the transformer output with a 16-value array, so only the size check can fail.
    model->rewriteOutput = [](MLFeatureDictionary& outputs) {
        const std::string name(PocketTtsBundles::transformerOutputName);
        outputs.insert_or_assign(name, MLFeatureValue::ofMultiArray(test::makeArray({1, 1, 16}, {})));
    };
    State fresh = voiceState(3, 5);
    EXPECT_EQ(processingFailure([&] { flowStep(fresh, *model); }),
              "flowlm_step transformer output holds 16 values, expected 1024");
    auto prefill = std::make_shared<InstrumentedModel>(*prefill_);
    prefill->rewriteOutput = [](MLFeatureDictionary& outputs) {
        outputs.erase(PocketTtsBundles::positionOutputName(0));
    };
    // The same check applies to cond_prefill: dropping layer 0's position output names that output
    // in the error.
    EXPECT_EQ(processingFailure([&] {
                  Synth::runCondPrefill(std::vector<float>(kSlotValues), 1, state, *prefill, condKeys());
              }),
              "Missing cond_prefill position output: var_57");

    // Capacity: conditioning may fill the cache to its last slot, a flow step needs a free one.
    prefill->rewriteOutput = nullptr;
    prefill->calls = 0;
    State full = voiceState(3, 500);
    const std::vector<float> rows(13 * kSlotValues, 1);
    // 500 + 13 = 513 exceeds the 512 slots, so the prefill is refused before any model call.
    EXPECT_EQ(processingFailure([&] { Synth::runCondPrefill(rows, 13, full, *prefill, condKeys()); }),
              "cond_prefill of 13 positions from position 500 would pass the key-value cache of 512 positions");
    EXPECT_EQ(prefill->calls, 0);
    // 500 + 12 = 512 fills the cache exactly to its last slot, which conditioning is allowed to
    // do.
    Synth::runCondPrefill(rows, 12, full, *prefill, condKeys());
    EXPECT_EQ(position(full, 0), 512);
    model->rewriteOutput = nullptr;
    model->calls = 0;
    // At position 512 a flow step needs slot 512, which does not exist.
    EXPECT_EQ(processingFailure([&] { flowStep(full, *model); }),
              "flowlm_step of 1 position from position 512 would pass the key-value cache of 512 positions");
    EXPECT_EQ(processingFailure([&] {
                  Synth::runCondStep(Synth::createConditioningToken(rows, 0, kSlotValues), full, **step_, condKeys());
              }),
              "cond_step of 1 position from position 512 would pass the key-value cache of 512 positions");
    // Both refusals come before running any model, so the flow model still has no recorded calls.
    EXPECT_EQ(model->calls, 0);
}

TEST_F(PocketTtsKVCacheTest, ChunksOfAVoicedTextPrefillCopiesOfThePrimedCache) {
    const PocketTtsConstantsBundle constants = PocketTtsConstantsLoader::load(*pack_);
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("alba", *pack_);
    // The primed state is built once and is only ever cloned, which the last loop of this test
    // checks.
    const State primed = Synth::kvCacheStateFromSnapshot(*voice.cacheSnapshot, kLayers);
    const std::string text =
        "The morning light was soft over the quiet town. Dr. Smith walked slowly along the old bridge with the "
        "children. Birds sang above the water, people walked near the market, and it was a fine day on the river "
        "with the people of the town and the children and the bakers and the birds walked slowly along the old "
        "bridge over the water while the light began to fall on the market and everyone went home in the soft "
        "evening rain. Then we stayed late. It was fine! The bakers said the bread was warm. Where was the market? "
        "The river was quiet in the evening, and the birds sang. The children went home with the bakers in the rain.";
    const std::vector<Synth::TextChunk> chunks =
        Synth::chunkTextWithMetadata(text, constants.tokenizer, PocketTtsConstants::maxTokensPerChunk,
                                     PocketTtsLanguage::english);
    // Sentences merge while they fit; the oversized third is cut at its second comma and at word 49 of its last
    // clause, whose lone last word takes "evening" along.
    const std::vector<Synth::TextChunk> expected = {
        {"The morning light was soft over the quiet town. Dr. Smith walked slowly along the old bridge with the "
         "children. Birds sang above the water, people walked near the market,",
         false},
        {"and it was a fine day on the river with the people of the town and the children and the bakers and the "
         "birds walked slowly along the old bridge over the water while the light began to fall on the market and "
         "everyone went home in the soft",
         true},
        {"evening rain.", true},
        {"Then we stayed late. It was fine! The bakers said the bread was warm. Where was the market? The river was "
         "quiet in the evening, and the birds sang. The children went home with the bakers in the rain.",
         false},
    };
    ASSERT_EQ(chunks, expected);

    const PocketTtsLayerKeys cond = condKeys();
    for (const Synth::TextChunk& chunk : chunks) {
        // Each chunk is normalized with its own mid-sentence flag, then tokenized and embedded
        // into one flat row-major buffer for the prefill.
        const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
        const std::vector<std::int64_t> ids = constants.tokenizer.encode(normalized.text);
        std::vector<float> flat;
        for (const std::vector<float>& row : Synth::embedTokens(ids, constants)) {
            flat.insert(flat.end(), row.begin(), row.end());
        }
        State state = Synth::cloneKVCacheState(primed);
        Synth::runCondPrefill(flat, static_cast<int>(ids.size()), state, **prefill_, cond);
        // The voice occupies positions up to 5, so a chunk of n tokens ends at 5 + n.
        const auto end = static_cast<float>(5 + ids.size());
        for (int layer = 0; layer < kLayers; ++layer) {
            EXPECT_EQ(position(state, layer), end);
            EXPECT_EQ(slotValue(state, layer, 0, 2), PocketTtsBundles::voiceKey(layer, 2));
            for (std::size_t k = 0; k < ids.size(); ++k) {
                // The key slot for token k sits at 5 + k and holds that token's id plus one.
                // ASSERT stops at the first mismatch to avoid flooding the output.
                ASSERT_EQ(slotValue(state, layer, 0, static_cast<std::int64_t>(5 + k)), static_cast<float>(ids[k] + 1));
            }
            // The value half of the last written slot holds layer + 1, and the slot right after it
            // is still empty.
            EXPECT_EQ(slotValue(state, layer, 1, static_cast<std::int64_t>(end) - 1), layer + 1);
            EXPECT_EQ(slotValue(state, layer, 1, static_cast<std::int64_t>(end)), 0);
        }
        // Two flow steps on the prefilled clone each advance every layer's position by one.
        for (int step = 1; step <= 2; ++step) {
            flowStep(state, **flow_);
            for (int layer = 0; layer < kLayers; ++layer) {
                EXPECT_EQ(position(state, layer), end + static_cast<float>(step));
            }
        }
    }
    // The primed state still sits at 5 after all the chunks, because each chunk ran on its own
    // clone.
    for (int layer = 0; layer < kLayers; ++layer) EXPECT_EQ(position(primed, layer), 5);
}

}  // namespace
}  // namespace sonoscribe
