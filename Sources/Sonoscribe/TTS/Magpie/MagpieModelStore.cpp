/*
 * Finds or downloads the Magpie model folder, then loads its CoreML models, constants and local
 * transformer weights in a single pass under a mutex. Every accessor takes the same mutex and
 * throws notInitialized until loadIfNeeded has succeeded, and again after unload. The nanocodec
 * precision helpers pick the codec bundle, its compute units and the order in which other
 * precisions are tried when the requested bundle is absent.
 */
#include "Sonoscribe/TTS/Magpie/MagpieModelStore.hpp"

#include <chrono>
#include <string>

#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalTransformerLoader.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

// A linear scan with an exact, case-sensitive match, so "FP16" returns nullopt.
std::optional<MagpieNanocodecPrecision> MagpieNanocodecPrecision::fromRawValue(std::string_view rawValue) noexcept {
    for (const Case precision : allCases) {
        if (MagpieNanocodecPrecision(precision).rawValue() == rawValue) return MagpieNanocodecPrecision(precision);
    }
    return std::nullopt;
}

std::string_view MagpieNanocodecPrecision::rawValue() const noexcept {
    switch (value_) {
        case fp16: return "fp16";
        case fp32: return "fp32";
        case fp32Pal: return "fp32Pal";
    }
    // Reached only for a value outside the three cases, and it returns an empty view.
    return {};
}

std::string_view MagpieNanocodecPrecision::fileName() const noexcept {
    switch (value_) {
        case fp16: return "nanocodec_decoder_v2.mlmodelc";
        case fp32: return "nanocodec_decoder_v3.mlmodelc";
        case fp32Pal: return "nanocodec_decoder_v4.mlmodelc";
    }
    return {};
}

// fp16 follows the decoder's units, while both fp32 variants are pinned to the CPU.
MLComputeUnits MagpieNanocodecPrecision::computeUnits(MLComputeUnits decoderUnits) const noexcept {
    return value_ == fp16 ? decoderUnits : MLComputeUnits::cpuOnly;
}

// The requested precision always comes first. fp32Pal reaches the final return through the break.
std::array<MagpieNanocodecPrecision, 3> MagpieNanocodecPrecision::fallbackOrder() const noexcept {
    switch (value_) {
        case fp16: return {fp16, fp32Pal, fp32};
        case fp32: return {fp32, fp32Pal, fp16};
        case fp32Pal: break;
    }
    return {fp32Pal, fp32, fp16};
}

// Nothing is loaded or downloaded here; that waits for loadIfNeeded.
MagpieModelStore::MagpieModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

// The lock is held through the download and the load, so concurrent callers wait and loading
// happens once. If either step throws, loaded_ stays empty and the next call retries.
// repoDirectory_ is set before load runs, though, so it can remain set after a failed load.
void MagpieModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    if (loaded_) return;
    repoDirectory_ = MagpieResourceDownloader::ensureAssets(preferredLanguages_, directory_, /*includePrefill=*/true);
    loaded_ = load(*repoDirectory_);
}

// Required models load first, then the codec with its fallbacks, the optional prefill, and finally
// the constants and weights. Any throw leaves the caller's loaded_ unchanged, because the result
// is assigned only on return.
MagpieModelStore::Loaded MagpieModelStore::load(const fs::path& repoDir) const {
    namespace Files = MagpieConstants::Files;
    logger_.info("Loading Magpie CoreML models from " + repoDir.string() + "\u2026");
    // The decoder step runs once per frame: on the Neural Engine unless the caller insists on the CPU.
    const MLComputeUnits decoderUnits =
        computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    const auto start = std::chrono::steady_clock::now();

    Loaded loaded;
    loaded.textEncoder = loadModel(repoDir, Files::textEncoder, computeUnits_, Presence::required);
    loaded.decoderStep = loadModel(repoDir, Files::decoderStep, decoderUnits, Presence::required);
    const std::array<MagpieNanocodecPrecision, 3> candidates = nanocodecPrecision_.fallbackOrder();
    // The loop stops at the first candidate that loads. For example, requesting fp32 with v3
    // absent logs a warning, tries fp32Pal (v4), and only then tries fp16.
    for (std::size_t i = 0; i < candidates.size() && !loaded.nanocodecDecoder; ++i) {
        const MagpieNanocodecPrecision candidate = candidates[i];
        if (i > 0) {
            logger_.warning("Requested " + std::string(nanocodecPrecision_.rawValue()) + " nanocodec absent; trying " +
                            std::string(candidate.rawValue()) + " (" + std::string(candidate.fileName()) + ")");
        }
        loaded.nanocodecDecoder =
            loadModel(repoDir, candidate.fileName(), candidate.computeUnits(decoderUnits), Presence::optional);
    }
    if (!loaded.nanocodecDecoder) {
        logger_.notice("No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
                       "nanocodec_decoder.mlmodelc (audibly noisy)");
        // This bundle is required, so if it is missing as well, loading fails with
        // modelFileNotFound.
        loaded.nanocodecDecoder =
            loadModel(repoDir, Files::nanocodecDecoder, MLComputeUnits::cpuOnly, Presence::required);
    }
    // The prefill uses the caller's compute units, not the decoder's.
    loaded.decoderPrefill = loadModel(repoDir, Files::decoderPrefill, computeUnits_, Presence::optional);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info("Magpie models loaded in " + fixedDecimalText(elapsed.count(), 2) + "s (prefill " +
                 (loaded.decoderPrefill ? "present" : "absent") + ")");

    const fs::path constantsDirectory = MagpieResourceDownloader::constantsDirectory(repoDir);
    // The constants load before the weights because the weight shapes depend on constants->config.
    auto constants = std::make_shared<const MagpieConstantsBundle>(MagpieConstantsLoader::load(constantsDirectory));
    loaded.localTransformer = std::make_shared<const MagpieLocalTransformerWeights>(
        MagpieLocalTransformerLoader::load(constantsDirectory, constants->config));
    loaded.constants = std::move(constants);
    return loaded;
}

