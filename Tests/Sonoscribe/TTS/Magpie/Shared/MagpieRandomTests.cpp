/*
 * Checks the Magpie Mersenne Twister and sampler RNG against std::mt19937 and against a JSON
 * fixture of expected choice indices. It also pins the edge rules of choice and of inverse-CDF
 * lookup, and shows that seeds keep only their low 32 bits.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"
#include "Sonoscribe/TTS/Magpie/Shared/MagpieMT19937.hpp"

using namespace sonoscribe;

TEST(MagpieRandom, MatchesTheStandardMersenneTwister) {
    MagpieMT19937 ours(5489);
    std::mt19937 reference(5489);
    // Seed 5489 is compared over 2000 consecutive 32-bit draws.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.genrandInt32(), reference()) << "draw " << i;

    MagpieMT19937 pairs(42);
    std::mt19937 words(42);
    const std::uint64_t low = words();
    // next() joins two draws, with the first as the low word.
    EXPECT_EQ(pairs.next(), low | static_cast<std::uint64_t>(words()) << 32);
    // uniformDouble takes a 27-bit and a 26-bit draw and forms (a·2^26 + b) / 2^53, a 53-bit
    // fraction in [0, 1).
    const std::uint32_t a = words() >> 5;
    const std::uint32_t b = words() >> 6;
    EXPECT_EQ(pairs.uniformDouble(), (a * 67108864.0 + b) / 9007199254740992.0);
}

TEST(MagpieRandom, ChoiceMatchesNumpyLegacyDraws) {
    std::ifstream in(std::string(TALLOWIN_TESTS_DIR) +
                     "/Sonoscribe/TTS/Magpie/Fixtures/MagpieNumpyChoiceReference.json");
    const nlohmann::json cases = nlohmann::json::parse(in);
    ASSERT_EQ(cases.size(), 4u);
    for (const nlohmann::json& item : cases) {
        const auto seed = item["seed"].get<std::uint64_t>();
        const auto probs = item["probs"].get<std::vector<double>>();
        const std::vector<float> singles(probs.begin(), probs.end());
        // The float-probability sampler and the double-probability twister, seeded alike, must
        // both reproduce every recorded draw.
        MagpieSamplerRng rng(seed);
        MagpieMT19937 mt(static_cast<std::uint32_t>(seed));
        std::size_t index = 0;
        for (const nlohmann::json& draw : item["draws"]) {
            ASSERT_EQ(rng.numpyChoice(singles), draw.get<std::int64_t>()) << "seed " << seed << " draw " << index;
            ASSERT_EQ(mt.numpyChoice(probs), draw.get<std::int64_t>()) << "seed " << seed << " draw " << index;
            ++index;
        }
    }
}

TEST(MagpieRandom, ChoiceEdges) {
    MagpieSamplerRng rng(7);
    MagpieSamplerRng twin(7);
    // Empty probabilities give -1.
    EXPECT_EQ(rng.numpyChoice({}), -1);
    // Nothing positive: the last index, and no draw is spent.
    EXPECT_EQ(rng.numpyChoice(std::vector<float>{0.0f, -1.0f, NAN}), 2);
    EXPECT_EQ(rng.mt().genrandInt32(), twin.mt().genrandInt32());
    // A NaN entry counts as 0, so it is never chosen.
    for (int i = 0; i < 50; ++i) EXPECT_NE(rng.numpyChoice(std::vector<float>{0.5f, NAN, 0.5f}), 1);
    EXPECT_EQ(MagpieMT19937::inverseCdfIndex(std::vector<double>{0.5, 1.0}, 0.5), 1);  // a boundary goes right
    EXPECT_EQ(MagpieMT19937::inverseCdfIndex(std::vector<double>{0.5, 1.0}, 0.4999), 0);
    EXPECT_EQ(MagpieMT19937::inverseCdfIndex(std::vector<double>{0.5, 0.5}, 0.75), 1);  // capped at the last
}

TEST(MagpieRandom, SeedUsesItsLow32Bits) {
    // 2^32 + 5 keeps only its low 32 bits, which gives seed 5.
    MagpieSamplerRng wide((std::uint64_t{1} << 32) + 5);
    MagpieSamplerRng narrow(5);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(wide.mt().genrandInt32(), narrow.mt().genrandInt32());
    // A nullopt seed comes from the system, so two generators should differ.
    MagpieSamplerRng first(std::nullopt);
    MagpieSamplerRng second(std::nullopt);
    std::vector<std::uint32_t> a, b;
    for (int i = 0; i < 4; ++i) {
        a.push_back(first.mt().genrandInt32());
        b.push_back(second.mt().genrandInt32());
    }
    EXPECT_NE(a, b);  // fresh system seeds (a 2^-32 chance of a false alarm)
}
