/*
 * Adapts the library's Parakeet TDT manager to the engine contract. Each channel's ParakeetContext
 * holds a decoder state behind a mutex. transcribe copies that state out, runs the manager on the
 * serial queue and stores the updated state back, or resets it if the manager throws, so a
 * channel's history carries from window to window. Preparation repairs an incomplete cache,
 * downloads and loads the int8 v3 models, runs one silent warm-up pass and only then writes the
 * ready marker. Library results are mapped field by field into AsrResult.
 */
#include "EngineCore/ASR/ParakeetEngine.hpp"

#include <utility>

#include "EngineCore/ASR/ModelCache.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"

namespace tallowin {

namespace {

// The library's defaults, but one chunk worker: a window is at most 10 s, so it never takes the chunked path.
sonoscribe::ASRConfig engineConfig() {
    // A streamingThreshold of 480000 samples is 30 s at 16000 Hz, and parallelChunkConcurrency is
    // 1.
    return sonoscribe::ASRConfig(/*sampleRate=*/16000, sonoscribe::TdtConfig::defaultConfig(),
                                 /*encoderHiddenSize=*/1024, /*parallelChunkConcurrency=*/1,
                                 /*streamingEnabled=*/true, /*streamingThreshold=*/480000,
                                 /*melChunkContext=*/true, /*dualDecodeArbitration=*/false);
}

}  // namespace

void ParakeetContext::reset() {
    // Replaces the state with a fresh one of decoderLayers layers; storeState takes the lock.
    storeState(sonoscribe::TdtDecoderState::make(decoderLayers));
}

sonoscribe::TdtDecoderState ParakeetContext::copyState() {
    std::lock_guard guard(lock_);
    // Returns a copy taken under the lock, so the caller can work on it without holding the lock.
    return state_;
}

void ParakeetContext::storeState(sonoscribe::TdtDecoderState state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
}

ParakeetEngine::ParakeetEngine(const std::string& language)
    : language_(language == "auto" ? std::nullopt : sonoscribe::languageFromCode(language)),
      manager_(engineConfig()),
      preparation_([this](const AsrProgress& progress) { runPreparation(progress); }) {}

void ParakeetEngine::prepare(const AsrProgress& progress, std::stop_token stop) {
    preparation_.prepare(progress, std::move(stop));
}

std::shared_ptr<AsrContext> ParakeetEngine::makeContext() {
    return std::make_shared<ParakeetContext>();
}

std::optional<std::filesystem::path> ParakeetEngine::modelDirectory() {
    const auto base = ModelCache::modelsBaseDirectory();
    if (!base) {
        return std::nullopt;
    }
    return *base / sonoscribe::Repo(sonoscribe::Repo::parakeetV3).folderName();
}

std::vector<std::string> ParakeetEngine::requiredEntries() {
    // The vocabulary file comes first, then the v3 model entries for the int8 encoder.
    std::vector<std::string> entries{std::string(sonoscribe::ModelNames::ASR::vocabulary(sonoscribe::Repo::parakeetV3))};
    for (const std::string& name : sonoscribe::ModelNames::ASR::requiredModelsV3(sonoscribe::ParakeetEncoderPrecision::int8)) {
        entries.push_back(name);
    }
    return entries;
}

bool ParakeetEngine::modelsComplete(const std::filesystem::path& folder) {
    // Every entry must be complete, then the version marker must match.
    return ModelCache::complete(folder, requiredEntries(), version);
}

bool ParakeetEngine::modelsCached() {
    const auto folder = modelDirectory();
    return folder && modelsComplete(*folder);
}

sonoscribe::DownloadProgressHandler ParakeetEngine::progressHandler(const AsrProgress& progress) {
    // The std::function is captured by copy, so the handler outlives the caller's reference. Every
    // phase other than compiling is reported as "downloading".
    return [progress](const sonoscribe::DownloadProgress& report) {
        const bool compiling = report.phase.kind == sonoscribe::DownloadPhase::Kind::compiling;
        progress(report.fractionCompleted, compiling ? "compiling" : "downloading");
    };
}

void ParakeetEngine::runPreparation(const AsrProgress& progress) {
    const auto folder = modelDirectory();
    // modelsCached also covers a missing base directory, and in that case repairIncomplete does
    // nothing. Otherwise the marker and config.json are removed.
    if (!modelsCached()) {
        ModelCache::repairIncomplete(folder, {"config.json"},
                                     sonoscribe::Repo(sonoscribe::Repo::parakeetV3).folderName());
    }
    const sonoscribe::DownloadProgressHandler handler = progressHandler(progress);
    // The returned path is the folder that load reads from.
    const std::filesystem::path url = sonoscribe::AsrModels::download(
        /*directory=*/std::nullopt, /*force=*/false, sonoscribe::AsrModelVersion::v3,
        sonoscribe::ParakeetEncoderPrecision::int8, handler);
    const sonoscribe::AsrModels models = sonoscribe::AsrModels::load(
        url, /*configuration=*/std::nullopt, sonoscribe::AsrModelVersion::v3,
        sonoscribe::ParakeetEncoderPrecision::int8, /*encoderComputeUnits=*/std::nullopt, handler);
    manager_.loadModels(models);
    // The warm-up runs before markReady, but a warm-up failure does not stop the marker from being
    // written.
    warmUp();
    ModelCache::markReady(folder, version);
}

void ParakeetEngine::warmUp() {
    // The first pass over freshly loaded models maps their weights in and sizes the runtime's buffers; a pass over
    // silence here keeps that off the first utterance. It only costs time: a failure is the first window's to tell.
    const std::vector<float> silence(minimumWindowSamples, 0.0f);
    try {
        queue_.run([&] {
            // The pass uses a fresh state, so no channel's context is touched.
            sonoscribe::TdtDecoderState state = sonoscribe::TdtDecoderState::make(ParakeetContext::decoderLayers);
            return manager_.transcribe(silence, state, language_);
        });
    } catch (const std::exception&) {
    }
}

AsrResult ParakeetEngine::transcribe(std::span<const float> window, int sampleRate, AsrContext& context) {
    if (sampleRate != 16000) {
        throw CaptureError::internalError("ParakeetEngine requires 16 kHz input, got " + std::to_string(sampleRate));
    }
    // A context made by another engine kind fails this cast and is refused.
    auto* channel = dynamic_cast<ParakeetContext*>(&context);
    if (channel == nullptr) {
        throw CaptureError::internalError("ParakeetEngine given a foreign AsrContext");
    }
    // A shorter window returns the default result: empty text, confidence -1 and no timings.
    if (window.size() < minimumWindowSamples) {
        return {};
    }
    const sonoscribe::ASRResult result = queue_.run([&] {
        // The context is not locked while the library runs; a channel has one window in flight at a time.
        sonoscribe::TdtDecoderState state = channel->copyState();
        try {
            // The manager updates state in place. It is stored back only after a successful run.
            sonoscribe::ASRResult r = manager_.transcribe(window, state, language_);
            channel->storeState(std::move(state));
            return r;
        } catch (...) {
            // If the manager throws, the channel's state is reset so its next window starts fresh,
            // and the exception is passed on.
            channel->reset();
            throw;
        }
    });
    return mapResult(result);
}

AsrResult ParakeetEngine::mapResult(const sonoscribe::ASRResult& result) {
    // Confidences are widened to double. Timings are copied only when the library returns them;
    // otherwise the list stays empty.
    AsrResult mapped{result.text, static_cast<double>(result.confidence), {}};
    if (result.tokenTimings) {
        mapped.tokenTimings.reserve(result.tokenTimings->size());
        for (const sonoscribe::TokenTiming& timing : *result.tokenTimings) {
            mapped.tokenTimings.push_back(
                {timing.token, timing.startTime, timing.endTime, static_cast<double>(timing.confidence)});
        }
    }
    return mapped;
}

}  // namespace tallowin
