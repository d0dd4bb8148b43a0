#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe {

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& compiledModelFolder,
                                       const MLModelConfiguration& /*configuration*/) {
    throw MLModelError(MLModelError::Code::generic,
                       "model runtime not available: cannot load " + compiledModelFolder.string());
}

}  // namespace sonoscribe
