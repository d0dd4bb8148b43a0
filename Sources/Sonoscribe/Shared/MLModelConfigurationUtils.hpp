#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

struct MLModelConfigurationUtils {
    // Compiles a model package into a new compiled bundle and returns where it put it.
    using PackageCompiler = std::function<std::filesystem::path(const std::filesystem::path& package)>;
    // Opens a compiled bundle.
    using BundleLoader =
        std::function<std::shared_ptr<MLModel>(const std::filesystem::path&, const MLModelConfiguration&)>;

    // The given compute units, with low-precision accumulation on the GPU allowed.
    static MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits);

    // Where downloaded models live: the models base directory (".../Sonoscribe/Models"), or a repository's folder
    // under it. Nothing is checked or created.
    static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

    // Compiles `package`, loads the result and removes it whether or not the load succeeds: nothing is left
    // behind, so every call compiles afresh. MLModel::compileModel and MLModel::load unless others are given;
    // their errors pass through.
    static std::shared_ptr<MLModel> loadPackageOnce(const std::filesystem::path& package,
                                                    const MLModelConfiguration& configuration,
                                                    const PackageCompiler& compiler = {},
                                                    const BundleLoader& loader = {});

    // Compiles `package` into `bundle` unless a bundle stands there, and keeps it. Safe with concurrent callers
    // in this and other processes: the check and the compilation run under an exclusive lock on the bundle's
    // folder (FolderLock), and the compiled bundle is moved in as moveCompiledBundle() does, so nobody sees or
    // deletes a half-written bundle. `beforeCompiling` runs under the lock just before a compilation. Returns
    // the seconds the compilation took, none when nothing was compiled. The compiler's and the file system's
    // errors pass through; nothing of a failed attempt is left behind.
    static std::optional<double> keepCompiledPackage(const std::filesystem::path& package,
                                                     const std::filesystem::path& bundle,
                                                     const PackageCompiler& compiler = {},
                                                     const std::function<void()>& beforeCompiling = {});

    // Moves a freshly compiled bundle to `destination`, where nothing may stand. Across file systems it is
    // copied beside the destination under a temporary name first and renamed when complete, so a half-copied
    // bundle never stands where loads would take it; the source is removed afterwards. Throws
    // std::filesystem::filesystem_error, leaving the destination as it was.
    static void moveCompiledBundle(const std::filesystem::path& compiled, const std::filesystem::path& destination);
};

// The library's asynchronous prediction entry: the model's prediction, which callers on worker threads wait for.
std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options);

}  // namespace sonoscribe
