#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"

namespace sonoscribe {

// A loaded model: its description, the configuration it was loaded with, and predictions.
//
// Loaded models are immutable and shared (std::shared_ptr); prediction() and makeState() may be called from any
// number of threads at once. Core ML's asynchronous prediction is prediction() here: the library's tasks run on
// worker threads, which wait for the result. Errors are thrown as MLModelError.
//
// Implementations override run() and, for stateful models, runWithState(); the public calls are fixed here.
class MLModel {
public:
    virtual ~MLModel() = default;
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    // Loads a compiled model folder ("<Name>.mlmodelc").
    static std::shared_ptr<MLModel> load(const std::filesystem::path& compiledModelFolder,
                                         const MLModelConfiguration& configuration = {});
    // Compiles a model package ("<Name>.mlpackage") into a new compiled bundle in a temporary folder that the
    // caller moves or removes, and returns it. Throws MLModelError.
    static std::filesystem::path compileModel(const std::filesystem::path& modelPackage);

    const MLModelDescription& modelDescription() const noexcept { return description_; }
    const MLModelConfiguration& configuration() const noexcept { return configuration_; }

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const {
        return run(input, options);
    }

    // A new state with every buffer of the state descriptions zero-filled; empty for a stateless model.
    std::shared_ptr<MLState> makeState() const { return newState(); }

    // A prediction that reads and advances `state`. A stateless model ignores its (empty) state.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const {
        return runWithState(input, state, options);
    }

    // One prediction per input set, in order; output backings do not apply to batches.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(const MLBatchProvider& batch,
                                                                const MLPredictionOptions& options = {}) const;

protected:
    MLModel(MLModelDescription description, MLModelConfiguration configuration)
        : description_(std::move(description)), configuration_(std::move(configuration)) {}

    virtual std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                                   const MLPredictionOptions& options) const = 0;
    // Default: a stateless model runs run(); a stateful one must override this.
    virtual std::shared_ptr<MLFeatureProvider> runWithState(const MLFeatureProvider& input, MLState& state,
                                                            const MLPredictionOptions& options) const;
    virtual std::shared_ptr<MLState> newState() const;

private:
    MLModelDescription description_;
    MLModelConfiguration configuration_;
};

}  // namespace sonoscribe
