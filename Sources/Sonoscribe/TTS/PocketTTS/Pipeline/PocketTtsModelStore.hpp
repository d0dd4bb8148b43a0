#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsPrecision.hpp"

namespace sonoscribe {

// Everything PocketTTS loads from disk for one language pack and precision: the four models (the conditioning
// prefill also serves as the conditioning step), their feature names, the constants, named voices, and the Mimi
// encoder when cloning is asked for. Missing files are fetched through PocketTtsResourceDownloader.
//
// Operations run one at a time (one mutex held through each, downloads included). A load commits models, keys
// and constants together once all succeeded, so a failed load leaves the store unloaded and may be retried.
class PocketTtsModelStore {
public:
    // Loads one compiled bundle; MLModel::load unless a caller supplies another.
    using ModelLoader =
        std::function<std::shared_ptr<MLModel>(const std::filesystem::path&, const MLModelConfiguration&)>;

    // What synthesis reads, each absent until loaded.
    struct Contents {
        std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle;
        std::shared_ptr<MLModel> condStepModel;
        std::shared_ptr<MLModel> condPrefillModel;
        std::shared_ptr<MLModel> flowlmStepModel;
        std::shared_ptr<MLModel> flowDecoderModel;
        std::shared_ptr<MLModel> mimiDecoderModel;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiDecoderKeys;
        std::optional<std::filesystem::path> languageRootDirectory;
    };

    // `directory` is the base folder of "Models" (none: the synthesis cache). Touches no file.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, ModelLoader loader = {});

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }

    // Downloads what is missing and loads models, feature names and constants; nothing when already loaded.
    void loadIfNeeded();
    void loadMimiEncoderIfNeeded();

    // Each throws PocketTTSError::modelNotFound while its part is not loaded.
    std::shared_ptr<MLModel> condStep() const;
    std::shared_ptr<MLModel> condPrefill() const;
    std::shared_ptr<MLModel> flowlmStep() const;
    std::shared_ptr<MLModel> flowDecoder() const;
    std::shared_ptr<MLModel> mimiDecoder() const;
    std::shared_ptr<MLModel> mimiEncoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    // The language folder (…/v2.1/<language>).
    std::filesystem::path repoDir() const;
    bool hasCondPrefill() const;
    Contents contents() const;

    // A named voice, cached by the name as given; downloaded when missing. Throws modelNotFound before loading.
    PocketTtsVoiceData voiceData(std::string_view voice);
    // Clone voices with the loaded Mimi encoder (modelNotFound before loadMimiEncoderIfNeeded()); not cached.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    // Whether the encoder bundle is on disk beside the loaded language pack; loads nothing.
    bool isMimiEncoderAvailable() const;

private:
    std::shared_ptr<MLModel> loadModel(const std::filesystem::path& bundle, MLComputeUnits units) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    ModelLoader loader_;
    Contents contents_;
    std::shared_ptr<MLModel> mimiEncoderModel_;
    std::map<std::string, PocketTtsVoiceData, std::less<>> voiceCache_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsLanguage language_;
    PocketTtsPrecision precision_;
};

}  // namespace sonoscribe
