/*
 * Tests for MLArrayCache, a pool of MLMultiArray objects keyed by shape and data type. getArray
 * hands out a returned array when one is pooled, zeroed, or a new one otherwise; returnArray puts
 * an array back; prewarm fills keys ahead of use. The file also checks the default model
 * configuration and models directory, and ZeroCopyFeatureProvider::chain.
 */
#include "Sonoscribe/Shared/MLArrayCache.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"
#include "Sonoscribe/Shared/ZeroCopyFeatureProvider.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using Shape = std::vector<std::int64_t>;
constexpr auto f32 = MLMultiArrayDataType::float32;

TEST(MLArrayCacheTest, returnedArraysComeBackZeroedLastInFirstOut) {
    MLArrayCache cache;
    auto first = cache.getArray({2, 20}, f32);
    auto second = cache.getArray({2, 20}, f32);
    EXPECT_NE(first, second);
    first->setValue(39, 4.0);
    // second goes back before first, so first is handed out first.
    cache.returnArray(second);
    cache.returnArray(first);
    EXPECT_EQ(cache.cachedCount({2, 20}, f32), 2u);
    const auto again = cache.getArray({2, 20}, f32);
    EXPECT_EQ(again, first);
    // Element 39 is the last of the 2 × 20 elements; the value written to it before the return
    // reads 0 once the array is handed out again.
    EXPECT_EQ(again->value(39), 0.0);
    EXPECT_EQ(cache.getArray({2, 20}, f32), second);
    // int32 is a different key with nothing pooled, so a different array comes back.
    EXPECT_NE(cache.getArray({2, 20}, MLMultiArrayDataType::int32), second);
    cache.clear();
    EXPECT_EQ(cache.cachedCount({2, 20}, f32), 0u);
}

TEST(MLArrayCacheTest, perKeyLimitShrinksWithTheNumberOfKeys) {
    MLArrayCache cache;
    cache.returnArray(MLMultiArray::make({1}, f32));
    cache.returnArray(MLMultiArray::make({2}, f32));
    for (int i = 0; i < 40; ++i) {
        cache.returnArray(MLMultiArray::make({3}, f32));
    }
    // With three keys pooled, the {3} key keeps 33 of its 40 returns.
    EXPECT_EQ(cache.cachedCount({3}, f32), 33u);
}

TEST(MLArrayCacheTest, prewarmFillsOrReplacesEachKey) {
    const struct {
        std::size_t pairs;
        std::size_t perKey;
    } cases[] = {{3, 5}, {40, 2}, {101, 0}};
    for (const auto& c : cases) {
        MLArrayCache cache;
        std::vector<std::pair<Shape, MLMultiArrayDataType>> shapes;
        for (std::size_t i = 0; i < c.pairs; ++i) {
            shapes.push_back({{static_cast<std::int64_t>(i + 1), 4}, f32});
        }
        cache.prewarm(shapes);
        EXPECT_EQ(cache.cachedCount({1, 4}, f32), c.perKey) << c.pairs;
        EXPECT_EQ(cache.cachedCount({static_cast<std::int64_t>(c.pairs), 4}, f32), c.perKey) << c.pairs;
    }

    MLArrayCache cache;
    for (int i = 0; i < 10; ++i) {
        cache.returnArray(MLMultiArray::make({8}, f32));
    }
    // Ten pooled {8} arrays become 5 after prewarm. The shape of 2^40 × 2^30 elements cannot be
    // allocated, so prewarm skips it without throwing.
    cache.prewarm({{{8}, f32}, {{1LL << 40, 1LL << 30}, f32}});
    EXPECT_EQ(cache.cachedCount({8}, f32), 5u);
    EXPECT_EQ(cache.cachedCount({1LL << 40, 1LL << 30}, f32), 0u);  // could not be made: skipped
}

TEST(MLArrayCacheTest, resetFillsLogicalElementsOfFloatAndIntegerArrays) {
    auto values = MLMultiArray::make({10}, f32);
    reset(*values, 1.5);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(values->value(i), 1.5);
    }
    // The strides {16, 1} put row 0 at storage 0 to 2 and row 1 at 16 to 18, with padding between.
    // Writing 2.9 into int32 stores 2.
    auto padded = MLMultiArray::make({2, 3}, MLMultiArrayDataType::int32, {16, 1}, true);
    reset(*padded, 2.9);
    const auto storage = padded->storage<std::int32_t>();
    EXPECT_EQ(storage[0], 2);
    EXPECT_EQ(storage[3], 0);  // padding stays zero
    EXPECT_EQ(storage[18], 2);
    auto half = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
    reset(*half, 1.5);
    EXPECT_EQ(half->value(0), 0.0);
}

TEST(MLArrayCacheTest, sharedCacheIsOneInstance) { EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache()); }

// The configuration keeps the requested compute units. Models live under
// XDG_DATA_HOME/Sonoscribe/Models, with a subfolder per repository.
TEST(MLModelConfigurationUtilsTest, configurationAndModelsDirectory) {
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);

    tallowin::test::ScopedEnvironment data("XDG_DATA_HOME", "/data/user");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/data/user/Sonoscribe/Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer),
              "/data/user/Sonoscribe/Models/speaker-diarization");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::lseendAmi),
              "/data/user/Sonoscribe/Models/ls-eend/ami");
}

TEST(ZeroCopyFeatureProviderTest, chainHandsTheOutputOnUnderTheInputName) {
    auto array = MLMultiArray::make({2}, f32);
    const ZeroCopyFeatureProvider output(MLFeatureDictionary{{"encoded", MLFeatureValue(array)}});
    // An output name that the provider lacks gives nullptr.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(output, "logits", "x"), nullptr);
    const auto next = ZeroCopyFeatureProvider::chain(output, "encoded", "encoder_output");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->featureNames(), (std::set<std::string>{"encoder_output"}));
    // The chained provider hands on the same array object under the new name.
    EXPECT_EQ(next->featureValue("encoder_output")->multiArrayValue(), array);
}

}  // namespace
}  // namespace sonoscribe
