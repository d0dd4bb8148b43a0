/*
 * Runs the segmentation model over a recording window by window and turns its output into
 * per-frame log-probabilities and 0/1 local-speaker weights. process() creates one SegmentationRun
 * per call, warms the model on a silent window, and groups window starts into batches. It fills a
 * pooled tensor row for each window through the run's scratch buffer, predicts, and reads the
 * output feature. It then decodes each returned window in start order, re-predicting singly any
 * window the output left out. The run accumulates the tables and diagnostics, logs a summary, and
 * is moved into the returned SegmentationOutput.
 */
#include "Sonoscribe/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

#include "Sonoscribe/Diarizer/Offline/Utils/OfflineModelOutput.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineProfiling.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;
using Error = OfflineDiarizationError;

// The tensor's pool key includes the batch size, so a shorter last batch gets its own pooled
// buffer.
constexpr std::size_t maxBatchWindows = 32;
// Diagnostics only: the buckets of the winning-class histogram in the debug log.
constexpr std::array<float, 9> probabilityThresholds{0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

// Created on first use and shared by every run; it only receives warnings from failed profiling
// writes.
const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineSegmentation");
    return instance;
}

// Fractional milliseconds, so sub-millisecond durations are not truncated.
double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// One batch output: its values in C order and how they divide into windows, frames and classes.
struct DecodedOutput {
    // windows × frames × classes values, with window w starting at w × frames × classes.
    std::vector<float> values;
    // 1 for a two-dimensional output. For any rank other than 2 or 3 all three stay 0, and
    // readOutput then throws on the zero frame count.
    std::int64_t windows = 0;
    std::int64_t frames = 0;
    std::int64_t classes = 0;
};

// What one process() call accumulates.
class SegmentationRun {
public:
    // Holds references to its arguments, which are process()'s parameters and outlive the run.
    // Chunks are delivered only when a handler is set.
    SegmentationRun(const AudioSampleSource& source, const OfflineDiarizerConfig& config,
                    const OfflineSegmentationProcessor::ChunkHandler& handler, const AppLogger& logger)
        : source_(source),
          config_(config),
          handler_(handler),
          logger_(logger),
          totalSamples_(source.sampleCount()),
          chunkSize_(config.samplesPerWindow()),
          step_(config.samplesPerStep()),
          delivering_(static_cast<bool>(handler)) {}

