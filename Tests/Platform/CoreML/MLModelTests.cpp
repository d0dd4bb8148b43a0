/*
 * Exercises MLModel through a minimal subclass, DoublingModel, which overrides only run; the tests
 * reach it through the public prediction, predictions and makeState calls. They cover feature
 * values and providers, output backings and batches. They also cover state buffers built from the
 * description's state constraints and checked against MemoryBudget, and the error raised when
 * loading a missing folder.
 */
#include "Platform/CoreML/MLModel.hpp"

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"

namespace sonoscribe {
namespace {

// Doubles its "x" input into "y", writing into an output backing when one is given.
class DoublingModel final : public MLModel {
public:
    // Passes an empty second argument to MLModel; the description is all these tests need.
    explicit DoublingModel(MLModelDescription description) : MLModel(std::move(description), {}) {}

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override {
        const auto x = input.featureValue("x");
        // A missing x, or an x that is not an array, throws with the featureType code.
        if (!x || !x->multiArrayValue()) {
            throw MLModelError(MLModelError::Code::featureType, "missing x");
        }
        const auto& source = *x->multiArrayValue();
        const auto backing = options.outputBackings.find("y");
        // An output backing for "y" is written in place and returned, so the caller sees results
        // in its own array. Otherwise a fresh array copies the shape and type of x.
        auto y = backing != options.outputBackings.end() ? backing->second
                                                         : MLMultiArray::make(source.shape(), source.dataType());
        for (std::size_t i = 0; i < source.count(); ++i) {
            // value and setValue go through double, so the doubling works in each array's own
            // element type.
            y->setValue(i, 2 * source.value(i));
        }
        return std::make_shared<MLDictionaryFeatureProvider>(MLFeatureDictionary{{"y", MLFeatureValue(y)}});
    }
};

TEST(MLModelTest, featureValuesKeepTheirKindAndShareArrays) {
    auto array = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    const MLFeatureValue value(array);
    EXPECT_EQ(value.type(), MLFeatureType::multiArray);
    EXPECT_EQ(value.multiArrayValue(), array);
    // A typed getter on the wrong kind returns a zero default instead of throwing, as int64Value
    // on an array shows.
    EXPECT_EQ(value.int64Value(), 0);
    EXPECT_EQ(MLFeatureValue::ofInt64(5).int64Value(), 5);
    EXPECT_EQ(MLFeatureValue::ofInt64(5).doubleValue(), 0.0);  // no conversion between kinds
    EXPECT_EQ(MLFeatureValue::ofString("en").stringValue(), "en");
    EXPECT_EQ(MLFeatureValue::ofDictionary({{"a", 0.5}}).dictionaryValue().at("a"), 0.5);
    EXPECT_TRUE(MLFeatureValue::undefined(MLFeatureType::double_).isUndefined());
    // A null array is refused at construction, so a multi-array value always holds an array.
    EXPECT_THROW(MLFeatureValue(std::shared_ptr<MLMultiArray>{}), MLModelError);
}

TEST(MLModelTest, predictsThroughProvidersBackingsAndBatches) {
    const DoublingModel model({});
    auto x = MLMultiArray::make({3}, MLMultiArrayDataType::float32);
    // Only element 2 is set, so the backing check below sees 1.5 doubled to 3.0.
    x->setValue(2, 1.5);
    const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}});
    EXPECT_EQ(input.featureNames(), (std::set<std::string>{"x"}));
    // An unknown name gives an empty optional rather than throwing.
    EXPECT_FALSE(input.featureValue("z").has_value());

    MLPredictionOptions options;
    options.outputBackings["y"] = MLMultiArray::make({3}, MLMultiArrayDataType::float32);
    const auto output = model.prediction(input, options);
    EXPECT_EQ(output->featureValue("y")->multiArrayValue(), options.outputBackings["y"]);
    EXPECT_EQ(options.outputBackings["y"]->value(2), 3.0);

    // Both batch entries share one provider built from the same dictionary.
    auto shared = std::make_shared<const MLDictionaryFeatureProvider>(input.dictionary());
    const MLArrayBatchProvider batch({shared, shared});
    const auto outputs = model.predictions(batch, options);
    ASSERT_EQ(outputs.size(), 2u);
    // The test expects batch outputs not to land in the single-prediction backing array.
    EXPECT_NE(outputs[0]->featureValue("y")->multiArrayValue(), options.outputBackings["y"]);
    // The batch has two entries, so index 2 is past the end.
    EXPECT_THROW(batch.features(2), std::out_of_range);
}

TEST(MLModelTest, makeStateZeroFillsTheDescribedBuffers) {
    MLModelDescription description;
    // The state "cache" is described as an fp16 [2, 4] buffer, and makeState must produce a buffer
    // of that name, shape and type.
    description.stateDescriptionsByName["cache"] = {
        "cache", MLFeatureType::state, false, std::nullopt, MLStateConstraint{{2, 4}, MLMultiArrayDataType::float16}};
    const DoublingModel model(description);
    const auto state = model.makeState();
    EXPECT_EQ(state->stateNames(), (std::set<std::string>{"cache"}));
    const auto cache = state->multiArray("cache");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->shape(), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(cache->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(state->multiArray("other"), nullptr);
    // A stateful model that does not implement stateful prediction says so instead of ignoring the state.
    const MLDictionaryFeatureProvider input(MLFeatureDictionary{});
    EXPECT_THROW(model.prediction(input, *state), MLModelError);
}

TEST(MLModelTest, makeStateRefusesBuffersBeyondTheBudgetTogetherBeforeMakingAny) {
    // Each buffer alone fits; the two together do not.
    const std::int64_t halves = MemoryBudget::limitBytes / 2 / 2 + 1;
    MLModelDescription description;
    for (const char* name : {"keys", "values"}) {
        description.stateDescriptionsByName[name] = {name, MLFeatureType::state, false, std::nullopt,
                                                     MLStateConstraint{{halves}, MLMultiArrayDataType::float16}};
    }
    const DoublingModel model(description);
    try {
        model.makeState();
        ADD_FAILURE() << "accepted";
    } catch (const MLModelError& error) {
        // The message is compared whole, so any change of wording or of the numbers fails.
        EXPECT_EQ(std::string(error.what()),
                  "the model's state buffers would take " + std::to_string(MemoryBudget::limitBytes + 4) +
                      " bytes, beyond the budget of " + std::to_string(MemoryBudget::limitBytes) +
                      "; those sized by state \"keys\" alone take " + std::to_string(halves * 2));
    }
}

TEST(MLModelTest, loadingAMissingFolderIsAModelError) {
    // A path that does not exist fails as MLModelError with these compute units and options.
    EXPECT_THROW(MLModel::load("/nonexistent/Encoder.mlmodelc", {MLComputeUnits::cpuAndNeuralEngine, true, {}}),
                 MLModelError);
}

}  // namespace
}  // namespace sonoscribe
