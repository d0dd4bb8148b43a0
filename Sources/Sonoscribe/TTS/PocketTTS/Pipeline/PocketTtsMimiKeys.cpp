/*
 * Discovers the Mimi decoder's feature names. The first output of shape [1, 1, 1920] becomes the
 * audio output, and every multi-array input other than "latent" is recorded as a state along with
 * its shape. Pairing walks canonicalStateOrder: a state takes a same-named output when one exists,
 * and otherwise the front of a queue of still-unpaired outputs of exactly its shape, ordered by
 * trailing number. Failures come from the two DiscoveryError factories.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

namespace sonoscribe {

namespace {

using Shape = std::vector<std::int64_t>;

const Shape kAudioShape = {1, 1, 1920};

}  // namespace

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name,
                                                                                       const Shape& shape) {
    return {Kind::unmatchedStateInput,
            "PocketTTS Mimi decoder: no output of shape " + describeShape(shape) + " for state input '" + name + "'"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const MLModel& model) {
    const MLModelDescription& description = model.modelDescription();
    PocketTtsMimiKeys keys;
    // find_if takes the first matching output in iteration order if several have the audio shape.
    const auto audio = std::find_if(description.outputDescriptionsByName.begin(),
                                    description.outputDescriptionsByName.end(), [](const auto& entry) {
                                        return entry.second.multiArrayConstraint &&
                                               entry.second.multiArrayConstraint->shape == kAudioShape;
                                    });
    // Checked before any state work, so a model lacking audio reports missingAudioOutput even if
    // pairing would also fail.
    if (audio == description.outputDescriptionsByName.end()) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->first;

    for (const auto& [name, input] : description.inputDescriptionsByName) {
        if (name != "latent" && input.multiArrayConstraint) keys.stateShapes[name] = input.multiArrayConstraint->shape;
    }

    std::set<std::string> direct;
    std::map<Shape, std::vector<std::string>> groups;
    for (const auto& [name, output] : description.outputDescriptionsByName) {
        if (name == keys.audioOutput) continue;
        // An output named like an input is reserved for direct pairing and never joins a shape
        // group, so no other state can take it.
        if (keys.stateShapes.contains(name)) {
            direct.insert(name);
        } else if (output.multiArrayConstraint) {
            groups[output.multiArrayConstraint->shape].push_back(name);
        }
    }
    std::map<Shape, std::deque<std::string>> unpaired;
    // Each shape gets a queue sorted by trailing number. For example, outputs "var_12" and "var_9"
    // of one shape queue as var_9, var_12, so the earlier canonical state receives var_9.
    for (auto& [shape, names] : groups) {
        const std::vector<std::string> ordered = PocketTtsLayerKeys::orderedByTrailingNumber(std::move(names));
        unpaired[shape].assign(ordered.begin(), ordered.end());
    }

    for (const std::string_view state : canonicalStateOrder) {
        const std::string name(state);
        const auto shape = keys.stateShapes.find(name);
        // States the model lacks are skipped. Inputs not listed in canonicalStateOrder stay in
        // stateShapes but get no mapping.
        if (shape == keys.stateShapes.end()) continue;
        if (direct.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        const auto group = unpaired.find(shape->second);
        // Thrown when no output of the exact shape remains, including when earlier states in
        // canonical order used them all.
        if (group == unpaired.end() || group->second.empty()) {
            throw DiscoveryError::unmatchedStateInput(name, shape->second);
        }
        keys.stateMapping.push_back({name, group->second.front()});
        group->second.pop_front();
    }
    return keys;
}

}  // namespace sonoscribe