    std::int64_t totalSamples() const { return totalSamples_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t step() const { return step_; }

    // Must run before populateWindow, which writes chunkSize floats into this buffer.
    void allocateScratch() { scratch_.assign(static_cast<std::size_t>(chunkSize_), 0.0f); }

    // Fills the scratch buffer with samples [start, start + chunkSize) of the source, zeros past its end.
    void populateWindow(std::int64_t start) {
        float* buffer = scratch_.data();
        // Reuse path: if this window starts exactly one step after the previous one, its first
        // chunkSize − step samples are already in the buffer. Example: chunk 10 and step 4 after
        // start 0 move samples 4..9 to the front and read only samples 10..13.
        if (step_ < chunkSize_ && previousStart_ && *previousStart_ == start - step_) {
            const std::int64_t kept = chunkSize_ - step_;
            std::memmove(buffer, buffer + step_, static_cast<std::size_t>(kept) * sizeof(float));
            const std::int64_t readFrom = start + kept;
            // The count drops to 0 once readFrom is past the end of the audio, and it is shorter
            // than the step for the last partial window.
            const std::int64_t count = std::max<std::int64_t>(0, std::min(step_, totalSamples_ - readFrom));
            // Zeroing the tail first leaves padding beyond the samples the source supplies.
            std::fill(buffer + kept, buffer + chunkSize_, 0.0f);
            source_.copySamples(std::span<float>(buffer + kept, static_cast<std::size_t>(step_)), readFrom, count);
        } else {
            // Full refill for the first window, after a non-consecutive start, or when windows do
            // not overlap. process() only passes starts below totalSamples_, so the count here is
            // at least 1.
            std::fill(scratch_.begin(), scratch_.end(), 0.0f);
            source_.copySamples(scratch_, start, std::min(totalSamples_ - start, chunkSize_));
        }
        // Remembered so the next call can detect a consecutive window.
        previousStart_ = start;
    }

    const std::vector<float>& scratch() const { return scratch_; }

    // Reads a prediction's output: the chosen feature, its shape, its values.
    DecodedOutput readOutput(const MLFeatureProvider& output) const {
        std::shared_ptr<MLMultiArray> array;
        std::string name;
        // Named features are tried in this order, and only multi-array values are accepted.
        for (const char* preferred : {"segments", "log_probs"}) {
            if (const auto value = output.featureValue(preferred); value && value->multiArrayValue()) {
                array = value->multiArrayValue();
                name = preferred;
                break;
            }
        }
        // Fetched once, because the fallback search and the error message both use it. The set is
        // sorted, so the fallback takes the lexicographically first multi-array feature.
        const std::set<std::string> names = output.featureNames();
        if (!array) {
            for (const std::string& candidate : names) {
                if (const auto value = output.featureValue(candidate); value && value->multiArrayValue()) {
                    array = value->multiArrayValue();
                    name = candidate;
                    break;
                }
            }
        }
        if (!array) {
            std::string list = "[";
            for (const std::string& candidate : names) {
                // Builds a list such as ["a", "b"], quoting each name.
                list += (list.size() > 1 ? ", \"" : "\"") + candidate + "\"";
            }
            throw Error::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                          list + "]");
        }
        const auto& shape = array->shape();
        DecodedOutput decoded;
        // A two-dimensional output is read as a single window.
        if (shape.size() == 2) {
            decoded.windows = 1;
            decoded.frames = shape[0];
            decoded.classes = shape[1];
        } else if (shape.size() == 3) {
            decoded.windows = shape[0];
            decoded.frames = shape[1];
            decoded.classes = shape[2];
        }
        // A window needs at least one frame of at least one class to be decoded.
        if (decoded.frames < 1 || decoded.classes < 1) {
            throw Error::processingFailed("Unexpected segmentation output shape " + describeShape(shape));
        }
        // Reads every element of the array, not only windows × frames × classes.
        decoded.values = readOfflineModelOutput(*array, array->count(), "Segmentation output " + name);
        // More classes than table rows are only logged; decodeWindow maps any winner past the
        // table onto its last row.
        const auto rows = OfflineSegmentationProcessor::powerset().size();
        if (static_cast<std::size_t>(decoded.classes) > rows) {
            logger_.error("Segmentation model returned " + std::to_string(decoded.classes) +
                          " classes but only " + std::to_string(rows) + " powerset entries available");
        }
        return decoded;
    }

    // Decodes window `index` of an output as the window starting at `start`.
    void decodeWindow(const DecodedOutput& output, std::int64_t index, std::int64_t start) {
        // Each call overwrites frames_ and frameDuration_, so the returned values come from the
        // last decoded window.
        const auto frames = static_cast<std::size_t>(output.frames);
        const auto classes = static_cast<std::size_t>(output.classes);
        frames_ = output.frames;
        // Example: a 10 s window with 500 frames gives 0.02 s per frame.
        frameDuration_ = config_.segmentation.windowDurationSeconds / static_cast<double>(output.frames);
        // Example: a start of 160000 samples at 16000 Hz gives an offset of 10 s.
        const double offset = static_cast<double>(start) / static_cast<double>(config_.segmentation.sampleRate);
        chunkOffsets_.push_back(offset);

        std::vector<std::vector<float>> logProbs(frames, std::vector<float>(classes, 0.0f));
        std::vector<std::vector<float>> weights(frames,
                                                std::vector<float>(OfflineSegmentationProcessor::speakerCount));
        std::vector<float> probabilities(classes);
        // Points at this window's frames × classes block of the flat output.
        const float* window = output.values.data() + static_cast<std::size_t>(index) * frames * classes;
        const float onset = config_.segmentation.speechOnsetThreshold;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::span<const float> x(window + f * classes, classes);
            std::size_t winner = 0;
            // The comparison is strict, so ties go to the lowest class.
            float best = std::numeric_limits<float>::lowest();
            for (std::size_t c = 0; c < classes; ++c) {
                if (x[c] > best) {
                    best = x[c];
                    winner = c;
                }
            }
            // Subtracting log-sum-exp turns raw scores into log-softmax. For example, scores [0,
            // ln 3] give a normaliser of ln 4 and probabilities 0.25 and 0.75.
            const float normaliser = VDSPOperations::logSumExp(x);
            std::vector<float>& row = logProbs[f];
            for (std::size_t c = 0; c < classes; ++c) {
                row[c] = x[c] - normaliser;
                probabilities[c] = std::exp(row[c]);
            }
            // Diagnostic sums cover only the first eight classes.
            for (std::size_t c = 0; c < std::min<std::size_t>(8, classes); ++c) {
                classProbabilitySums_[c] += probabilities[c];
            }
            if (winner < 8) {
                ++classCounts_[winner];
            }
            // A winner past the table is read as the last row, all three speakers, and its
            // probability is taken from that row's class.
            const std::size_t k = std::min<std::size_t>(winner, 7);
            const std::vector<int>& speakers = OfflineSegmentationProcessor::powerset()[k];
            // Class 0 has no speakers, so its frames keep all-zero weights and stay out of the
            // winning-probability statistics.
            if (!speakers.empty()) {
                ++speechFrames_;
                const float w = probabilities[k];
                winningSum_ += w;
                winningMin_ = std::min(winningMin_, w);
                winningMax_ = std::max(winningMax_, w);
                for (std::size_t t = 0; t < probabilityThresholds.size(); ++t) {
                    if (probabilityThresholds[t] <= w) ++thresholdCounts_[t];
                }
                emptyClassOnSpeech_ += probabilities[0];
                for (const int speaker : speakers) {
                    // Weights are hard: 1 for each speaker of the winning class, whatever its
                    // probability.
                    weights[f][static_cast<std::size_t>(speaker)] = 1.0f;
                }
            }
            // This count, one minus the empty-class probability, measured against the onset
            // threshold, only feeds the mask-speech log line and does not change the weights.
            if (std::min(std::max(1.0f - probabilities[0], 0.0f), 1.0f) >= onset) {
                ++maskSpeechFrames_;
            }
        }

