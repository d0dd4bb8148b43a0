/*
 * Runs the Silero voice-activity model chunk by chunk. The public operations take the mutex and
 * call the unlocked scoreChunk or scoreSamples. scoreChunk pads each chunk, fills pooled input
 * arrays with the caller's state and the chunk, runs one prediction and returns the probability
 * with the next state. scoreSamples hands each result's outputState to the next chunk, so a
 * recording is scored as one continuous stream. The model comes from a constructor, either given
 * directly or loaded through DownloadUtils.
 */
#include "Sonoscribe/VAD/VadManager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t contextLength = VadState::contextLength;
constexpr std::int64_t stateSize = VadState::stateSize;
constexpr std::int64_t inputLength = contextLength + VadManager::chunkSize;  // 4,160

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Clamps to the vector's size, so a shorter state gives all it has and the copy pads the rest,
// while a longer one is cut: 70 context values give the first 64.
std::span<const float> firstAtMost(const std::vector<float>& values, std::int64_t count) {
    return std::span<const float>(values).first(std::min(values.size(), static_cast<std::size_t>(count)));
}

// The first `count` values of an output, which must be float32 or float16 and hold that many.
std::vector<float> readOutput(const std::string& name, const MLMultiArray& array, std::size_t count) {
    // Other element types are refused with a featureType error naming the output, which
    // processUnifiedModel turns into modelProcessingFailed.
    const MLMultiArrayDataType type = array.dataType();
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
        throw MLModelError(MLModelError::Code::featureType,
                           name + " holds " + describe(type) + " values, expected float32 or float16");
    }
    return readFloat32Values(array, count, name);
}

}  // namespace

