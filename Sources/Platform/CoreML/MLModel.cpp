/*
 * Supplies MLModel's default batching, stateful prediction and state creation on top of the
 * subclass's run(). Batches loop over run() one input at a time. A stateless model's stateful
 * prediction falls back to run(). newState() sizes every declared state buffer against a memory
 * budget before it allocates any of them.
 */
#include "Platform/CoreML/MLModel.hpp"

#include <optional>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"

namespace sonoscribe {

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(const MLBatchProvider& batch,
                                                                     const MLPredictionOptions& options) const {
    // The backings are cleared on a copy, so the caller's options stay untouched while no batch
    // run receives output backings.
    MLPredictionOptions batchOptions = options;
    batchOptions.outputBackings.clear();
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(batch.count());
    // Every index stays below count(), so features(i) does not throw out_of_range here, and
    // results keep the batch's order.
    for (std::size_t i = 0; i < batch.count(); ++i) {
        results.push_back(run(*batch.features(i), batchOptions));
    }
    return results;
}

std::shared_ptr<MLFeatureProvider> MLModel::runWithState(const MLFeatureProvider& input, MLState& /*state*/,
                                                         const MLPredictionOptions& options) const {
    // This default only passes through for a model with no state descriptions and ignores the
    // state argument; a model that declares any state throws here unless it overrides this.
    if (!description_.stateDescriptionsByName.empty()) {
        throw MLModelError(MLModelError::Code::generic, "stateful prediction is not implemented by this model");
    }
    return run(input, options);
}

std::shared_ptr<MLState> MLModel::newState() const {
    // The bundle declares the buffers' shapes: all of them together are held to the budget before any is made.
    MemoryBudget footprint;
    // The first pass checks each description and adds element size times shape to the budget; a
    // missing constraint throws before anything is allocated.
    for (const auto& [name, description] : description_.stateDescriptionsByName) {
        if (!description.stateConstraint) {
            throw MLModelError(MLModelError::Code::featureType, "state \"" + name + "\" has no buffer description");
        }
        const MLStateConstraint& buffer = *description.stateConstraint;
        const auto bytesPerElement = static_cast<std::int64_t>(elementSize(buffer.dataType));
        footprint.add("state \"" + name + "\"", MemoryBudget::bytesOf(buffer.bufferShape, bytesPerElement));
    }
    if (const std::optional<std::string> excess = footprint.excess()) {
        throw MLModelError(MLModelError::Code::generic, "the model's state buffers " + *excess);
    }
    // The second pass dereferences stateConstraint without checking it, because the first pass
    // already threw for any missing one.
    std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>> buffers;
    for (const auto& [name, description] : description_.stateDescriptionsByName) {
        buffers.emplace(name, MLMultiArray::make(description.stateConstraint->bufferShape,
                                                 description.stateConstraint->dataType));
    }
    return std::make_shared<MLState>(std::move(buffers));
}

}  // namespace sonoscribe
