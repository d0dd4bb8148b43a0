#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Runtime/ProgramModel.hpp"

namespace sonoscribe {

// Every compiled bundle runs on the CPU interpreter, whatever compute units the configuration names.
std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& compiledModelFolder,
                                       const MLModelConfiguration& configuration) {
    return ProgramModel::load(compiledModelFolder, configuration);
}

}  // namespace sonoscribe
