/*
 * Computes one embedding per local speaker per segmentation chunk. An FBANK model turns a window
 * of audio into features, and an embedding model turns those features plus one speaker's per-frame
 * mask into an embedding, which then passes through a PLDA transform to fill rho128. The
 * constructor reads both model descriptions to fix the audio and weight input shapes and the batch
 * limit, and throws when a named feature is absent. extractEmbeddings drives an
 * OfflineExtractionRun through warmUp, one intake per chunk and finish. Windows queue into FBANK
 * batches, each FBANK output fans out into per-speaker embedding calls, and those embeddings queue
 * into PLDA batches, so results keep production order.
 */
#include "Sonoscribe/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>

#include "Sonoscribe/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineModelOutput.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineProfiling.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;
using Error = OfflineDiarizationError;

// Weight-frame count used when the weights input gives no positive size in its last two
// dimensions.
constexpr std::int64_t fallbackWeightFrames = 589;
// Upper bound on inputs per model batch, whatever batch size is configured.
constexpr std::int64_t maxModelBatch = 32;
constexpr float activeWeight = 0.001f;  // a frame weight above this counts the frame as the speaker's

// Created once on first use and shared by every emitProfileLog call.
const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineEmbedding");
    return instance;
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Joins dimensions with a multiplication sign, e.g. {1, 80, 200} gives "1×80×200"; an empty shape
// gives empty text.
std::string joinedShape(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
    }
    return text;
}

// Null when the feature is absent or carries no multiarray constraint.
const MLMultiArrayConstraint* constraintOf(const MLFeatureDescription* feature) {
    return feature != nullptr && feature->multiArrayConstraint ? &*feature->multiArrayConstraint : nullptr;
}

// The transparent comparator lets a string_view be looked up without building a std::string.
const MLFeatureDescription* find(const std::map<std::string, MLFeatureDescription, std::less<>>& features,
                                 std::string_view name) {
    const auto found = features.find(name);
    return found == features.end() ? nullptr : &found->second;
}

}  // namespace

// MARK: Construction and shape resolvers

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<MLModel> fbankModel,
                                                     std::shared_ptr<MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Logs, then throws processingFailed, so any failed check below ends construction.
    const auto refuse = [&](const std::string& message) {
        logger_.error(message);
        throw Error::processingFailed(message);
    };
    if (!fbankModel_ || !embeddingModel_) {
        refuse("Offline embedding extractor needs both the FBANK and the embedding model");
    }
    const MLModelDescription& fbank = fbankModel_->modelDescription();
    const MLModelDescription& embedding = embeddingModel_->modelDescription();

    const MLMultiArrayConstraint* audio = constraintOf(find(fbank.inputDescriptionsByName, fbankInputName_));
    if (audio == nullptr) {
        refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    const std::int64_t windowSamples = std::max<std::int64_t>(1, config_.samplesPerWindow());
    // The sample count is the model's size capped at one window, never below 1. A model taking
    // 240000 samples with a 160000-sample window gives 160000, and an unknown size gives the
    // window length.
    audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolveElementCount(audio, windowSamples), windowSamples));
    // The fallback shape has at least three dimensions of 1, with the sample count last; it fills
    // any dimension the model leaves non-positive.
    std::vector<std::int64_t> fallback(static_cast<std::size_t>(std::max<std::int64_t>(dimensionHint(*audio), 3)), 1);
    fallback.back() = audioSampleCount_;
    fbankInputShape_ = sanitizedShape(*audio, fallback);

    const MLFeatureDescription* fbankOutput = find(fbank.outputDescriptionsByName, fbankOutputName_);
    if (fbankOutput == nullptr || fbankOutput->type != MLFeatureType::multiArray) {
        refuse("FBANK model missing `fbank_features` multiarray output");
    }
    const MLFeatureDescription* fbankInput = find(embedding.inputDescriptionsByName, fbankFeatureName_);
    if (fbankInput == nullptr || fbankInput->type != MLFeatureType::multiArray) {
        refuse("Embedding model missing `fbank_features` multiarray input");
    }
    const MLMultiArrayConstraint* weights = constraintOf(find(embedding.inputDescriptionsByName, weightInputName_));
    if (weights == nullptr) {
        refuse("Embedding model missing `weights` multiarray input");
    }
    // Frame count from the weights input's last or second-to-last dimension, else
    // fallbackWeightFrames.
    weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(weights, fallbackWeightFrames));
    // Weight fallback shape: at least two dimensions of 1, with the frame count last.
    fallback.assign(static_cast<std::size_t>(std::max<std::int64_t>(dimensionHint(*weights), 2)), 1);
    fallback.back() = weightFrameCount_;
    weightInputShape_ = sanitizedShape(*weights, fallback);
    // The configured batch size clamped to 1..maxModelBatch: 64 gives 32, and 0 gives 1.
    modelBatchLimit_ = std::max<std::int64_t>(1, std::min<std::int64_t>(config_.embedding.batchSize, maxModelBatch));
    // Only the presence of the embedding output is checked here; its array type is checked per
    // prediction in runEmbeddingModel.
    if (find(embedding.outputDescriptionsByName, embeddingOutputName_) == nullptr) {
        refuse("Embedding model missing `embedding` multiarray output");
    }
    logger_.debug("Offline embedding configured with FBANK input " + fbankInputName_ + "[" +
                  joinedShape(fbankInputShape_) + "] \u2192 " + fbankOutputName_ + "; embedding consumes " +
                  fbankFeatureName_ + " + " + weightInputName_ + "[" + joinedShape(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                  ", output=" + embeddingOutputName_);
}

