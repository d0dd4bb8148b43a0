/*
 * Tests the synthesiser's random noise, flow decoding and Mimi decoding steps against small
 * generated Core ML models. The seeded generator is checked word for word against reference
 * states, and flowNoise is checked against NumPy float32 values to within 2 ULPs. flowDecode must
 * add that noise to the transformer output and advance the generator only when the model run
 * succeeds. Mimi state is loaded from optional per-state files, carried from frame to frame,
 * checked against the memory budget before any allocation, and left unchanged by a failed run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;
using test::InstrumentedModel;
using test::PocketTtsBundles;

// Counts the representable floats between a and b. Bit patterns are mapped onto one ordered
// integer line, with negatives reflected by INT32_MIN - bits. So -0.0 maps to 0, the same as +0.0,
// and -1.0 maps to minus the pattern of 1.0. The difference is taken in 64 bits so it cannot
// overflow.
std::int64_t ulpDistance(float a, float b) {
    std::int32_t ia = 0;
    std::int32_t ib = 0;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    if (ia < 0) ia = INT32_MIN - ia;
    if (ib < 0) ib = INT32_MIN - ib;
    return std::llabs(static_cast<std::int64_t>(ia) - ib);
}

TEST(PocketTtsSeededRNG, SeedZeroGivesTheReferenceWordsAndEveryCopyRunsAlone) {
    SeededRNG rng(0);
    EXPECT_EQ(rng.state, (std::array<std::uint64_t, 4>{0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F,
                                                        0xF88BB8A8724C81EC}));
    // SeededRNG copies are plain values, so advancing rng must not move copy.
    SeededRNG copy = rng;
    EXPECT_EQ(rng.next(), 0x99EC5F36CB75F2B4u);
    EXPECT_EQ(copy.state, SeededRNG(0).state);  // the copy stayed where it was
    EXPECT_EQ(copy.next(), 0x99EC5F36CB75F2B4u);
    EXPECT_NE(SeededRNG(1).next(), SeededRNG(0).next());
}

// The states after one frame's 64 uniform draws, from a reference of the same generator; seed 4 rejects one draw.
TEST(PocketTtsSeededRNG, OneFrameOfUniformDrawsRejectsExactlyAsTheReference) {
    struct Case {
        std::uint64_t seed;
        std::array<std::uint64_t, 4> after;
    };
    const Case cases[] = {
        {0, {0x56d006a369024893, 0x47f45905f5c93ee1, 0xcda233cec15adc68, 0x5926cc8782c86a29}},
        {4, {0xb464d8ef750d3317, 0x8536ea2e4129d9d0, 0x4a04649a554f1706, 0x81e576f1c2b28cbf}},
    };
    for (const Case& c : cases) {
        SeededRNG rng(c.seed);
        for (int i = 0; i < 64; ++i) {
            // Every draw must fall in [0, 1]. Afterwards the state must match the reference,
            // including seed 4's rejected draw.
            const float u = rng.nextUniform();
            EXPECT_TRUE(u >= 0 && u <= 1);
        }
        EXPECT_EQ(rng.state, c.after) << "seed " << c.seed;
        SeededRNG viaNoise(c.seed);
        // flowNoise consumes the same draws at temperature 0, so the generator stays in step
        // whatever the temperature.
        Synth::flowNoise(0, viaNoise);
        EXPECT_EQ(viaNoise.state, c.after) << "temperature 0 still draws 64 values";
    }
}

TEST(PocketTtsSeededRNG, FirstFrameNoiseAtTemperature07MatchesNumPy) {
    // NumPy float32: sqrt(0.7) * sqrt(-2 ln(u1 + 1.4e-45)) * cos(u2 * 6.2831850), u = bounded(2^24 + 1) / 2^24.
    const float reference[32] = {
        -0.12882124f, 0.78403586f, 1.017448f,   -0.48203894f, 0.029242028f, 0.45971096f, -0.6390314f, -0.660288f,
        1.4654703f,   1.2090693f,  -1.2348471f, -0.68610024f, 0.78012025f,  0.14460696f, 0.3958554f,  0.45211977f,
        0.3982125f,   -1.4812033f, 1.9211148f,  -0.73609227f, -0.42473027f, -1.688789f,  0.29984742f, 0.8099499f,
        -0.20456281f, -0.7601981f, -1.1435668f, 0.8690669f,   0.44171935f,  0.61185884f, -0.8260592f, 1.0366118f};
    SeededRNG rng(0);
    // 32 values come from the 64 uniforms, two per value, as u1 and u2 in the formula above.
    const std::vector<float> noise = Synth::flowNoise(0.7f, rng);
    ASSERT_EQ(noise.size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_LE(ulpDistance(noise[i], reference[i]), 2) << i;
    SeededRNG zero(0);
    // Temperature 0 scales every value to exactly zero.
    for (const float value : Synth::flowNoise(0, zero)) EXPECT_EQ(value, 0.0f);
}

class PocketTtsFlowMimiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new tallowin::test::TemporaryDirectory();
        const fs::path root = folder_->path();
        PocketTtsBundles::writeFlowDecoder(root / "flow.mlmodelc");
        // The same decoder with its output named var_77, so flowDecode must not depend on a single
        // output name.
        PocketTtsBundles::writeFlowDecoder(root / "flow_renamed.mlmodelc", "var_77");
        PocketTtsBundles::writeMimiDecoder(root / "mimi.mlmodelc");
    }
    static void TearDownTestSuite() { delete folder_; }

    static std::shared_ptr<MLModel> load(const std::string& name) { return MLModel::load(folder_->path() / name); }

    // [1, 1, 1024] holding 0.5 + k / 8 at k (exact in float16 too).
    static std::shared_ptr<MLMultiArray> transformerOut() {
        std::vector<double> values;
        for (int k = 0; k < 1024; ++k) values.push_back(0.5 + k / 8.0);
        return test::makeArray({1, 1, 1024}, values);
    }

    static tallowin::test::TemporaryDirectory* folder_;
};

tallowin::test::TemporaryDirectory* PocketTtsFlowMimiTest::folder_ = nullptr;

TEST_F(PocketTtsFlowMimiTest, FlowDecodingAddsTheSeededNoiseAndAdvancesOnlyOnSuccess) {
    for (const std::string name : {"flow.mlmodelc", "flow_renamed.mlmodelc"}) {
        SeededRNG rng(7);
        SeededRNG expectedRng(7);
        const std::vector<float> noise = Synth::flowNoise(0.7f, expectedRng);
        // The latent must equal the first 32 transformer values plus the noise exactly, and rng
        // must end where flowNoise left expectedRng.
        const std::vector<float> latent = Synth::flowDecode(*transformerOut(), 0.7f, *load(name), rng);
        ASSERT_EQ(latent.size(), 32u) << name;
        for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(latent[k], (0.5f + k / 8.0f) + noise[k]) << name << " " << k;
        EXPECT_EQ(rng.state, expectedRng.state);
    }

    auto failing = std::make_shared<InstrumentedModel>(load("flow.mlmodelc"));
    // A failure at the first model call must throw and leave rng at its seed state, so the noise
    // is not consumed by a run that produced nothing.
    failing->failAtCall = 0;
    SeededRNG rng(7);
    EXPECT_THROW(Synth::flowDecode(*transformerOut(), 0.7f, *failing, rng), MLModelError);
    EXPECT_EQ(rng.state, SeededRNG(7).state);

    // A [1, 1, 1024] source read through its strides and type: float16 two places apart.
    auto strided = MLMultiArray::make({1, 1, 1024}, MLMultiArrayDataType::float16, {2048, 2048, 2}, true);
    for (std::size_t k = 0; k < 1024; ++k) strided->setValue(k, 0.5 + static_cast<double>(k) / 8.0);
    const auto flat = Synth::reshapeToFlat(*strided, 1024);
    EXPECT_EQ(flat->shape(), (std::vector<std::int64_t>{1, 1024}));
    EXPECT_EQ(flat->storage<float>()[1023], 0.5f + 1023 / 8.0f);
    try {
        // A source with fewer values than the requested 1024 is refused as processingFailed.
        Synth::reshapeToFlat(*test::makeArray({1, 1, 32}, {}), 1024);
        ADD_FAILURE() << "a 32-value source was flattened to 1024";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    }
}

TEST_F(PocketTtsFlowMimiTest, MimiStateStartsFromItsFilesAndCarriesTheCounterFromFrameToFrame) {
    const auto model = load("mimi.mlmodelc");
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*model);
    const std::string counter(PocketTtsBundles::mimiCounterState);
    const std::string empty(PocketTtsBundles::mimiEmptyState);
    EXPECT_EQ(keys.audioOutput, PocketTtsBundles::mimiAudioOutputName);

    // No folder: zeros. A counter file: its value. A zero-size state stays empty.
    tallowin::test::TemporaryDirectory pack;
    // With no state folder, every tensor is zero-filled.
    EXPECT_EQ(Synth::loadMimiInitialState(pack.path(), keys).tensors.at(counter)->storage<float>()[0], 0);
    const fs::path states = pack.path() / ModelNames::PocketTTS::constantsBinDir / "mimi_init_state";
    tallowin::test::writeFile(states / (counter + ".bin"), PocketTtsBundles::floatBytes({100}));
    Synth::MimiState state = Synth::loadMimiInitialState(pack.path(), keys);
    // A state with a 0 dimension holds no values and stays empty.
    EXPECT_EQ(state.tensors.at(empty)->shape(), (std::vector<std::int64_t>{1, 0, 64}));

    std::vector<float> latent(32);
    for (std::size_t k = 0; k < 32; ++k) latent[k] = static_cast<float>(k) / 4 - 3;
    // Each frame returns 1920 samples. The first 32 echo the latent and the rest hold the counter,
    // which rises by one per run, so the state must carry over from 100 to 101 to 102.
    for (const float expected : {100.0f, 101.0f, 102.0f}) {
        const std::vector<float> samples = Synth::runMimiDecoder(latent, state, *model, keys);
        ASSERT_EQ(samples.size(), 1920u);
        EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + 32), latent);
        EXPECT_EQ(samples[32], expected);
        EXPECT_EQ(samples[1919], expected);
    }
    EXPECT_EQ(state.tensors.at(empty)->count(), 0u);

    // A float16 audio output, strided, gives the same samples; a failed run leaves the state where it was.
    auto halves = std::make_shared<InstrumentedModel>(model);
    halves->float16Outputs = {keys.audioOutput};
    EXPECT_EQ(Synth::runMimiDecoder(latent, state, *halves, keys)[40], 103.0f);
    // Call 0 was the float16 run above, so call 1 fails. The counter stays at 103, and the next
    // good run yields 104.
    halves->failAtCall = 1;
    EXPECT_THROW(Synth::runMimiDecoder(latent, state, *halves, keys), MLModelError);
    EXPECT_EQ(Synth::runMimiDecoder(latent, state, *model, keys)[32], 104.0f);

    // With one of the discovered state tensors missing, the run is refused with that tensor's
    // name.
    state.tensors.erase(empty);
    try {
        Synth::runMimiDecoder(latent, state, *model, keys);
        ADD_FAILURE() << "ran without a state";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Mimi state missing tensor '" + empty + "'");
    }
}

TEST_F(PocketTtsFlowMimiTest, StatesBeyondTheMemoryBudgetTogetherAreRefusedBeforeAnyIsMade) {
    PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*load("mimi.mlmodelc"));
    const std::string counter(PocketTtsBundles::mimiCounterState);
    // The counter alone takes the whole budget; with one more value in another state the two pass it.
    const std::int64_t floats = MemoryBudget::limitBytes / 4;
    keys.stateShapes[counter] = {1, floats};
    keys.stateShapes[std::string(PocketTtsBundles::mimiEmptyState)] = {1, 1, 1};
    tallowin::test::TemporaryDirectory pack;
    try {
        Synth::loadMimiInitialState(pack.path(), keys);
        ADD_FAILURE() << "accepted";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(error.payload().rfind("the Mimi decoder's state would take " +
                                            std::to_string(MemoryBudget::limitBytes + 4) + " bytes",
                                        0),
                  0u)
            << error.payload();
        EXPECT_NE(error.payload().find("; those sized by state \"" + counter + "\" alone take " +
                                       std::to_string(floats * 4)),
                  std::string::npos)
            << error.payload();
    }
}

TEST_F(PocketTtsFlowMimiTest, AStateFileOfTheWrongLengthIsReportedAndLeavesZeros) {
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*load("mimi.mlmodelc"));
    const std::string counter(PocketTtsBundles::mimiCounterState);
    tallowin::test::TemporaryDirectory pack;
    const fs::path states = pack.path() / ModelNames::PocketTTS::constantsBinDir / "mimi_init_state";
    // Two floats (8 bytes) are written where the counter state holds one (4 bytes). The mismatch
    // is reported on stderr and the state keeps its zeros.
    tallowin::test::writeFile(states / (counter + ".bin"), PocketTtsBundles::floatBytes({100, 200}));
    tallowin::test::CapturedOutput output;
    const Synth::MimiState state = Synth::loadMimiInitialState(pack.path(), keys);
    output.restore();
    EXPECT_EQ(state.tensors.at(counter)->storage<float>()[0], 0);
    EXPECT_NE(output.error().find("Mimi initial state attn0_offset.bin holds 8 bytes, expected 4"), std::string::npos)
        << output.error();
}

}  // namespace
}  // namespace sonoscribe
