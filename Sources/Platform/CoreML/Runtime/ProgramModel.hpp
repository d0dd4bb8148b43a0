#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Runtime/PreparedProgram.hpp"

namespace sonoscribe {

// An MLModel backed by the CPU interpreter: one prepared function of a compiled ML Program bundle.
//
// Inputs are read through their strides and converted to the element types the program declares;
// outputs are computed into the interpreter's own tensors and only then copied into new arrays or into
// the caller's output backings, so a backing may alias an input. Predictions keep all their values in
// their own frame, so any number may run at once.
class ProgramModel final : public MLModel {
public:
    // Throws MLModelError (io) naming the bundle when it cannot be read or prepared.
    static std::shared_ptr<ProgramModel> load(const std::filesystem::path& folder,
                                              const MLModelConfiguration& configuration);

private:
    struct Input {
        std::string name;
        mil::TypeSpec type;  // as the program declares it
        MLFeatureDescription description;
    };
    struct Output {
        std::string name;
        MLMultiArrayDataType dataType;
    };
    struct StateSlot {
        std::string name;
        mil::TypeSpec type;
    };

    ProgramModel(MLModelDescription description, MLModelConfiguration configuration, std::string bundleName,
                 std::shared_ptr<const mil::PreparedProgram> program, std::vector<Input> inputs,
                 std::vector<Output> outputs, std::vector<StateSlot> states);

    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override;
    std::shared_ptr<MLFeatureProvider> runWithState(const MLFeatureProvider& input, MLState& state,
                                                    const MLPredictionOptions& options) const override;

    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options) const;
    mil::Tensor readInput(const Input& input, const MLFeatureProvider& provider) const;

    std::string bundleName_;
    std::shared_ptr<const mil::PreparedProgram> program_;
    std::vector<Input> inputs_;
    std::vector<Output> outputs_;
    std::vector<StateSlot> states_;
};

}  // namespace sonoscribe