std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const MLMultiArrayConstraint* constraint,
                                                             std::int64_t fallback) {
    // No constraint or no fixed shape gives the fallback.
    if (constraint == nullptr || constraint->shape.empty()) {
        return fallback;
    }
    const auto& shape = constraint->shape;
    // The last dimension when positive, else the second-to-last when positive, else the fallback:
    // {1, 200, -1} gives 200.
    if (shape.back() > 0) {
        return shape.back();
    }
    return shape.size() >= 2 && shape[shape.size() - 2] > 0 ? shape[shape.size() - 2] : fallback;
}

std::int64_t OfflineEmbeddingExtractor::dimensionHint(const MLMultiArrayConstraint& constraint) {
    // Rank from the first enumerated shape, then the fixed shape, then the number of size ranges.
    // With none of these it is 0, which callers raise to their own minimum rank.
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) {
        return static_cast<std::int64_t>(enumerated.front().size());
    }
    if (!constraint.shape.empty()) {
        return static_cast<std::int64_t>(constraint.shape.size());
    }
    return static_cast<std::int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

namespace {

// Fallback size for dimension `index`, repeating the last fallback entry past the end and never
// below 1; an empty fallback gives 1.
std::int64_t fallbackEntry(const std::vector<std::int64_t>& fallback, std::size_t index) {
    if (fallback.empty()) return 1;
    return std::max<std::int64_t>(1, index < fallback.size() ? fallback[index] : fallback.back());
}

}  // namespace

std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<std::int64_t>& shape,
                                                                    const std::vector<std::int64_t>& fallback) {
    // With no shape the fallback itself is used, each dimension raised to at least 1.
    if (shape.empty()) {
        std::vector<std::int64_t> result = fallback;
        for (std::int64_t& dimension : result) dimension = std::max<std::int64_t>(1, dimension);
        return result;
    }
    std::vector<std::int64_t> result(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A non-positive dimension takes the fallback value at that index: {1, -1, 0} with
        // fallback {1, 1, 480} gives {1, 1, 480}.
        result[i] = shape[i] >= 1 ? shape[i] : fallbackEntry(fallback, i);
    }
    return result;
}

