#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonoscribe {

// Reads one multilingual variant folder (metadata.json, tokenizer.json and the models, each a compiled bundle or
// a package) into a model set, for StreamingNemotronMultilingualAsrManager. Two ways:
// - shared: for preloadShared; packages are compiled for this load only, the joint-batched model may take a
//   compute-unit override, and the set is checked to have a usable decode path;
// - own: for loadModels; packages are compiled once and kept beside themselves, and every model may take its
//   own compute-unit override.
class NemotronMultilingualModelSetLoader {
public:
    using ModelLoader = StreamingNemotronMultilingualAsrManager::ModelLoader;
    using ModelCompiler = StreamingNemotronMultilingualAsrManager::ModelCompiler;

    // StreamingNemotronMultilingualAsrManager::computeUnitOverride.
    static MLModelConfiguration computeUnitOverride(std::string_view name, const MLModelConfiguration& base,
                                                    const AppLogger& logger);
    // CPU and Neural Engine with low-precision GPU accumulation allowed.
    static MLModelConfiguration defaultConfiguration();
    static std::shared_ptr<MLModel> defaultLoad(const std::filesystem::path& path,
                                                const MLModelConfiguration& configuration);
    // Metadata, vocabulary, preprocessor, encoder and a decode path are all there in full.
    static bool variantComplete(const std::filesystem::path& folder);
    // The speculative window of a batched joint: axis 1 of its "encoder_proj" input [1, K, W], when declared and
    // positive.
    static std::optional<std::int64_t> batchedWindow(const MLModel& batchedJoint);
    static bool declaresState(const std::shared_ptr<MLModel>& model);

    // An empty loader is defaultLoad; an empty compiler is MLModel::compileModel.
    NemotronMultilingualModelSetLoader(ModelLoader loader, ModelCompiler compiler, const AppLogger& logger);

    SharedNemotronMultilingualModels loadShared(const std::filesystem::path& directory,
                                                const MLModelConfiguration& configuration) const;
    SharedNemotronMultilingualModels loadOwn(const std::filesystem::path& directory,
                                             const MLModelConfiguration& configuration) const;

private:
    // A compiled bundle to load: the folder's own, or a freshly compiled one that is removed after loading.
    struct LocatedBundle {
        std::filesystem::path path;
        bool temporary = false;
    };
    LocatedBundle locateModelBundle(const std::filesystem::path& directory, std::string_view compiled,
                                    std::string_view uncompiled) const;
    std::shared_ptr<MLModel> loadBundle(const LocatedBundle& bundle, const MLModelConfiguration& configuration) const;
    // Logs whether the smart speculative decode will run (SONOSCRIBE_ENABLE_SMART_SPECULATIVE and the assets).
    void logSpeculativeDecode(const SharedNemotronMultilingualModels& set) const;

    ModelLoader loader_;
    ModelCompiler compiler_;
    const AppLogger& logger_;
};

}  // namespace sonoscribe
