/*
 * Chooses readings for polyphonic characters with the g2pW classifier. disambiguate encodes the
 * whole character sequence once with the BERT tokenizer. For each target position it calls runOne,
 * which wraps the token arrays and that character's token index as int32 multi-arrays through
 * makeInt32Array, runs the Core ML model and flattens the logits to float32. The highest logit
 * among the catalog's candidates for that character is mapped back to a bopomofo label. The mutex
 * makes whole disambiguate calls run one at a time on the shared model and tokenizer.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include <algorithm>
#include <limits>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
    return {Kind::missingOutput, "g2pW model output '" + name + "' is missing"};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& detail) {
    return {Kind::shapeMismatch, "g2pW shape mismatch: " + detail};
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::size_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::map<std::int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                                    const std::vector<std::int64_t>& targets) {
    std::map<std::int64_t, std::string> result;
    if (targets.empty()) {
        return result;
    }
    // Taken only after the empty check, so a call with no targets never waits on another thread's
    // run.
    const std::lock_guard lock(mutex_);
    // Encoded once for all targets: each run reuses the same three token arrays and only the
    // target token index changes.
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
    for (const std::int64_t position : targets) {
        // tokenPositionForChar can be shorter than chars when the tokenizer truncates, so both
        // bounds must hold before either vector is indexed.
        if (position < 0 || position >= static_cast<std::int64_t>(chars.size()) ||
            position >= static_cast<std::int64_t>(encoded.tokenPositionForChar.size())) {
            continue;
        }
        const auto index = static_cast<std::size_t>(position);
        const std::vector<std::int64_t>* candidates = catalog_.candidates(chars[index]);
        // A character with no catalog entry or an empty candidate list gets no run and no entry in
        // the result.
        if (candidates == nullptr || candidates->empty()) {
            continue;
        }
        const std::vector<float> logits =
            runOne(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                   static_cast<std::int32_t>(encoded.tokenPositionForChar[index]));
        // Starting at negative infinity lets the first in-range candidate always win, and the
        // strict comparison keeps the earlier candidate on ties. If no candidate index falls
        // inside logits, best stays the first candidate.
        std::int64_t best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const std::int64_t candidate : *candidates) {
            if (candidate >= 0 && candidate < static_cast<std::int64_t>(logits.size()) &&
                logits[static_cast<std::size_t>(candidate)] > bestScore) {
                best = candidate;
                bestScore = logits[static_cast<std::size_t>(candidate)];
            }
        }
        // A label the catalog cannot map to bopomofo leaves the position out of the result.
        if (std::optional<std::string> label = catalog_.bopomofo(best)) {
            result[position] = std::move(*label);
        }
    }
    return result;
}

std::vector<float> MandarinG2pwModel::runOne(const std::vector<std::int32_t>& inputIds,
                                             const std::vector<std::int32_t>& attentionMask,
                                             const std::vector<std::int32_t>& tokenTypeIds,
                                             std::int32_t targetPosition) const {
    // Batch of one. All three sequence inputs share the shape [1, N], with N the token count, so
    // makeInt32Array throws if their lengths differ.
    const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(inputIds.size())};
    const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"input_ids", makeInt32Array(inputIds, shape)},
        {"attention_mask", makeInt32Array(attentionMask, shape)},
        {"token_type_ids", makeInt32Array(tokenTypeIds, shape)},
        {"target_position", makeInt32Array({targetPosition}, {1})},
    });
    const std::shared_ptr<MLFeatureProvider> output = model_->prediction(input);
    // A null provider, a missing "logits" feature and a feature that is not a multi-array all end
    // in the same missing-output error.
    const std::optional<MLFeatureValue> logits = output ? output->featureValue("logits") : std::nullopt;
    if (!logits || !logits->multiArrayValue()) {
        throw InferenceError::missingOutput("logits");
    }
    return flatten(*logits->multiArrayValue());
}

std::shared_ptr<MLMultiArray> MandarinG2pwModel::makeInt32Array(const std::vector<std::int32_t>& values,
                                                                const std::vector<std::int64_t>& shape) {
    // Product of the dimensions: shape {1, 5} needs exactly five values.
    std::int64_t elements = 1;
    for (const std::int64_t dimension : shape) {
        elements *= dimension;
    }
    // An empty shape is rejected on its own, because its product would be 1; the message then
    // reports 0 expected elements.
    if (shape.empty() || elements != static_cast<std::int64_t>(values.size())) {
        throw InferenceError::shapeMismatch("expected " + std::to_string(shape.empty() ? 0 : elements) +
                                            " elements for shape " + describeShape(shape) + ", got " +
                                            std::to_string(values.size()));
    }
    std::shared_ptr<MLMultiArray> array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    // The values fill the storage in order, so values[i] becomes the i-th stored element.
    std::copy(values.begin(), values.end(), array->storage<std::int32_t>().begin());
    return array;
}

std::vector<float> MandarinG2pwModel::flatten(const MLMultiArray& array) {
    // Reads all count() elements as float32, whatever the array's element type.
    return readFloat32Values(array, array.count(), "g2pW logits");
}

}  // namespace sonoscribe
