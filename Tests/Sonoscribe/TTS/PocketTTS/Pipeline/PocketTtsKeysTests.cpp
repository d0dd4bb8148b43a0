/*
 * Checks how PocketTtsLayerKeys and PocketTtsMimiKeys find output names from a model description
 * alone. DescribedModel builds that description from lists of names and shapes, adds a string
 * "label" output, and throws if anything tries to run it. The layer-key tests cover ordering cache
 * outputs by layer and position outputs by trailing number, the refusal messages, and the two name
 * parsers. The Mimi tests pair each decoder state input with an output of the same shape, in
 * canonical state order, and check what happens when the audio output or a state's output is
 * missing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

namespace sonoscribe {
namespace {

using Shape = std::vector<std::int64_t>;
using Features = std::vector<std::pair<std::string, Shape>>;
using Kind = PocketTtsLayerKeys::ModelKind;
using Strings = std::vector<std::string>;

// The cache shape: 2 halves (key, value), 1, 512 slots, 16 and 64.
const Shape kCache = {2, 1, 512, 16, 64};

// A model that only has a description; discovery never runs it.
class DescribedModel final : public MLModel {
public:
    DescribedModel(const Features& inputs, const Features& outputs) : MLModel(describe(inputs, outputs), {}) {}

private:
    // Every listed feature becomes a non-optional multi-array with a shape constraint. The extra
    // string "label" output makes discovery cope with an output that is not an array.
    static MLModelDescription describe(const Features& inputs, const Features& outputs) {
        MLModelDescription description;
        const auto add = [](auto& map, const Features& features) {
            for (const auto& [name, shape] : features) {
                MLFeatureDescription feature{name, MLFeatureType::multiArray, false, MLMultiArrayConstraint{shape}, {}};
                map.emplace(name, std::move(feature));
            }
        };
        add(description.inputDescriptionsByName, inputs);
        add(description.outputDescriptionsByName, outputs);
        description.outputDescriptionsByName.emplace("label", MLFeatureDescription{"label", MLFeatureType::string});
        return description;
    }
    // Prediction throws, so a test fails loudly if discovery ever tries to run the model.
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider&, const MLPredictionOptions&) const override {
        throw MLModelError(MLModelError::Code::generic, "not runnable");
    }
};

// Returns the DiscoveryError message, or "no error" when discovery succeeds. Any other exception
// propagates to the test.
std::string discoveryFailure(const Features& outputs, Kind kind, int layers, const std::string& name) {
    try {
        PocketTtsLayerKeys::discover(DescribedModel({}, outputs), kind, layers, name);
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        return error.what();
    }
    return "no error";
}

TEST(PocketTtsLayerKeys, OrdersCachesByLayerAndPositionsByNumber) {
    const Features outputs = {
        {"new_cache_7", kCache},   {"new_cache_2_y", kCache}, {"cache_3_a", kCache}, {"new_cache_3_z", kCache},
        {"new_cache_1_x", kCache}, {"pos_10", {1}},           {"pos", {1}},          {"var_123", {1}},
        {"pos_9", {1}},            {"var_57", {1}},           {"hidden", {1, 1, 1024}}, {"eos", {1, 1, 1}},
        {"other", {1, 2}},
    };
    const DescribedModel model({}, outputs);
    const PocketTtsLayerKeys cond = PocketTtsLayerKeys::discover(model, Kind::cond, 5, "cond_prefill");
    // The indexed caches come first, in layer order. cache_3_a and new_cache_7 have no layer index
    // but still count as caches, and they are placed after the indexed ones.
    EXPECT_EQ(cond.cacheKeys, (Strings{"new_cache_1_x", "new_cache_2_y", "new_cache_3_z", "cache_3_a", "new_cache_7"}));
    // The one-element outputs are ordered by trailing number, 9, 10, 57, 123, with the numberless
    // "pos" last. The {1, 2} "other" output is not taken.
    EXPECT_EQ(cond.positionKeys, (Strings{"pos_9", "pos_10", "var_57", "var_123", "pos"}));
    // The cond kind does not look for transformer or EOS outputs, so both stay empty even though
    // "hidden" and "eos" exist.
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
    const PocketTtsLayerKeys flow = PocketTtsLayerKeys::discover(model, Kind::flowlm, 5, "flowlm_step");
    EXPECT_EQ(flow.cacheKeys, cond.cacheKeys);
    EXPECT_EQ(flow.transformerOut, "hidden");
    EXPECT_EQ(flow.eosLogit, "eos");
}

TEST(PocketTtsLayerKeys, RefusesModelsWithoutTheExpectedOutputs) {
    Features six;
    // Six caches named with the odd numbers 1, 3, ..., 11.
    for (int i = 0; i < 6; ++i) six.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_x", kCache});
    Features fivePositions = six;
    for (int i = 0; i < 5; ++i) fivePositions.push_back({"var_" + std::to_string(i), {1}});
    Features sixPositions = fivePositions;
    sixPositions.push_back({"var_9", {1}});
    Features eosOnly = sixPositions;
    eosOnly.push_back({"logit", {1, 1, 1}});
    Features five(six.begin(), six.end() - 1);
    EXPECT_EQ(discoveryFailure(five, Kind::cond, 6, "cond_prefill"),
              "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5");
    EXPECT_EQ(discoveryFailure(fivePositions, Kind::cond, 6, "cond_prefill"),
              "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs");
    // With caches and positions complete, the flowlm kind still needs a transformer output. The
    // message reports which of the two flowlm outputs were found.
    EXPECT_EQ(discoveryFailure(eosOnly, Kind::flowlm, 6, "flowlm_step"),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=false, eos=true)");
    EXPECT_EQ(discoveryFailure(sixPositions, Kind::flowlm, 24, "flowlm_step"),
              "PocketTTS layer-key discovery on flowlm_step: expected 24 cache outputs, found 6");
}

TEST(PocketTtsLayerKeys, ReadsNumbersFromNames) {
    const std::pair<const char*, std::optional<std::int64_t>> trailing[] = {
        {"var_57", 57}, {"offset", std::nullopt}, {"x12y", std::nullopt}, {"7", 7}, {"pos_007", 7},
        {"v\u0663", std::nullopt},  // an Arabic-Indic digit is numeric but not a decimal the parser takes
        {"v99999999999999999999", std::nullopt},
    };
    for (const auto& [name, number] : trailing) EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(name), number) << name;
    const std::pair<const char*, std::optional<std::int64_t>> layers[] = {
        {"new_cache_0_a", 0}, {"new_cache_1_a", 0}, {"new_cache_2_b", 0}, {"new_cache_4_b", 1},
        {"new_cache_+5_x", 2}, {"new_cache_-3_c", -2}, {"new_cache__x", std::nullopt}, {"new_cache_7", std::nullopt},
        {"cache_3_a", std::nullopt}, {"new_cache_1e3_a", std::nullopt},
    };
    for (const auto& [name, index] : layers) EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(name), index) << name;
}

// A Mimi decoder description: "latent", every canonical state but `without` with a shape of its own (two share
// one) and, per state, an unnamed output of its shape.
struct MimiFeatures {
    // The decoder's single non-state input, which must not appear among the state shapes.
    Features inputs{{"latent", {1, 32, 1}}};
    // The 1920-value audio output, listed first so the no-audio test can drop it with begin().
    Features outputs{{"var_9000", {1, 1, 1920}}};
};

// Each state's shape and output number come from a counter starting at 100, which still advances
// for the two shared-shape states. The first canonical state therefore gets var_100. Of the two
// shared states, res0 is given var_12 and res1 var_7.
MimiFeatures mimi(const Strings& without = {}) {
    MimiFeatures features;
    int next = 100;
    for (const std::string_view state : PocketTtsMimiKeys::canonicalStateOrder) {
        const std::string name(state);
        if (std::find(without.begin(), without.end(), name) != without.end()) continue;
        const bool shared = name == "res0_conv0_prev" || name == "res1_conv0_prev";
        const Shape shape = shared ? Shape{1, 64, 2} : Shape{1, next, 3};
        features.inputs.push_back({name, shape});
        features.outputs.push_back({"var_" + std::to_string(shared ? (name == "res0_conv0_prev" ? 12 : 7) : next),
                                    shape});
        ++next;
    }
    return features;
}

TEST(PocketTtsMimiKeys, PairsStateInputsWithOutputsByShapeInCanonicalOrder) {
    MimiFeatures features = mimi();
    // An output named like its input pairs directly, though another output of that shape comes first.
    const Shape conv0 = std::find_if(features.inputs.begin(), features.inputs.end(), [](const auto& f) {
                            return f.first == "conv0_prev";
                        })->second;
    // The same-named output is added after an unnamed output of that shape has already been
    // listed, and a further rival output follows it.
    features.outputs.push_back({"conv0_prev", conv0});
    features.outputs.push_back({"a_1", conv0});
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(DescribedModel(features.inputs, features.outputs));
    EXPECT_EQ(keys.audioOutput, "var_9000");
    ASSERT_EQ(keys.stateMapping.size(), 24u);
    EXPECT_EQ(keys.stateShapes.size(), 24u);
    EXPECT_FALSE(keys.stateShapes.contains("latent"));
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(keys.stateMapping[i].input, PocketTtsMimiKeys::canonicalStateOrder[i]);
    }
    const auto output = [&](const std::string& input) {
        for (const auto& pair : keys.stateMapping) {
            if (pair.input == input) return pair.output;
        }
        return std::string();
    };
    EXPECT_EQ(output("conv0_prev"), "conv0_prev");
    EXPECT_EQ(output("upsample_partial"), "var_100");
    // When two states share a shape, their outputs are handed out by ascending number in canonical
    // order, regardless of which input the number was generated for.
    EXPECT_EQ(output("res0_conv0_prev"), "var_7");  // the earlier state takes the lower number
    EXPECT_EQ(output("res1_conv0_prev"), "var_12");

    const MimiFeatures partial = mimi({"attn1_cache", "attn1_offset"});
    // Removing two states is not an error: they are simply left out of the mapping, which shrinks
    // from 24 to 22.
    EXPECT_EQ(PocketTtsMimiKeys::discover(DescribedModel(partial.inputs, partial.outputs)).stateMapping.size(), 22u);
}

TEST(PocketTtsMimiKeys, RefusesDecodersWithoutAudioOrAStateOutput) {
    const auto failure = [](const MimiFeatures& features) {
        try {
            PocketTtsMimiKeys::discover(DescribedModel(features.inputs, features.outputs));
        } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    MimiFeatures noAudio = mimi();
    // The first output is var_9000, the only [1, 1, 1920] one.
    noAudio.outputs.erase(noAudio.outputs.begin());
    EXPECT_EQ(failure(noAudio), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    MimiFeatures unmatched = mimi();
    for (auto& input : unmatched.inputs) {
        // No output has this shape, so conv0_prev cannot be paired and the error names the input
        // and its shape.
        if (input.first == "conv0_prev") input.second = {1, 512, 2};
    }
    EXPECT_EQ(failure(unmatched),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 2] for state input 'conv0_prev'");
}

}  // namespace
}  // namespace sonoscribe