// A null model is accepted too; isAvailable() then reports false and scoring throws
// notInitialized.
VadManager::VadManager(const VadConfig& config, std::shared_ptr<MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(const VadConfig& config, const ProgressHandler& progressHandler) : config_(config) {
    loadUnifiedModel(/*baseDirectory=*/std::nullopt, progressHandler);
}

VadManager::VadManager(const VadConfig& config, const fs::path& modelDirectory,
                       const ProgressHandler& progressHandler)
    : config_(config) {
    loadUnifiedModel(modelDirectory, progressHandler);
}

fs::path VadManager::getDefaultBaseDirectory() { return applicationSupportDirectory() / "Sonoscribe"; }

void VadManager::loadUnifiedModel(const std::optional<fs::path>& baseDirectory,
                                  const ProgressHandler& progressHandler) {
    const auto started = std::chrono::steady_clock::now();
    // Models live under <base>/Models. Every required VAD model is requested, but only the Silero
    // file's entry decides success, and a missing entry fails the same way as a null one.
    const fs::path modelsDirectory = baseDirectory.value_or(getDefaultBaseDirectory()) / "Models";
    const ModelNameSet& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    const DownloadUtils::LoadedModels loaded = DownloadUtils::loadModels(
        Repo::vad, names, modelsDirectory, config_.computeUnits, /*variant=*/std::nullopt, progressHandler);
    const auto model = loaded.find(std::string(ModelNames::VAD::sileroVadFile));
    if (model == loaded.end() || !model->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = model->second;
    logger_.info("VAD model loaded successfully");
    logger_.info("VAD system initialized in " + fixedDecimalText(secondsSince(started), 2) + "s");
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // Held through the prediction, so calls from several threads run one after another.
    const std::lock_guard lock(mutex_);
    return scoreChunk(chunk, inputState);
}

VadResult VadManager::scoreChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto started = std::chrono::steady_clock::now();
    // Built once on first use and then shared; a function-local static is initialised once even
    // with concurrent callers.
    static const VadState zero = VadState::initial();
    const VadState& state = inputState ? *inputState : zero;

    // Padding repeats the last sample rather than adding zeros: a jump to silence could itself sound like an onset.
    std::vector<float> padded(static_cast<std::size_t>(chunkSize), chunk.empty() ? 0.0f : chunk.back());
    // A chunk of 1,000 samples fills the first 1,000 slots and the rest repeat its last sample; a
    // chunk of 5,000 is cut to its first 4,096.
    const std::size_t used = std::min(chunk.size(), padded.size());
    std::copy_n(chunk.begin(), used, padded.begin());
    // The next chunk is heard after these samples, so the model's first frames of it are not cut short.
    std::vector<float> nextContext(padded.end() - contextLength, padded.end());

    UnifiedOutput output = processUnifiedModel(padded, state, *vadModel_);
    // The threshold test is inclusive: with a threshold of 0.5, a probability of 0.5 counts as
    // voice. For a short last chunk, the carried context is made of the repeated padding sample.
    return VadResult{.probability = output.probability,
                     .isVoiceActive = output.probability >= config_.defaultThreshold,
                     .processingTime = secondsSince(started),
                     .outputState = VadState(std::move(output.hiddenState), std::move(output.cellState),
                                             std::move(nextContext))};
}

VadManager::UnifiedOutput VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                          const MLModel& model) {
    // Every exception in this block, the VadErrors thrown below included, is logged and rethrown
    // as modelProcessingFailed, with its what() text as the message.
    try {
        const auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, inputLength},
                                                            MLMultiArrayDataType::float32);
        const auto hidden =
            memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateSize}, MLMultiArrayDataType::float32);
        const auto cell =
            memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateSize}, MLMultiArrayDataType::float32);

        // Each copy zeroes what follows it, so short states and contexts are zero-filled.
        ANEMemoryOptimizer::optimizedCopy(firstAtMost(inputState.context, contextLength), *audio, 0, /*pad=*/true);
        // Holds the chunk to 4,096 samples, so it ends at column 4,159 whatever span is passed.
        ANEMemoryOptimizer::optimizedCopy(chunk.first(std::min(chunk.size(), static_cast<std::size_t>(chunkSize))),
                                          *audio, contextLength, /*pad=*/true);
        ANEMemoryOptimizer::optimizedCopy(firstAtMost(inputState.hiddenState, stateSize), *hidden, 0, /*pad=*/true);
        ANEMemoryOptimizer::optimizedCopy(firstAtMost(inputState.cellState, stateSize), *cell, 0, /*pad=*/true);

        const MLDictionaryFeatureProvider input(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
        const std::shared_ptr<MLFeatureProvider> output = model.prediction(input);

        // Each output is looked up by exact name first, then as a case-insensitive substring, so
        // an output named "VAD_Output_0" is still found.
        const auto probability = featureValue(*output, {"vad_output"});
        if (!probability) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto nextHidden = featureValue(*output, {"new_hidden_state"});
        if (!nextHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto nextCell = featureValue(*output, {"new_cell_state"});
        if (!nextCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // Only the first value of the probability array is used; readOutput fails when an array
        // holds fewer values than the count asked for.
        return UnifiedOutput{.probability = readOutput(probability->first, *probability->second, 1).front(),
                             .hiddenState = readOutput(nextHidden->first, *nextHidden->second, stateSize),
                             .cellState = readOutput(nextCell->first, *nextCell->second, stateSize)};
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

// Exact lookups for all names run before any substring search, so an exact "vad_output" wins over
// another name containing it. The names come from a std::set, so the substring pass takes the
// alphabetically first match.
std::optional<std::pair<std::string, std::shared_ptr<MLMultiArray>>> VadManager::featureValue(
    const MLFeatureProvider& output, const std::vector<std::string>& matchingSubstrings) {
    for (const std::string& name : matchingSubstrings) {
        const std::optional<MLFeatureValue> value = output.featureValue(name);
        if (value && value->multiArrayValue()) return std::pair(name, value->multiArrayValue());
    }
    const std::set<std::string> names = output.featureNames();
    for (const std::string& substring : matchingSubstrings) {
        const std::string wanted = UnicodeText::lowercased(substring);
        const auto match = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return UnicodeText::lowercased(name).find(wanted) != std::string::npos;
        });
        // A matching name whose value is not a multi-array ends the search for that substring;
        // later names containing it are not tried.
        if (match == names.end()) continue;
        const std::optional<MLFeatureValue> value = output.featureValue(*match);
        if (value && value->multiArrayValue()) return std::pair(*match, value->multiArrayValue());
    }
    return std::nullopt;
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    const std::lock_guard lock(mutex_);
    return scoreSamples(samples);
}

std::vector<VadResult> VadManager::scoreSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Ceiling division: 10,000 samples give (10,000 + 4,095) / 4,096 = 3 chunks, the last of them
    // 1,808 samples long.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    // Starts from the initial state rather than none, so the loop can hand each result's
    // outputState to the next chunk in the same way.
    std::optional<VadState> state = VadState::initial();
    for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
        const std::size_t length = std::min(samples.size() - start, static_cast<std::size_t>(chunkSize));
        // Calls the unlocked scoreChunk because the caller already holds mutex_, and locking a
        // std::mutex again on the same thread is undefined.
        results.push_back(scoreChunk(samples.subspan(start, length), state));
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    const std::lock_guard lock(mutex_);
    // Conversion also runs under the lock, so a long file blocks other calls until it has been
    // scored.
    return scoreSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const PCMBuffer& buffer) {
    const std::lock_guard lock(mutex_);
    return scoreSamples(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    const std::lock_guard lock(mutex_);
    return scoreSamples(samples);
}

}  // namespace sonoscribe