        // After the handler answers stop, no further chunks are handed out, but decoding continues
        // and every window still reaches the returned output. Chunk indices follow decode order.
        if (delivering_) {
            const SegmentationChunk chunk{.chunkIndex = decodedWindows_,
                                          .chunkOffsetSeconds = offset,
                                          .frameDuration = frameDuration_,
                                          .logProbs = logProbs,
                                          .speakerWeights = weights};
            if (handler_(chunk) == SegmentationChunkContinuation::stop) {
                delivering_ = false;
            }
        }
        // Logged for the first window only. With 0/1 weights this counts active frames for any
        // onset in (0, 1].
        if (decodedWindows_ == 0) {
            std::array<std::int64_t, OfflineSegmentationProcessor::speakerCount> counts{};
            for (const auto& frame : weights) {
                for (std::size_t s = 0; s < counts.size(); ++s) {
                    if (frame[s] >= onset) ++counts[s];
                }
            }
            logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                          std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
        }
        // Tables are appended in decode order. Batch outputs decode a prefix of the batch and
        // reruns follow in order, so table k matches the k-th start.
        logProbs_.push_back(std::move(logProbs));
        speakerWeights_.push_back(std::move(weights));
        ++decodedWindows_;
    }

    void addPreparation(Clock::duration duration) { preparation_ += duration; }
    // Reruns count as windows here, so perWindow timings divide by every window sent.
    void addPrediction(Clock::duration duration, std::int64_t windows) {
        prediction_ += duration;
        sentWindows_ += windows;
    }

    // The class histogram only counts frames whose winner is below 8.
    void logSummary() const {
        std::int64_t total = 0;
        for (const std::int64_t count : classCounts_) total += count;
        if (total >= 1) {
            const std::int64_t speech = total - classCounts_[0];
            const auto t = static_cast<double>(total);
            logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) +
                          " totalFrames=" + std::to_string(total) +
                          " speechRatio=" + fixedDecimalText(static_cast<double>(speech) / t, 3) +
                          " avgNonSpeechProb=" + fixedDecimalText(classProbabilitySums_[0] / t, 3));
        }
        // Uses the last window's frame count for every window.
        const std::int64_t windowFrames = decodedWindows_ * frames_;
        if (windowFrames >= 1) {
            const auto m = static_cast<double>(maskSpeechFrames_);
            logger_.debug("Segmentation mask speech frames = " + std::to_string(maskSpeechFrames_) + " / " +
                          std::to_string(windowFrames) +
                          " (ratio=" + fixedDecimalText(m / static_cast<double>(windowFrames), 3) +
                          ", speechSeconds\u2248" + fixedDecimalText(m * frameDuration_, 1) + "s)");
        }
        if (speechFrames_ >= 1) {
            const auto q = static_cast<double>(speechFrames_);
            logger_.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames_) +
                          ", avg=" + fixedDecimalText(winningSum_ / q, 3) +
                          ", min=" + fixedDecimalText(winningMin_, 3) + ", max=" + fixedDecimalText(winningMax_, 3));
            std::string distribution = "Winning probability distribution ";
            for (std::size_t t = 0; t < probabilityThresholds.size(); ++t) {
                distribution += (t ? ", \u2265" : "\u2265") + fixedDecimalText(probabilityThresholds[t], 3) + ":" +
                                std::to_string(thresholdCounts_[t]);
            }
            logger_.debug(distribution);
            logger_.debug("Empty-class probability on speech frames: avg=" +
                          fixedDecimalText(emptyClassOnSpeech_ / q, 3));
        }
        if (sentWindows_ >= 1) {
            const double prepare = milliseconds(preparation_);
            const double predict = milliseconds(prediction_);
            const auto w = static_cast<double>(sentWindows_);
            const std::string line = "Segmentation timings: windows=" + std::to_string(sentWindows_) +
                                     " prepareTotal=" + fixedDecimalText(prepare, 2) + "ms (perWindow=" +
                                     fixedDecimalText(prepare / w, 4) + "ms) predictionTotal=" +
                                     fixedDecimalText(predict, 2) + "ms (perWindow=" +
                                     fixedDecimalText(predict / w, 4) + "ms)";
            logger_.debug(line);
            emitOfflineProfileLine(line, profilingLogger());
        }
    }

    // Rvalue-qualified: it moves the tables out, so the run must not be used afterwards.
    SegmentationOutput output() && {
        return {.logProbs = std::move(logProbs_),
                .speakerWeights = std::move(speakerWeights_),
                .numChunks = decodedWindows_,
                .numFrames = frames_,
                .numSpeakers = OfflineSegmentationProcessor::speakerCount,
                .chunkOffsets = std::move(chunkOffsets_),
                .frameDuration = frameDuration_};
    }