// Both an incomplete bundle and a failed load are fatal for required models: modelFileNotFound and
// corruptedModel respectively. Optional models log the problem and return nullptr instead.
std::shared_ptr<MLModel> MagpieModelStore::loadModel(const fs::path& repoDir, std::string_view fileName,
                                                     MLComputeUnits computeUnits, Presence presence) const {
    const std::string file(fileName);
    const fs::path path = repoDir / file;
    // A bundle of which the repository download brought only the metadata counts as absent.
    if (!ModelFilePresence::compiledBundleComplete(path)) {
        if (presence == Presence::required) throw MagpieError::modelFileNotFound(file);
        logger_.notice("Optional model " + file + " not present; skipping");
        return nullptr;
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    try {
        std::shared_ptr<MLModel> model = MLModel::load(path, configuration);
        logger_.info("Loaded " + file);
        logger_.debug(file + " compute units: " + std::string(computeUnitsName(computeUnits).value_or("?")));
        return model;
    } catch (const std::exception& error) {
        if (presence == Presence::required) throw MagpieError::corruptedModel(file, error.what());
        logger_.warning("Failed to load optional " + file + ": " + error.what());
        return nullptr;
    }
}

// The caller must already hold mutex_, since this helper does not lock it.
const MagpieModelStore::Loaded& MagpieModelStore::loaded() const {
    if (!loaded_) throw MagpieError::notInitialized();
    return *loaded_;
}

std::shared_ptr<MLModel> MagpieModelStore::textEncoder() const {
    const std::lock_guard lock(mutex_);
    return loaded().textEncoder;
}

std::shared_ptr<MLModel> MagpieModelStore::decoderStep() const {
    const std::lock_guard lock(mutex_);
    return loaded().decoderStep;
}

std::shared_ptr<MLModel> MagpieModelStore::nanocodecDecoder() const {
    const std::lock_guard lock(mutex_);
    return loaded().nanocodecDecoder;
}

// This also throws notInitialized when loading succeeded but no prefill bundle was present, so
// call hasDecoderPrefill first.
std::shared_ptr<MLModel> MagpieModelStore::decoderPrefill() const {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<MLModel> model = loaded().decoderPrefill;
    if (!model) throw MagpieError::notInitialized();
    return model;
}

// Returns false rather than throwing when nothing is loaded yet.
bool MagpieModelStore::hasDecoderPrefill() const {
    const std::lock_guard lock(mutex_);
    return loaded_ && loaded_->decoderPrefill;
}

std::shared_ptr<const MagpieConstantsBundle> MagpieModelStore::constants() const {
    const std::lock_guard lock(mutex_);
    return loaded().constants;
}

std::shared_ptr<const MagpieLocalTransformerWeights> MagpieModelStore::localTransformer() const {
    const std::lock_guard lock(mutex_);
    return loaded().localTransformer;
}

// repoDirectory_ is not cleared by unload, so this keeps working after an unload.
fs::path MagpieModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw MagpieError::notInitialized();
    return *repoDirectory_;
}

// Models already handed out stay alive through their shared pointers. The next loadIfNeeded calls
// ensureAssets and loads everything again.
void MagpieModelStore::unload() {
    const std::lock_guard lock(mutex_);
    loaded_.reset();
}

}  // namespace sonoscribe
