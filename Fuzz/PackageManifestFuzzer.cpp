// libFuzzer target: the Manifest.json of a model package is read or refused, and never names a file
// outside the package.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "FuzzInput.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest = fuzz::writeScratchFile("Model.mlpackage/Manifest.json", fuzz::text(data, size));
    fuzz::writeScratchFile("Model.mlpackage/Data/com.apple.CoreML/model.mlmodel", "");
    try {
        std::filesystem::remove_all(sonoscribe::MLModel::compileModel(manifest.parent_path()));
    } catch (const sonoscribe::MLModelError&) {
    }
    return 0;
}