private:
    const AudioSampleSource& source_;
    const OfflineDiarizerConfig& config_;
    const OfflineSegmentationProcessor::ChunkHandler& handler_;
    const AppLogger& logger_;
    const std::int64_t totalSamples_;
    const std::int64_t chunkSize_;
    const std::int64_t step_;

    std::vector<float> scratch_;
    // Empty until the first window is filled, which forces a full read.
    std::optional<std::int64_t> previousStart_;
    bool delivering_;

    std::vector<std::vector<std::vector<float>>> logProbs_;
    std::vector<std::vector<std::vector<float>>> speakerWeights_;
    std::vector<double> chunkOffsets_;
    std::int64_t decodedWindows_ = 0;
    std::int64_t frames_ = 0;
    // Stays 0 when no window was decoded.
    double frameDuration_ = 0.0;

    // Diagnostics, for log lines only.
    std::array<std::int64_t, 8> classCounts_{};
    std::array<double, 8> classProbabilitySums_{};
    std::int64_t speechFrames_ = 0;
    double winningSum_ = 0.0;
    // Probabilities lie in [0, 1], so these starting values are replaced by the first speech
    // frame.
    float winningMin_ = 1.0f;
    float winningMax_ = 0.0f;
    // Counts at each threshold, one per entry of probabilityThresholds.
    std::array<std::int64_t, probabilityThresholds.size()> thresholdCounts_{};
    double emptyClassOnSpeech_ = 0.0;
    std::int64_t maskSpeechFrames_ = 0;
    Clock::duration preparation_{};
    Clock::duration prediction_{};
    std::int64_t sentWindows_ = 0;
};

// Wraps the tensor as the model's only input, "audio", and returns the model's output provider.
std::shared_ptr<MLFeatureProvider> predict(const MLModel& model, const std::shared_ptr<MLMultiArray>& audio) {
    const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
    return model.prediction(input);
}

// Copies `count` samples into row `row` of a [B, 1, window] tensor, at the tensor's own row stride.
void writeRow(MLMultiArray& tensor, std::int64_t row, const float* samples, std::int64_t count) {
    // The row offset uses the tensor's own first stride, which may exceed the window length. When
    // source and target are the same row the copy is skipped, because memcpy needs non-overlapping
    // ranges.
    float* target = tensor.storage<float>().data() + row * tensor.strides()[0];
    if (target != samples) {
        std::memcpy(target, samples, static_cast<std::size_t>(count) * sizeof(float));
    }
}

}  // namespace

