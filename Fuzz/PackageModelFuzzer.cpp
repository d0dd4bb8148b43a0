// libFuzzer target: the protobuf model.mlmodel of a package is translated or refused, never read out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "FuzzInput.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The manifest is fixed and names root item "A" at com.apple.CoreML/model.mlmodel under Data,
    // so only the model bytes vary from run to run.
    const auto manifest = fuzz::writeScratchFile("Model.mlpackage/Manifest.json", R"({
        "fileFormatVersion": "1.0.0",
        "itemInfoEntries": {"A": {"author": "com.apple.CoreML", "description": "CoreML Model Specification",
                                  "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"}},
        "rootModelIdentifier": "A"})");
    // The fuzz input becomes model.mlmodel. Each run writes it again, replacing the previous
    // input.
    fuzz::writeScratchFile("Model.mlpackage/Data/com.apple.CoreML/model.mlmodel", fuzz::text(data, size));
    try {
        // The path compileModel returns is removed so that output does not pile up across runs.
        // MLModelError is the only refusal the target accepts.
        std::filesystem::remove_all(sonoscribe::MLModel::compileModel(manifest.parent_path()));
    } catch (const sonoscribe::MLModelError&) {
    }
    return 0;
}
