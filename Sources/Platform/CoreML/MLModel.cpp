#include "Platform/CoreML/MLModel.hpp"

#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe {

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(const MLBatchProvider& batch,
                                                                     const MLPredictionOptions& options) const {
    MLPredictionOptions batchOptions = options;
    batchOptions.outputBackings.clear();
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(batch.count());
    for (std::size_t i = 0; i < batch.count(); ++i) {
        results.push_back(run(*batch.features(i), batchOptions));
    }
    return results;
}

std::shared_ptr<MLFeatureProvider> MLModel::runWithState(const MLFeatureProvider& input, MLState& /*state*/,
                                                         const MLPredictionOptions& options) const {
    if (!description_.stateDescriptionsByName.empty()) {
        throw MLModelError(MLModelError::Code::generic, "stateful prediction is not implemented by this model");
    }
    return run(input, options);
}

std::shared_ptr<MLState> MLModel::newState() const {
    std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>> buffers;
    for (const auto& [name, description] : description_.stateDescriptionsByName) {
        if (!description.stateConstraint) {
            throw MLModelError(MLModelError::Code::featureType, "state \"" + name + "\" has no buffer description");
        }
        buffers.emplace(name, MLMultiArray::make(description.stateConstraint->bufferShape,
                                                 description.stateConstraint->dataType));
    }
    return std::make_shared<MLState>(std::move(buffers));
}

}  // namespace sonoscribe
