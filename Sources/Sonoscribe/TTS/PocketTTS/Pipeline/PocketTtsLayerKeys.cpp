/*
 * Finds the output names of a PocketTTS transformer model by comparing each multi-array output's
 * whole shape against four fixed shapes. It then orders the per-layer lists so that element i
 * belongs to layer i. Cache names sort by the layer number derived from their "new_cache_<N>_"
 * prefix, and position names by the digits that end them, both through sortByNumber. discover
 * checks the list sizes against the expected layer count and, for the flow-LM step, that both
 * single outputs exist; otherwise it throws a DiscoveryError built by one of the three factories.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using Shape = std::vector<std::int64_t>;

// Shapes are compared as whole vectors, so a cache output differing in any dimension or in rank is
// not counted, and discover then fails with shapeMismatch.
const Shape kCacheShape = {2, 1, 512, 16, 64};
const Shape kPositionShape = {1};
const Shape kTransformerShape = {1, 1, 1024};
const Shape kEosShape = {1, 1, 1};

constexpr std::string_view kCachePrefix = "new_cache_";

// Sorts names by (number, name), a missing number counting as the largest.
template <typename Number>
void sortByNumber(std::vector<std::string>& names, Number&& number) {
    // std::sort on pairs compares the number first and the name second, so equal numbers break
    // ties alphabetically. A missing number becomes int64 max and sorts after every numbered name.
    // For example, "pos", "pos_10", "pos_9" get keys max, 10, 9 and come out as pos_9, pos_10,
    // pos.
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names) {
        // number(name) is evaluated before emplace_back builds the pair, so it reads the name
        // before the move; the moved-from strings are discarded by the clear below.
        keyed.emplace_back(number(name).value_or(std::numeric_limits<std::int64_t>::max()), std::move(name));
    }
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& entry : keyed) names.push_back(std::move(entry.second));
}

// Renders the found/missing flags in the missingFlowLMOutputs message.
std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                     int expectedLayers,
                                                                                     int actualCaches) {
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                     std::to_string(expectedLayers) + " cache outputs, found " +
                                     std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                        int cacheCount,
                                                                                        int positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                        std::to_string(cacheCount) + " cache outputs but " +
                                        std::to_string(positionCount) + " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(
    const std::string& modelName, bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                            flag(hasTransformer) + ", eos=" + flag(hasEos) + ")"};
}

// Walks grapheme clusters from the end while each is a number character, prepending each one to
// the run. For "var_57", '7' then '5' are taken and '_' stops the walk, giving "57". Whether the
// run parses is left to StringUtils::integerValue.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(name);
    std::string run;
    for (auto it = characters.rbegin(); it != characters.rend() && UnicodeText::isNumberCharacter(*it); ++it) {
        run.insert(0, *it);
    }
    return StringUtils::integerValue(run);  // none for an empty run
}

std::vector<std::string> PocketTtsLayerKeys::orderedByTrailingNumber(std::vector<std::string> names) {
    sortByNumber(names, trailingNumber);
    return names;
}

// For example, "new_cache_7_k" gives rest "7_k", so N = 7 and the result is (7 - 1) / 2 = 3;
// "new_cache_8_v" also gives 3, so the two outputs sharing a layer tie on the number and are
// ordered by name. Names without the prefix or without an underscore after the number give none
// and sort last.
std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    if (!name.starts_with(kCachePrefix)) return std::nullopt;
    const std::string_view rest = name.substr(kCachePrefix.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto number = StringUtils::integerValue(rest.substr(0, underscore));
    if (!number) return std::nullopt;
    // (N - 1) / 2 truncating toward zero, without overflowing at the smallest N.
    if (*number == std::numeric_limits<std::int64_t>::min()) return *number / 2;
    return (*number - 1) / 2;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const MLModel& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
    PocketTtsLayerKeys keys;
    for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName) {
        if (!description.multiArrayConstraint) continue;
        const Shape& shape = description.multiArrayConstraint->shape;
        // Outputs without a multi-array constraint or with any other shape are ignored.
        if (shape == kCacheShape) {
            keys.cacheKeys.push_back(name);
        } else if (shape == kPositionShape) {
            keys.positionKeys.push_back(name);
        } else if (shape == kTransformerShape) {
            // A later output of the same shape replaces an earlier one; only the last visited is
            // kept.
            keys.transformerOut = name;
        } else if (shape == kEosShape) {
            keys.eosLogit = name;
        }
    }
    sortByNumber(keys.cacheKeys, cacheLayerIndex);
    keys.positionKeys = orderedByTrailingNumber(std::move(keys.positionKeys));
    const auto caches = static_cast<int>(keys.cacheKeys.size());
    // The cache count is checked first, so a model wrong in both counts reports shapeMismatch.
    if (caches != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
    const auto positions = static_cast<int>(keys.positionKeys.size());
    if (positions != expectedLayers) throw DiscoveryError::positionMismatch(modelName, caches, positions);
    // For the conditioning model, any transformer or EOS outputs that were found are cleared, so
    // callers always see them absent, and only the two list sizes are checked.
    if (kind == ModelKind::cond) {
        keys.transformerOut.reset();
        keys.eosLogit.reset();
        return keys;
    }
    if (!keys.transformerOut || !keys.eosLogit) {
        throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(),
                                                   keys.eosLogit.has_value());
    }
    return keys;
}

}  // namespace sonoscribe
