#include <system_error>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe {

// The runtime executes the MIL text of compiled bundles; a package stores its program as a binary protobuf
// that this runtime does not translate, so packages are refused with a clear error instead of being half-read.
// The model hub ships compiled bundles for every model this library loads.
std::filesystem::path MLModel::compileModel(const std::filesystem::path& modelPackage) {
    std::error_code error;
    if (!std::filesystem::is_directory(modelPackage, error)) {
        throw MLModelError(MLModelError::Code::io, "no model package at " + modelPackage.string());
    }
    throw MLModelError(MLModelError::Code::io,
                       "cannot compile " + modelPackage.filename().string() +
                           ": model packages (.mlpackage) cannot be compiled on this platform; provide the "
                           "compiled bundle (.mlmodelc)");
}

}  // namespace sonoscribe
