/*
 * Wraps model compilation and loading. loadPackageOnce compiles into a scratch location and
 * deletes it after loading. keepCompiledPackage compiles once under a folder lock and moves the
 * result into place through moveCompiledBundle. Both accept injected compiler and loader functions
 * and fall back to MLModel's own when these are empty. Compiled output is cleaned up on every
 * failure path before the error is rethrown.
 */
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

#include <chrono>
#include <system_error>

#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Platform/Foundation/FolderLock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

namespace sonoscribe {

MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits computeUnits) {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    return repo ? modelsBaseDirectory() / repo->folderName() : modelsBaseDirectory();
}

std::shared_ptr<MLModel> MLModelConfigurationUtils::loadPackageOnce(const std::filesystem::path& package,
                                                                   const MLModelConfiguration& configuration,
                                                                   const PackageCompiler& compiler,
                                                                   const BundleLoader& loader) {
    const std::filesystem::path compiled = compiler ? compiler(package) : MLModel::compileModel(package);
    // Removal errors are ignored so that cleanup never replaces the load's own result or
    // exception.
    const auto removeCompiled = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(compiled, ignored);
    };
    try {
        auto model = loader ? loader(compiled, configuration) : MLModel::load(compiled, configuration);
        removeCompiled();
        return model;
    } catch (...) {
        removeCompiled();
        throw;
    }
}

std::optional<double> MLModelConfigurationUtils::keepCompiledPackage(const std::filesystem::path& package,
                                                                    const std::filesystem::path& bundle,
                                                                    const PackageCompiler& compiler,
                                                                    const std::function<void()>& beforeCompiling) {
    const FolderLock lock(bundle.parent_path());
    // The check runs only after the lock is taken, so a caller that waited for another's
    // compilation returns none instead of compiling again.
    if (ModelFilePresence::isPresent(bundle)) return std::nullopt;  // another loader kept it meanwhile
    if (beforeCompiling) beforeCompiling();
    const auto started = std::chrono::steady_clock::now();
    const std::filesystem::path compiled = compiler ? compiler(package) : MLModel::compileModel(package);
    // Only the compilation is timed; the move that follows is not counted.
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    try {
        moveCompiledBundle(compiled, bundle);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(compiled, ignored);
        throw;
    }
    return seconds.count();
}

void MLModelConfigurationUtils::moveCompiledBundle(const std::filesystem::path& compiled,
                                                   const std::filesystem::path& destination) {
    namespace fs = std::filesystem;
    std::error_code renameError;
    fs::rename(compiled, destination, renameError);
    if (!renameError) return;
    // Only a cross-device failure falls back to copying; any other rename error is reported as it
    // stands.
    if (renameError != std::errc::cross_device_link) {
        throw fs::filesystem_error("cannot move compiled bundle", compiled, destination, renameError);
    }
    // For a destination "m.mlmodelc" the copy goes to ".m.mlmodelc.partial-<uuid>" in the same
    // folder. The final rename then stays on one file system, and concurrent movers do not share a
    // name.
    const fs::path partial = destination.parent_path() / std::string(".")
                                                             .append(destination.filename().string())
                                                             .append(".partial-")
                                                             .append(UUID::random().uuidString());
    std::error_code ignored;
    try {
        fs::copy(compiled, partial, fs::copy_options::recursive);
        fs::rename(partial, destination);
    } catch (...) {
        fs::remove_all(partial, ignored);
        throw;
    }
    // The source is removed only after the rename has succeeded; a failure here is ignored because
    // the bundle is already in place.
    fs::remove_all(compiled, ignored);
}

std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options) {
    // Forwards directly to the model's own prediction with the given options.
    return model.prediction(input, options);
}

}  // namespace sonoscribe