std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(const MLMultiArrayConstraint& constraint,
                                                                    const std::vector<std::int64_t>& fallback) {
    // Prefers the first enumerated shape, then the fixed shape, then each range's lower bound.
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) {
        return sanitizedShape(enumerated.front(), fallback);
    }
    if (!constraint.shape.empty()) {
        return sanitizedShape(constraint.shape, fallback);
    }
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    std::vector<std::int64_t> result(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // A lower bound below 1 takes the fallback entry for that index.
        result[i] = ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : fallbackEntry(fallback, i);
    }
    // With no ranges either, the fallback shape is returned.
    return result.empty() ? sanitizedShape(std::vector<std::int64_t>{}, fallback) : result;
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
    emitOfflineProfileLine(message, profilingLogger());
}

// MARK: Runners

std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays) const {
    if (audioArrays.empty()) {
        return {};
    }
    std::vector<std::shared_ptr<const MLFeatureProvider>> providers;
    providers.reserve(audioArrays.size());
    for (const auto& array : audioArrays) {
        // Each audio array becomes a one-feature provider under the FBANK input name and is
        // prefetched before the batch runs.
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            MLFeatureDictionary{{fbankInputName_, MLFeatureValue(array)}}));
        prefetchToNeuralEngine(*array);
    }
    const MLArrayBatchProvider batch(std::move(providers));
    const auto results = fbankModel_->predictions(batch, MLPredictionOptions{});
    // Outputs pair with inputs by position, so a count mismatch throws rather than returning a
    // partial batch.
    if (results.size() != audioArrays.size()) {
        throw Error::processingFailed("FBANK batch produced " + std::to_string(results.size()) + " outputs for " +
                                      std::to_string(audioArrays.size()) + " inputs");
    }
    std::vector<std::shared_ptr<MLMultiArray>> outputs;
    outputs.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        // A null result, or an output that is absent or not an array, throws and names the batch
        // index.
        const auto value = results[i] ? results[i]->featureValue(fbankOutputName_) : std::nullopt;
        if (!value || !value->multiArrayValue()) {
            throw Error::processingFailed("FBANK model missing " + fbankOutputName_ + " output at batch index " +
                                          std::to_string(i));
        }
        outputs.push_back(value->multiArrayValue());
    }
    return outputs;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(
    const std::shared_ptr<MLMultiArray>& audioArray) const {
    // A one-element batch through runFbankBatch.
    const auto outputs = runFbankBatch({audioArray});
    if (outputs.empty()) {
        throw Error::processingFailed("FBANK model produced no output");
    }
    return outputs.front();
}