// Built once on first use. The row index is the class, so class 4 means local speakers 0 and 1 are
// active.
const std::array<std::vector<int>, 8>& OfflineSegmentationProcessor::powerset() {
    static const std::array<std::vector<int>, 8> table{
        std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

// The pooled tensors live in this shared optimizer and are reused across process() calls.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         const CancellationToken& cancellation) const {
    SegmentationRun run(audioSource, config, chunkHandler, logger_);
    const std::int64_t n = run.totalSamples();
    // An empty source fails before any model call.
    if (n <= 0) {
        throw Error::noSpeechDetected();
    }
    const std::int64_t chunkSize = run.chunkSize();
    if (chunkSize < 1) {
        // validate() is expected to throw with its own message; if it returns, this error is
        // thrown instead.
        config.validate();  // an unvalidated configuration without a window fails its own rule here
        throw Error::invalidConfiguration("segmentation window must be a finite sample count of at least 1");
    }
    const std::int64_t step = run.step();
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" +
                  std::to_string(step) + ", totalSamples=" + std::to_string(n));
    run.allocateScratch();

    try {
        // Warm-up on a zeroed one-window tensor; its output is discarded. Any std::exception here
        // is logged and ignored, so a failing model still surfaces its error at the first real
        // prediction.
        const auto warmup = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_warmup_" + std::to_string(chunkSize), {1, 1, chunkSize},
            MLMultiArrayDataType::float32);
        std::fill_n(warmup->storage<float>().data(), warmup->storageCount(), 0.0f);
        predict(segmentationModel, warmup);
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
    cancellation.checkCancellation();

    std::int64_t nextStart = 0;
    bool firstBatch = true;
    std::vector<std::int64_t> starts;
    starts.reserve(maxBatchWindows);
    while (true) {
        starts.clear();
        // Starts are 0, step, 2·step and so on while below the sample count. For example, 100
        // samples with step 30 give 0, 30, 60 and 90, and the later windows are zero-padded.
        while (nextStart < n && starts.size() < maxBatchWindows) {
            starts.push_back(nextStart);
            nextStart += step;
        }
        if (starts.empty()) {
            if (firstBatch) throw Error::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        firstBatch = false;
        const auto batch = static_cast<std::int64_t>(starts.size());
        // Each batch size and window length has its own pooled buffer, reused by later batches of
        // the same shape.
        const auto tensor = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batch) + "_" + std::to_string(chunkSize),
            {batch, 1, chunkSize}, MLMultiArrayDataType::float32);

        auto started = Clock::now();
        // Windows are filled in rising start order, and the scratch buffer persists across
        // batches, so populateWindow's overlap reuse also holds from one batch into the next.
        for (std::int64_t b = 0; b < batch; ++b) {
            run.populateWindow(starts[static_cast<std::size_t>(b)]);
            writeRow(*tensor, b, run.scratch().data(), chunkSize);
        }
        run.addPreparation(Clock::now() - started);

        cancellation.checkCancellation();
        started = Clock::now();
        const auto output = predict(segmentationModel, tensor);
        run.addPrediction(Clock::now() - started, batch);
        const DecodedOutput decoded = run.readOutput(*output);
        // Extra windows in an output are ignored. Missing windows are the trailing ones, handled
        // below.
        const std::int64_t decodedCount = std::min(decoded.windows, batch);
        for (std::int64_t b = 0; b < decodedCount; ++b) {
            run.decodeWindow(decoded, b, starts[static_cast<std::size_t>(b)]);
        }

        // Windows the output left out run again, one per prediction, so none is dropped.
        for (std::int64_t b = decodedCount; b < batch; ++b) {
            const auto single = memoryOptimizer_->getPooledBuffer(
                "offline_segmentation_audio_1_" + std::to_string(chunkSize), {1, 1, chunkSize},
                MLMultiArrayDataType::float32);
            // Copies from the batch tensor rather than the scratch buffer, because the scratch
            // buffer now holds the batch's last window.
            writeRow(*single, 0, tensor->storage<float>().data() + b * tensor->strides()[0], chunkSize);
            cancellation.checkCancellation();
            started = Clock::now();
            const auto again = predict(segmentationModel, single);
            run.addPrediction(Clock::now() - started, 1);
            const DecodedOutput one = run.readOutput(*again);
            // A three-dimensional output can still report zero windows, since only frames and
            // classes are checked.
            if (one.windows < 1) {
                throw Error::processingFailed("Segmentation output holds no window for the window at sample " +
                                              std::to_string(starts[static_cast<std::size_t>(b)]));
            }
            run.decodeWindow(one, 0, starts[static_cast<std::size_t>(b)]);
        }
        cancellation.checkCancellation();
    }

    run.logSummary();
    return std::move(run).output();
}

}  // namespace sonoscribe
