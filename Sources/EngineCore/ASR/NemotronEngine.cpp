/*
 * Runs the streaming Nemotron recognisers as whole-window engines. The constructor builds only the
 * chosen variant's manager, leaves the other null, and hands runPreparation to the single-flight
 * preparation. runPreparation repairs an incomplete cache, downloads and loads the models, relays
 * progress through ParakeetEngine's handler, and then writes the ready marker. transcribe runs
 * each window on the queue: it resets the stream, feeds the whole window and returns finish's
 * text, with confidence -1 and no timings. Cache completeness is judged per variant from the
 * required entries, the decoder/joint files and the version marker.
 */
#include "EngineCore/ASR/NemotronEngine.hpp"

#include <algorithm>
#include <cstring>

#include "EngineCore/ASR/ModelCache.hpp"
#include "EngineCore/ASR/ParakeetEngine.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"

namespace tallowin {

namespace {

namespace Multilingual = sonoscribe::ModelNames::NemotronMultilingualStreaming;
// The multilingual folder counts as complete with either this combined decoder-joint model or the
// separate decoder and joint models.
constexpr std::string_view kDecoderJointFile = "decoder_joint.mlmodelc";

// The English list comes from the library's required models. The multilingual list names four
// fixed entries, and its decoder and joint are checked separately in modelsComplete.
std::vector<std::string> requiredEntries(NemotronEngine::Variant variant) {
    if (variant == NemotronEngine::Variant::english) {
        const auto& names = sonoscribe::ModelNames::NemotronStreaming::requiredModels();
        return {names.begin(), names.end()};
    }
    return {std::string(Multilingual::metadata), std::string(Multilingual::tokenizer),
            std::string(Multilingual::preprocessorFile), std::string(Multilingual::encoderFile)};
}

}  // namespace

// Members initialise in declaration order, and preparation_ comes last. Its lambda captures this
// and calls runPreparation only when prepare runs the job, after construction.
NemotronEngine::NemotronEngine(Variant variant)
    : variant_(variant),
      english_(variant == Variant::english ? std::make_unique<sonoscribe::StreamingNemotronAsrManager>(
                                                 /*configuration=*/std::nullopt, sonoscribe::NemotronChunkSize::ms2240)
                                           : nullptr),
      multilingual_(variant == Variant::multilingual
                        ? std::make_unique<sonoscribe::StreamingNemotronMultilingualAsrManager>()
                        : nullptr),
      preparation_([this](const AsrProgress& progress) { runPreparation(progress); }) {}

std::string NemotronEngine::id() const {
    return std::string(variant_ == Variant::multilingual ? multilingualId : englishId);
}

// Exact, case-sensitive match; any other id gives nullopt.
std::optional<NemotronEngine::Variant> NemotronEngine::variant(std::string_view id) {
    if (id == multilingualId) {
        return Variant::multilingual;
    }
    if (id == englishId) {
        return Variant::english;
    }
    return std::nullopt;
}

std::string NemotronEngine::languageDirectory(std::string_view languageCode) {
    return sonoscribe::StreamingNemotronMultilingualAsrManager::languageDirectory(languageCode);
}

// For English the folder is base/<nemotronStreaming2240 folder>. For multilingual it is
// base/<nemotronMultilingual folder>/<languageDirectory("auto")>/2240ms. Without a base directory
// the result is nullopt.
std::optional<std::filesystem::path> NemotronEngine::modelDirectory(Variant variant) {
    const auto base = ModelCache::modelsBaseDirectory();
    if (!base) {
        return std::nullopt;
    }
    if (variant == Variant::english) {
        return *base / sonoscribe::Repo(sonoscribe::Repo::nemotronStreaming2240).folderName();
    }
    return *base / sonoscribe::Repo(sonoscribe::Repo::nemotronMultilingual).folderName() / languageDirectory("auto") /
           (std::to_string(chunkMs) + "ms");
}

bool NemotronEngine::modelsComplete(const std::filesystem::path& folder, Variant variant) {
    for (const std::string& entry : requiredEntries(variant)) {
        if (!ModelCache::entryComplete(folder, entry)) {
            return false;
        }
    }
    // Fails only when the combined model is incomplete and the decoder or the joint is also
    // incomplete.
    if (variant == Variant::multilingual && !ModelCache::entryComplete(folder, kDecoderJointFile) &&
        !(ModelCache::entryComplete(folder, Multilingual::decoderFile) &&
          ModelCache::entryComplete(folder, Multilingual::jointFile))) {
        return false;
    }
    // Because markerMatches also accepts a missing marker, complete files without a marker still
    // count as cached.
    return ModelCache::markerMatches(folder, version);
}

bool NemotronEngine::modelsCached(Variant variant) {
    const auto folder = modelDirectory(variant);
    return folder && modelsComplete(*folder, variant);
}

void NemotronEngine::prepare(const AsrProgress& progress, std::stop_token stop) {
    preparation_.prepare(progress, std::move(stop));
}

void NemotronEngine::runPreparation(const AsrProgress& progress) {
    const auto folder = modelDirectory(variant_);
    // A folder that is missing or incomplete has its marker and the multilingual metadata file
    // removed. With no folder, repairIncomplete does nothing and the label "?" only fills the log
    // argument.
    if (!folder || !modelsComplete(*folder, variant_)) {
        ModelCache::repairIncomplete(folder, {std::string(Multilingual::metadata)},
                                     folder ? folder->filename().string() : "?");
    }
    // The library's download reports are turned into "compiling" or "downloading" progress for the
    // caller.
    const auto handler = ParakeetEngine::progressHandler(progress);
    if (english_) {
        // The English manager downloads and loads its own models.
        english_->loadModels(/*to=*/std::nullopt, /*configuration=*/std::nullopt, handler);
    } else {
        using Recogniser = sonoscribe::StreamingNemotronMultilingualAsrManager;
        // Fetches the "auto" variant at 2240 ms and returns its folder. The shared models are
        // loaded from there, and the language is set to "auto" so the recogniser detects it.
        const auto variantFolder = Recogniser::downloadVariant("auto", chunkMs, /*to=*/std::nullopt, handler);
        multilingual_->loadFromShared(Recogniser::preloadShared(variantFolder, /*configuration=*/std::nullopt));
        multilingual_->setLanguage("auto");
    }
    // Reached only if every step above returned normally, so a failed preparation leaves no
    // marker. markReady does nothing when folder is nullopt.
    ModelCache::markReady(folder, version);
}

sonoscribe::PCMBuffer NemotronEngine::makeBuffer(std::span<const float> samples, double sampleRate) {
    // The cast and comparison catch windows of more than 2^32 - 1 samples. !(sampleRate > 0) also
    // rejects NaN, zero and negative rates.
    const auto frames = static_cast<std::uint32_t>(samples.size());
    if (samples.size() != frames || !(sampleRate > 0)) {
        throw CaptureError::internalError("failed to allocate AVAudioPCMBuffer");
    }
    // The capacity is at least 1, so an empty window still gets a valid buffer, with length 0.
    sonoscribe::PCMBuffer buffer(sonoscribe::AudioFormat::float32(sampleRate, 1), std::max<std::uint32_t>(1, frames));
    buffer.setFrameLength(frames);
    if (frames > 0) {
        // Copies only when there are samples.
        std::memcpy(buffer.floatChannelData(0), samples.data(), samples.size_bytes());
    }
    return buffer;
}

AsrResult NemotronEngine::transcribe(std::span<const float> window, int sampleRate, AsrContext&) {
    // Other rates are refused before any job is queued.
    if (sampleRate != 16000) {
        throw CaptureError::internalError("NemotronEngine requires 16 kHz input, got " + std::to_string(sampleRate));
    }
    // The queue runs one job of this engine at a time, so both channels' windows share one manager
    // in turn.
    std::string text = queue_.run([&] {
        if (variant_ == Variant::multilingual) {
            if (!multilingual_) {
                throw CaptureError::internalError("Nemotron multilingual engine not initialized");
            }
            // The reset makes each window start from a fresh stream, which is why the context
            // argument is ignored.
            multilingual_->reset();
            multilingual_->process(window);
            return multilingual_->finish();
        }
        if (!english_) {
            throw CaptureError::internalError("Nemotron english engine not initialized");
        }
        english_->reset();
        // The English manager takes a PCMBuffer, while the multilingual one takes the span
        // directly.
        const sonoscribe::PCMBuffer buffer = makeBuffer(window, 16000);
        english_->process(buffer);
        return english_->finish();
    });
    // -1 means the engine has no confidence, and the token timings stay empty.
    return {std::move(text), -1, {}};
}

}  // namespace tallowin