namespace {

// A new aligned float32 array of `shape` whose first elements (C order) are `values`, the rest zero.
std::shared_ptr<MLMultiArray> preparedInput(const ANEMemoryOptimizer& optimizer,
                                            const std::vector<std::int64_t>& shape, std::span<const float> values,
                                            std::int64_t limit) {
    auto array = optimizer.createAlignedArray(shape, MLMultiArrayDataType::float32);
    // The copy count is the smallest of limit, supplied values and array size: limit 160000,
    // 100000 values and a 160000-element array copy 100000.
    const std::size_t count = std::min({static_cast<std::size_t>(std::max<std::int64_t>(0, limit)), values.size(),
                                        array->count()});
    writeFloat32Values(*array, values.first(count));
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer,
                                                                           std::int64_t length) const {
    // A negative length copies nothing; only `length` samples from chunkPointer reach the FBANK
    // input.
    const auto available = static_cast<std::size_t>(std::max<std::int64_t>(0, length));
    return preparedInput(*memoryOptimizer_, fbankInputShape_, {chunkPointer, available}, audioSampleCount_);
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
    return preparedInput(*memoryOptimizer_, weightInputShape_, weights, weightFrameCount_);
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(
    const std::shared_ptr<MLMultiArray>& fbankFeatures, const std::shared_ptr<MLMultiArray>& weightsArray) const {
    const ZeroCopyDiarizerFeatureProvider input(
        {{fbankFeatureName_, MLFeatureValue(fbankFeatures)}, {weightInputName_, MLFeatureValue(weightsArray)}});
    prefetchToNeuralEngine(*fbankFeatures);
    prefetchToNeuralEngine(*weightsArray);
    const auto output = embeddingModel_->prediction(input);
    // The whole output array is read as floats, so the embedding length follows the model's output
    // count.
    const auto value = output->featureValue(embeddingOutputName_);
    if (!value || !value->multiArrayValue()) {
        throw Error::processingFailed("Embedding model missing " + embeddingOutputName_ + " output");
    }
    const MLMultiArray& embedding = *value->multiArrayValue();
    return readOfflineModelOutput(embedding, embedding.count(), "Embedding model output " + embeddingOutputName_);
}

// MARK: Extraction

// One extraction: the two batches, the reuse cache, counters and timers.
class OfflineExtractionRun {
public:
    OfflineExtractionRun(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source,
                         const CancellationToken& cancellation)
        : extractor_(extractor),
          config_(extractor.config_),
          source_(source),
          cancellation_(cancellation),
          chunkSize_(config_.samplesPerWindow()),
          totalSamples_(source.sampleCount()),
          pldaBatchSize_(std::max<std::int64_t>(1, std::min(extractor.modelBatchLimit_, config_.embedding.batchSize))),
          fbankBatchSize_(std::min<std::int64_t>(extractor.modelBatchLimit_, maxModelBatch)),
          skip_(config_.embedding.skipStrategy) {
        // chunkSize_ sizes window_ below, so it must be at least 1.
        if (chunkSize_ < 1) {
            config_.validate();  // an unvalidated configuration without a window fails its own rule here
            throw Error::invalidConfiguration("segmentation window must be a finite sample count of at least 1");
        }
        // Audio buffer reused for every chunk, one window long.
        window_.assign(static_cast<std::size_t>(chunkSize_), 0.0f);
    }

    void warmUp() const {
        // Runs both models once on a fresh audio array and all-zero weights. Any exception is
        // logged and swallowed, so extraction proceeds even if warm-up fails.
        try {
            const auto audio = extractor_.memoryOptimizer_->createAlignedArray(extractor_.fbankInputShape_,
                                                                               MLMultiArrayDataType::float32);
            const auto features = extractor_.runFbankModel(audio);
            const auto weights = extractor_.prepareWeightsInput(
                std::vector<float>(static_cast<std::size_t>(extractor_.weightFrameCount_), 0.0f));
            extractor_.runEmbeddingModel(features, weights);
        } catch (const std::exception& error) {
            extractor_.logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
        }
    }

    void intake(SegmentationChunk chunk) {
        // Cancellation is checked once per chunk, before any work.
        cancellation_.checkCancellation();
        // A chunk without speaker weights queues no window.
        if (chunk.speakerWeights.empty()) {
            return;
        }
        const double windowSeconds = config_.segmentation.windowDurationSeconds;
        // A non-positive frame duration is derived from the window: a 10 s window with 500 weight
        // rows gives 0.02 s per frame.
        const double frameDuration = chunk.frameDuration > 0
                                         ? chunk.frameDuration
                                         : windowSeconds / static_cast<double>(chunk.speakerWeights.size());
        // A non-finite offset falls back to chunkIndex × window seconds.
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : windowSeconds * static_cast<double>(chunk.chunkIndex);
        // Start sample rounded and clamped to the recording: offset 12.5 s at 16000 Hz gives
        // sample 200000.
        const double rounded = std::round(offset * static_cast<double>(config_.segmentation.sampleRate));
        const auto start = static_cast<std::int64_t>(std::clamp(rounded, 0.0, static_cast<double>(totalSamples_)));
        const std::int64_t end = std::min(start + chunkSize_, totalSamples_);
        // valid counts the window's samples that lie inside the recording; a chunk starting at or
        // past the end is skipped.
        const std::int64_t valid = end - start;
        if (valid <= 0) {
            return;
        }
        // Zeroing first keeps samples from the previous chunk out of whatever copySamples does not
        // overwrite.
        std::fill(window_.begin(), window_.end(), 0.0f);
        source_.copySamples(window_, start, chunkSize_);
        fbankInputs_.push_back(extractor_.prepareFbankInput(window_.data(), valid));
        ++windowsQueued_;
        // fbankInfos_ stays parallel to fbankInputs_, so FBANK output i is matched to chunk info
        // i.
        fbankInfos_.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
        if (static_cast<std::int64_t>(fbankInputs_.size()) >= fbankBatchSize_) {
            flushFbankBatch();
        }
    }

    std::vector<TimedEmbedding> finish() {
        // The FBANK flush goes first because it can add embeddings to the PLDA queue; the PLDA
        // flush then takes whatever is left.
        if (!fbankInputs_.empty()) flushFbankBatch();
        if (!pendingEmbeddings_.empty()) flushPldaBatch();
        logSummary();
        return std::move(results_);
    }

private:
    // What a queued window carries until its FBANK output is ready: chunk index, start time, frame
    // length and the frame-by-speaker weights.
    struct ChunkBatchInfo {
        std::int64_t chunkIndex;
        double chunkOffsetSeconds;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };
    // Last mask and embedding computed for one local speaker index within the current FBANK batch.
    struct CachedSpeakerEmbedding {
        std::vector<float> mask;
        std::vector<float> embedding;
    };

    void flushFbankBatch() {
        const auto started = Clock::now();
        const auto outputs = extractor_.runFbankBatch(fbankInputs_);
        fbankTime_ += Clock::now() - started;
        ++fbankBatches_;
        // Outputs are matched to infos by position, so the counts must agree.
        if (outputs.size() != fbankInfos_.size()) {
            throw Error::processingFailed("FBANK batch produced mismatched output count (" +
                                          std::to_string(outputs.size()) + " vs " +
                                          std::to_string(fbankInfos_.size()) + ")");
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            processChunk(fbankInfos_[i], outputs[i]);
        }
        // Clearing after each batch limits embedding reuse to chunks flushed in the same batch.
        cache_.clear();
        fbankInputs_.clear();
        fbankInfos_.clear();
    }

    void processChunk(const ChunkBatchInfo& info, const std::shared_ptr<MLMultiArray>& fbankFeatures) {
        const std::vector<std::vector<float>>& weights = info.speakerWeights;
        const std::size_t frames = weights.size();
        // The speaker count comes from the first frame row; every later row must hold at least
        // that many values.
        const std::size_t speakers = frames == 0 ? 0 : weights.front().size();
        if (frames == 0 || speakers == 0) {
            return;
        }
        for (std::size_t f = 0; f < frames; ++f) {
            if (weights[f].size() < speakers) {
                throw Error::processingFailed("Speaker weights of chunk " + std::to_string(info.chunkIndex) +
                                              " hold a row of " + std::to_string(weights[f].size()) +
                                              " values, expected " + std::to_string(speakers));
            }
        }
        // Minimum active frames from the configured minimum duration: 0.5 s at 0.02 s per frame
        // gives ceil(25) = 25. With no positive frame duration the minimum is 1.
        const double minFrames = info.frameDuration > 0
                                     ? std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds /
                                                               info.frameDuration))
                                     : 1.0;
        // A frame where two speakers talk would blend both voices into each one's embedding.
        std::vector<bool> overlap(frames, false);
        if (config_.embedding.excludeOverlap) {
            for (std::size_t f = 0; f < frames; ++f) {
                const auto row = std::span(weights[f]).first(speakers);
                // A frame counts as overlap when at least two speakers exceed activeWeight.
                overlap[f] = std::count_if(row.begin(), row.end(), [](float w) { return w > activeWeight; }) >= 2;
            }
        }

        // Each local speaker's mask as one contiguous row of a transposed matrix.
        const auto rows = static_cast<std::int64_t>(frames);
        const auto columns = static_cast<std::int64_t>(speakers);
        // A pooled buffer keyed by speaker and frame counts, so equally sized chunks share one
        // buffer. The loop below writes every element before any is read.
        const auto transposed = extractor_.memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames),
            {columns, rows}, MLMultiArrayDataType::float32);
        float* byspeaker = transposed->storage<float>().data();
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t s = 0; s < speakers; ++s) byspeaker[s * frames + f] = weights[f][s];
        }

        for (std::size_t s = 0; s < speakers; ++s) {
            ++evaluations_;
            auto started = Clock::now();
            const std::span<const float> mask(byspeaker + s * frames, frames);
            const float total = std::accumulate(mask.begin(), mask.end(), 0.0f);
            // The negated test also rejects a NaN total.
            if (!(total > 0)) {
                maskPrepTime_ += Clock::now() - started;
                ++emptyMasks_;
                continue;
            }
            std::vector<float> clean(mask.begin(), mask.end());
            for (std::size_t f = 0; f < frames; ++f) {
                if (overlap[f]) clean[f] = 0.0f;
            }
            const float cleanTotal = std::accumulate(clean.begin(), clean.end(), 0.0f);
            // A mask whose overlap-free weight sums to under 20% of the chunk's frames is dropped:
            // with 500 frames the clean total must reach 100.
            if (cleanTotal < 0.2f * static_cast<float>(frames)) {
                maskPrepTime_ += Clock::now() - started;
                ++emptyMasks_;
                continue;
            }
            std::vector<float> chosen;
            float chosenTotal = cleanTotal;
            // If the clean mask falls short of minFrames, the full mask, overlap included, is used
            // instead and counted as a fallback.
            if (static_cast<double>(cleanTotal) >= minFrames) {
                chosen = std::move(clean);
            } else {
                ++fallbackMasks_;
                chosen.assign(mask.begin(), mask.end());
                chosenTotal = total;
            }
            maskPrepTime_ += Clock::now() - started;

            started = Clock::now();
            std::vector<float> frameWeights = chosen;
            // The model expects weightFrameCount_ frames, so other frame counts are resampled. The
            // coefficients are rebuilt only when the input frame count changes.
            if (static_cast<std::int64_t>(frames) != extractor_.weightFrameCount_) {
                if (!interpolation_ || interpolation_->inputLength != rows) {
                    interpolation_.emplace(rows, extractor_.weightFrameCount_);
                }
                frameWeights = interpolation_->interpolate(chosen);
            }
            resampleTime_ += Clock::now() - started;
            // A resampled mask that sums to zero or less yields no embedding.
            if (!(std::accumulate(frameWeights.begin(), frameWeights.end(), 0.0f) > 0)) {
                ++emptyMasks_;
                continue;
            }

            // Reuse is checked against the mask before resampling, the same form that is cached.
            std::vector<float> embedding = cachedEmbedding(s, chosen);
            if (embedding.empty()) {
                started = Clock::now();
                embedding = extractor_.runEmbeddingModel(fbankFeatures, extractor_.prepareWeightsInput(frameWeights));
                embeddingTime_ += Clock::now() - started;
                // Only the mask-similarity strategy fills the cache.
                if (skip_.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) {
                    cache_[s] = {chosen, embedding};
                }
            }

            ++validMasks_;
            activeFrameSum_ += chosenTotal;
            // Start and end are the first and last frames above activeWeight; with none, both stay
            // 0.
            std::int64_t startFrame = 0;
            std::int64_t endFrame = 0;
            bool any = false;
            for (std::size_t f = 0; f < frames; ++f) {
                if (chosen[f] > activeWeight) {
                    if (!any) startFrame = static_cast<std::int64_t>(f);
                    endFrame = static_cast<std::int64_t>(f);
                    any = true;
                }
            }
            // pendingEmbeddings_ and pending_ stay parallel. The end time adds one frame to cover
            // the last active frame: offset 30 s with frames 10..59 at 0.02 s spans 30.2 s to 31.2
            // s.
            pendingEmbeddings_.push_back(embedding);
            pending_.push_back(TimedEmbedding{
                .chunkIndex = info.chunkIndex,
                .speakerIndex = static_cast<std::int64_t>(s),
                .startFrame = startFrame,
                .endFrame = endFrame,
                .frameWeights = std::move(chosen),
                .startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame),
                .endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1),
                .embedding256 = std::move(embedding),
                .rho128 = {}});
            if (static_cast<std::int64_t>(pendingEmbeddings_.size()) >= pldaBatchSize_) {
                flushPldaBatch();
            }
        }
    }

    // The cached embedding of speaker `s` when its mask is similar enough to `mask`; empty otherwise.
    std::vector<float> cachedEmbedding(std::size_t s, const std::vector<float>& mask) {
        if (skip_.kind != OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) {
            return {};
        }
        const auto entry = cache_.find(s);
        if (entry == cache_.end()) {
            return {};
        }
        // Cosine similarity of the two masks; differing lengths, an empty mask or a zero norm give
        // 0.
        double similarity = 0.0;
        if (entry->second.mask.size() == mask.size() && !mask.empty()) {
            double dot = 0.0;
            double a = 0.0;
            double b = 0.0;
            for (std::size_t i = 0; i < mask.size(); ++i) {
                dot += static_cast<double>(mask[i]) * entry->second.mask[i];
                a += static_cast<double>(mask[i]) * mask[i];
                b += static_cast<double>(entry->second.mask[i]) * entry->second.mask[i];
            }
            const double norms = std::sqrt(a) * std::sqrt(b);
            similarity = norms > 0 ? dot / norms : 0.0;
        }
        // Masks {1,1,0} and {1,1,1} give dot 2 over norms √2·√3 ≈ 2.449, so similarity ≈ 0.816;
        // they are reused only if the threshold is at most that.
        if (similarity >= static_cast<double>(skip_.threshold)) {
            ++reusedEmbeddings_;
            return entry->second.embedding;
        }
        return {};
    }

    void flushPldaBatch() {
        const auto started = Clock::now();
        // All pending embeddings go through one transform call, which also receives the
        // cancellation token.
        auto rows = extractor_.pldaTransform_.transform(pendingEmbeddings_, cancellation_);
        pldaTime_ += Clock::now() - started;
        ++pldaBatches_;
        pldaRows_ += static_cast<std::int64_t>(rows.size());
        // Rows pair with pending entries by position, so the counts must match.
        if (rows.size() != pending_.size()) {
            throw Error::processingFailed("PldaRho batch size mismatch (expected " + std::to_string(pending_.size()) +
                                          ", got " + std::to_string(rows.size()) + ")");
        }
        // Entries move to results_ in queue order and gain their rho128 only here.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            pending_[i].rho128 = std::move(rows[i]);
            results_.push_back(std::move(pending_[i]));
        }
        pending_.clear();
        pendingEmbeddings_.clear();
    }

    void logSummary() const {
        const AppLogger& logger = extractor_.logger_;
        if (validMasks_ == 0) {
            logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) + " (meanActiveFrames=" +
                         fixedDecimalText(activeFrameSum_ / static_cast<double>(validMasks_), 2) +
                         ", fallbackMasks=" + std::to_string(fallbackMasks_) +
                         ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
        }
        // No timing line when nothing was queued, evaluated or transformed.
        if (windowsQueued_ == 0 && evaluations_ == 0 && pldaRows_ == 0) {
            return;
        }
        // Average per item in milliseconds, 0 when the count is 0.
        const auto per = [](double total, std::int64_t count) {
            return fixedDecimalText(count > 0 ? total / static_cast<double>(count) : 0.0, 3);
        };
        const double fbank = milliseconds(fbankTime_);
        const double mask = milliseconds(maskPrepTime_);
        const double resample = milliseconds(resampleTime_);
        const double embedding = milliseconds(embeddingTime_);
        const double plda = milliseconds(pldaTime_);
        std::string line = "Embedding timings: fbankTotal=" + fixedDecimalText(fbank, 2) + "ms (perWindow=" +
                           per(fbank, windowsQueued_) + "ms), maskPrepTotal=" + fixedDecimalText(mask, 2) +
                           "ms (perEval=" + per(mask, evaluations_) + "ms), resampleTotal=" +
                           fixedDecimalText(resample, 2) + "ms (perValid=" + per(resample, validMasks_) +
                           "ms), embeddingTotal=" + fixedDecimalText(embedding, 2) + "ms (perValid=" +
                           per(embedding, validMasks_) + "ms), pldaTotal=" + fixedDecimalText(plda, 2) +
                           "ms (perValid=" + per(plda, validMasks_) + "ms), batches(fbank=" +
                           std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) + ")";
        if (reusedEmbeddings_ > 0) {
            line += ", skipped=" + std::to_string(reusedEmbeddings_) + "/" + std::to_string(validMasks_);
        }
        logger.debug(line);
        OfflineEmbeddingExtractor::emitProfileLog(line);
    }

    const OfflineEmbeddingExtractor& extractor_;
    const OfflineDiarizerConfig& config_;
    const AudioSampleSource& source_;
    const CancellationToken& cancellation_;
    const std::int64_t chunkSize_;
    const std::int64_t totalSamples_;
    const std::int64_t pldaBatchSize_;
    const std::int64_t fbankBatchSize_;
    const OfflineDiarizerConfig::EmbeddingSkipStrategy skip_;

    std::vector<float> window_;
    std::vector<std::shared_ptr<MLMultiArray>> fbankInputs_;
    std::vector<ChunkBatchInfo> fbankInfos_;
    // Embedding values awaiting PLDA, parallel to pending_.
    std::vector<std::vector<float>> pendingEmbeddings_;
    std::vector<TimedEmbedding> pending_;
    // Keyed by local speaker index within a chunk, not by chunk.
    std::map<std::size_t, CachedSpeakerEmbedding> cache_;
    // Kept while successive chunks have the same frame count.
    std::optional<WeightInterpolation::InterpolationCoefficients> interpolation_;
    std::vector<TimedEmbedding> results_;

    // The counters and timers below feed only logSummary.
    std::int64_t windowsQueued_ = 0;
    std::int64_t evaluations_ = 0;
    std::int64_t validMasks_ = 0;
    std::int64_t emptyMasks_ = 0;
    std::int64_t fallbackMasks_ = 0;
    std::int64_t reusedEmbeddings_ = 0;
    std::int64_t fbankBatches_ = 0;
    std::int64_t pldaBatches_ = 0;
    std::int64_t pldaRows_ = 0;
    double activeFrameSum_ = 0.0;
    Clock::duration fbankTime_{};
    Clock::duration maskPrepTime_{};
    Clock::duration resampleTime_{};
    Clock::duration embeddingTime_{};
    Clock::duration pldaTime_{};
};

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, BlockingStream<SegmentationChunk>& segmentationStream,
    const CancellationToken& cancellation) const {
    // warmUp runs before the first chunk; the loop ends when next() yields no chunk.
    OfflineExtractionRun run(*this, audioSource, cancellation);
    run.warmUp();
    while (auto chunk = segmentationStream.next()) {
        run.intake(std::move(*chunk));
    }
    return run.finish();
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         const CancellationToken& cancellation) const {
    // Queues every chunk first, then reads them back through the streaming path.
    BlockingStream<SegmentationChunk> stream;
    for (std::int64_t k = 0; k < segmentation.numChunks; ++k) {
        const auto index = static_cast<std::size_t>(k);
        // Chunks with no weights are skipped, so chunk indices in the stream can have gaps.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) {
            continue;
        }
        // A chunk without a stored offset uses k × window seconds; one without log-probs gets an
        // empty set.
        stream.yield({k,
                      index < segmentation.chunkOffsets.size()
                          ? segmentation.chunkOffsets[index]
                          : config_.segmentation.windowDurationSeconds * static_cast<double>(k),
                      segmentation.frameDuration,
                      index < segmentation.logProbs.size() ? segmentation.logProbs[index]
                                                           : std::vector<std::vector<float>>{},
                      segmentation.speakerWeights[index]});
    }
    // The stream is finished before it is read, so the read loop ends after the last queued chunk.
    stream.finish();
    return extractEmbeddings(audioSource, stream, cancellation);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         const CancellationToken& cancellation) const {
    // Wraps the samples in an in-memory source and takes the segmentation path.
    const ArrayAudioSampleSource source(std::move(audio));
    return extractEmbeddings(source, segmentation, cancellation);
}

}  // namespace sonoscribe
