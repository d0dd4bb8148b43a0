/*
 * Loads and hands out one PocketTTS language pack, with every operation under a single mutex.
 * loadIfNeeded downloads missing files, then loads the four bundles (reusing the prefill model as
 * the conditioning step). It discovers their feature names, reads the constants into a local
 * Contents, and assigns that to contents_ only at the end. Accessors copy shared pointers out
 * under the lock and, through required(), throw modelNotFound while a part is absent. The Mimi
 * encoder is loaded separately for cloning, and named voices are cached by name after their first
 * download.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include <chrono>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Sonoscribe/TTS/TtsConstants.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;

namespace {

constexpr std::string_view kEncoderNotLoaded = "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";

// Works for both shared_ptr and optional, since it needs only a boolean test. It returns a
// reference, so callers copy the pointer or dereference the optional.
template <typename Value>
const Value& required(const Value& value, std::string_view missing) {
    if (!value) throw PocketTTSError::modelNotFound(std::string(missing));
    return value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, ModelLoader loader)
    : logger_(std::string(TtsConstants::logSubsystem), "PocketTtsModelStore"),
      loader_(std::move(loader)),
      directory_(std::move(directory)),
      language_(language),
      precision_(precision) {}

// A supplied loader replaces MLModel::load for every bundle. The log line is written only after
// the load returns, so a throwing load logs nothing; compute units are logged as the enum's
// integer value.
std::shared_ptr<MLModel> PocketTtsModelStore::loadModel(const fs::path& bundle, MLComputeUnits units) const {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    auto model = loader_ ? loader_(bundle, configuration) : MLModel::load(bundle, configuration);
    logger_.info("Loaded " + bundle.filename().string() + " (computeUnits=" +
                 std::to_string(static_cast<int>(units)) + ")");
    return model;
}

void PocketTtsModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    // condStepModel serves as the loaded flag; it is set only by the final assignment to
    // contents_.
    if (contents_.condStepModel) return;
    // The download runs while the mutex is held, so every other call on the store waits for it.
    const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_);
    // Only the language folder is committed before loading. After a failed load, repoDir and
    // voiceData can work while the model accessors still throw.
    contents_.languageRootDirectory = root;

    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(language_.rawValue()) +
                 ", precision=" + std::string(toString(precision_)) + ")...");
    const auto start = std::chrono::steady_clock::now();
    Contents loaded;
    loaded.languageRootDirectory = root;
    loaded.condPrefillModel = loadModel(root / Names::condPrefillFile, MLComputeUnits::all);
    // The same model object; no second bundle is loaded.
    loaded.condStepModel = loaded.condPrefillModel;
    loaded.flowlmStepModel = loadModel(root / Names::flowlmStepFileFor(precision_), MLComputeUnits::all);
    loaded.flowDecoderModel = loadModel(root / Names::flowDecoderFusedFile, MLComputeUnits::all);
    loaded.mimiDecoderModel = loadModel(root / Names::mimiDecoderFile, MLComputeUnits::cpuOnly);

    const int layers = language_.transformerLayers();
    loaded.condLayerKeys = PocketTtsLayerKeys::discover(*loaded.condPrefillModel, PocketTtsLayerKeys::ModelKind::cond,
                                                        layers, std::string(Names::condPrefill));
    loaded.flowlmLayerKeys = PocketTtsLayerKeys::discover(
        *loaded.flowlmStepModel, PocketTtsLayerKeys::ModelKind::flowlm, layers, std::string(Names::flowlmStep));
    // A copy of the conditioning keys, since the prefill and step model are the same object.
    loaded.condPrefillLayerKeys = loaded.condLayerKeys;
    loaded.mimiDecoderKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
    logger_.info("All PocketTTS models loaded in " + fixedDecimalText(secondsSince(start), 2) + "s");

    // Constants are read last; if this throws, the models loaded above are discarded with the
    // local Contents.
    loaded.constantsBundle = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");
    contents_ = std::move(loaded);
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    const std::lock_guard lock(mutex_);
    // The encoder lives outside contents_ and is not part of the load commit, so it can be loaded
    // before or after the language pack.
    if (mimiEncoderModel_) return;
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndGPU;
    mimiEncoderModel_ = loader_ ? loader_(encoder, configuration) : MLModel::load(encoder, configuration);
    logger_.info("Mimi encoder loaded in " + fixedDecimalText(secondsSince(start), 2) + "s");
}

std::shared_ptr<MLModel> PocketTtsModelStore::condStep() const {
    const std::lock_guard lock(mutex_);
    return required(contents_.condStepModel, "PocketTTS cond_step model not loaded");
}

std::shared_ptr<MLModel> PocketTtsModelStore::condPrefill() const {
    const std::lock_guard lock(mutex_);
    return required(contents_.condPrefillModel, "PocketTTS cond_prefill model not loaded");
}

std::shared_ptr<MLModel> PocketTtsModelStore::flowlmStep() const {
    const std::lock_guard lock(mutex_);
    return required(contents_.flowlmStepModel, "PocketTTS flowlm_step model not loaded");
}

std::shared_ptr<MLModel> PocketTtsModelStore::flowDecoder() const {
    const std::lock_guard lock(mutex_);
    return required(contents_.flowDecoderModel, "PocketTTS flow_decoder model not loaded");
}

std::shared_ptr<MLModel> PocketTtsModelStore::mimiDecoder() const {
    const std::lock_guard lock(mutex_);
    return required(contents_.mimiDecoderModel, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<MLModel> PocketTtsModelStore::mimiEncoder() const {
    const std::lock_guard lock(mutex_);
    return required(mimiEncoderModel_, kEncoderNotLoaded);
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    const std::lock_guard lock(mutex_);
    return required(contents_.constantsBundle, "PocketTTS constants not loaded");
}

fs::path PocketTtsModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    // required has already rejected an empty optional, so the dereference is always valid.
    return *required(contents_.languageRootDirectory, "PocketTTS repository not loaded");
}

bool PocketTtsModelStore::hasCondPrefill() const {
    const std::lock_guard lock(mutex_);
    return contents_.condPrefillModel != nullptr;
}

PocketTtsModelStore::Contents PocketTtsModelStore::contents() const {
    const std::lock_guard lock(mutex_);
    return contents_;
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(std::string_view voice) {
    const std::lock_guard lock(mutex_);
    // The std::less<> comparator lets a string_view look up the map without building a string. The
    // key is the name as given, not the file ensureVoice resolves it to.
    if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
    const fs::path& root = *required(contents_.languageRootDirectory, "PocketTTS repository not loaded");
    // The download runs under the mutex, like loadIfNeeded.
    PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
    voiceCache_.insert_or_assign(std::string(voice), data);
    return data;
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    // The mutex is held only while fetching the encoder. Cloning then runs unlocked, with the
    // returned shared_ptr keeping the encoder alive.
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(audioFile), *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    const std::lock_guard lock(mutex_);
    // False until loadIfNeeded has recorded a language folder.
    if (!contents_.languageRootDirectory) return false;
    std::error_code error;
    // The language folder is <repository>/v2.1/<language>, so two parent_path calls reach the
    // repository folder that holds the encoder. The error_code overload turns a filesystem error
    // into false instead of a throw.
    const fs::path repository = contents_.languageRootDirectory->parent_path().parent_path();
    return fs::exists(repository / Names::mimiEncoderFile, error);
}

}  // namespace sonoscribe
