/*
 * Runs speaker diarization over a buffer of audio. The samples are cut into fixed, possibly
 * overlapping windows, and each window is segmented into per-frame speaker activity. Embeddings
 * are taken from frames where fewer than two speakers are active, and each embedding is matched
 * against, or added to, a speaker database that lives in speakerManager_ and persists across
 * calls, so ids carry over from one call to the next. Runs of active frames then become timed
 * segments on the caller's timeline. initialize must run first, or performCompleteDiarization and
 * extractSpeakerEmbedding throw notInitialized.
 */
#include "Sonoscribe/Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/Diarizer/Segmentation/AudioValidation.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct WindowPlan {
    std::size_t length;  // samples per window
    std::size_t step;    // samples between window starts
};

// Window length and overlap in whole seconds (halves away from zero). Refused before any work: windows that
// would not advance (they would loop for ever), that do not fit the sample counter, or shorter than a second.
WindowPlan planWindows(const DiarizerConfig& config, std::int64_t sampleRate) {
    // Example: chunkDuration 10 and chunkOverlap 2 at 16 kHz give a length of 160000 samples and a
    // step of 128000; a duration of 9.5 rounds to 10.
    const double duration = std::round(static_cast<double>(config.chunkDuration));
    const double overlap = std::round(static_cast<double>(config.chunkOverlap));
    // Dividing by four keeps length and step far below the int64 maximum; the only caller has
    // already required sampleRate to equal modelSampleRate before this division.
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4 / sampleRate);
    if (!std::isfinite(duration) || !std::isfinite(overlap) || std::abs(duration) > limit ||
        std::abs(overlap) > limit || duration - overlap <= 0) {
        // Non-finite and oversized values share this message with the non-advancing case.
        throw DiarizerError::processingFailed("chunkOverlap must be less than chunkDuration");
    }
    if (duration < 1) {
        throw DiarizerError::processingFailed("chunkDuration must be at least 1 second");
    }
    const auto length = static_cast<std::int64_t>(duration) * sampleRate;
    const auto step = length - static_cast<std::int64_t>(overlap) * sampleRate;
    return {static_cast<std::size_t>(length), static_cast<std::size_t>(step)};
}

}  // namespace

// Example: a clustering threshold of 0.7 gives 0.84 and 0.56 for the two speaker-manager
// thresholds.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      // Joining a known voice is looser than the clustering threshold, so a speaker is found again in the next
      // window; refining its voice print is stricter, so a near miss does not drag the print towards another.
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

std::shared_ptr<MLModel> DiarizerManager::segmentationModel() const {
    // This is null until initialize has run, and null again after cleanup.
    return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(const DiarizerModels& models) {
    if (!models.segmentationModel || !models.embeddingModel) {
        // The check comes before any change, so a refused call leaves the previous models and
        // extractor in place.
        throw std::invalid_argument("DiarizerModels without a segmentation or embedding model");
    }
    logger_.info("Initializing diarization system");
    // A later initialize replaces the extractor and the models together.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = models;
}

void DiarizerManager::cleanup() {
    // Only the models are released. The extractor stays, but both performCompleteDiarization and
    // extractSpeakerEmbedding check models_ and throw notInitialized.
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, /*preserveIfPermanent=*/true);
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime) {
    if (!models_) {
        throw DiarizerError::notInitialized();
    }
    // The models and the frame grid are 16 kHz.
    if (sampleRate != modelSampleRate) {
        throw DiarizerError::invalidAudioData();
    }
    const WindowPlan plan = planWindows(config_, sampleRate);
    // The loop works on this copy of the model set rather than on models_.
    const DiarizerModels models = *models_;

    // One buffer serves every window; processChunkWithSpeakerTracking zeroes it and refills it
    // each time.
    std::vector<float> chunkBuffer(plan.length, 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    StageTimes total;
    // Example: 25 s at 16 kHz with 10 s windows and no overlap gives windows starting at 0, 160000
    // and 320000; the last holds 80000 samples and is zero-padded to full length. Empty input runs
    // no window and yields no segments.
    for (std::size_t start = 0; start < samples.size(); start += plan.step) {
        const std::span<const float> window = samples.subspan(start, std::min(plan.length, samples.size() - start));
        // Segment times are placed on the caller's timeline: the window's start in seconds plus
        // atTime.
        const double offset = static_cast<double>(start) / static_cast<double>(sampleRate) + atTime;
        ChunkResult chunk = processChunkWithSpeakerTracking(window, offset, models, plan.length, chunkBuffer);
        segments.insert(segments.end(), std::make_move_iterator(chunk.segments.begin()),
                        std::make_move_iterator(chunk.segments.end()));
        total.segmentation += chunk.times.segmentation;
        total.embedding += chunk.times.embedding;
        total.clustering += chunk.times.clustering;
    }
    const auto postProcessingStart = Clock::now();
    const double postProcessing = secondsBetween(postProcessingStart, Clock::now());

    // Without debugMode only the segments are returned; the speaker database and timings are built
    // only for debugging.
    if (!config_.debugMode) {
        return DiarizationResult(std::move(segments));
    }
    DiarizationResult::SpeakerDatabase database;
    for (const Speaker& speaker : speakerManager_.getSpeakerList()) {
        // The database maps each speaker id held by the manager, including speakers found in
        // earlier calls, to its main embedding.
        database.emplace(speaker.id(), speaker.currentEmbedding);
    }
    const PipelineTimings timings(models.compilationDuration, 0, total.segmentation, total.embedding,
                                  total.clustering, postProcessing);
    return DiarizationResult(std::move(segments), std::move(database), /*chunkEmbeddings=*/std::nullopt, timings);
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              std::size_t chunkSize,
                                                                              std::vector<float>& chunkBuffer) {
    const auto started = Clock::now();
    // The buffer is reallocated only when its size differs; otherwise it is zeroed, so samples
    // from the previous window cannot remain in the padding.
    if (chunkBuffer.size() != chunkSize) {
        chunkBuffer.assign(chunkSize, 0.0f);
    } else {
        std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    }
    // A short final window fills the front of the buffer and the rest stays zero, so the model
    // always sees chunkSize samples.
    std::copy_n(chunk.begin(), std::min(chunk.size(), chunkSize), chunkBuffer.begin());
    const std::span<const float> window(chunkBuffer.data(), chunkSize);

    const SegmentationProcessor::Output segmentation =
        segmentationProcessor_.getSegments(window, *models.segmentationModel, segmentationInputLength);
    const auto segmented = Clock::now();
    if (!embeddingExtractor_) {
        throw DiarizerError::notInitialized();
    }

    // Frames where two speakers talk at once would blur both voices: they leave the embedding masks.
    const auto& frames = segmentation.segments.front();
    // The speaker count is the width of the first frame, and only the first batch of segmentation
    // output is used.
    const std::size_t speakers = frames.empty() ? 0 : frames.front().size();
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // Example: a frame [1, 1, 0] sums to 2 and is left out of every mask, while [1, 0, 0]
        // keeps the first speaker's value.
        const float active = std::accumulate(frames[f].begin(), frames[f].end(), 0.0f);
        if (active < 2.0f) {
            for (std::size_t i = 0; i < speakers && i < frames[f].size(); ++i) {
                masks[i][f] = frames[f][i];
            }
        }
    }
    // Speakers past the end of the returned list are skipped in the loop below.
    const std::vector<std::vector<float>> embeddings =
        embeddingExtractor_->getEmbeddings(window, masks, config_.minActiveFramesCount);
    const auto embedded = Clock::now();

    const std::vector<float> activities = calculateSpeakerActivities(segmentation.segments);
    std::vector<std::string> speakerIds(speakers);
    for (std::size_t i = 0; i < speakers; ++i) {
        // The negated comparison also rejects a NaN activity. A speaker at exactly
        // minActiveFramesCount gets no id here, so createTimedSegments, which does admit it, emits
        // nothing for it.
        if (!(activities[i] > config_.minActiveFramesCount) || i >= embeddings.size() ||
            !AudioValidation::validateEmbedding(embeddings[i])) {
            continue;
        }
        // The duration is the summed frame activity times the frame step in seconds.
        const float speechDuration = activities[i] * static_cast<float>(frameStep);
        // No threshold or name of our own: the database's threshold and generated names apply.
        if (const auto speaker = speakerManager_.assignSpeaker(embeddings[i], speechDuration, /*confidence=*/1.0f,
                                                               /*speakerThreshold=*/std::nullopt,
                                                               /*newName=*/std::nullopt)) {
            // Unassigned speakers keep an empty id, which createTimedSegments treats as no
            // speaker.
            speakerIds[i] = speaker->id();
        }
    }
    const auto clustered = Clock::now();

    ChunkResult result;
    // Segment times come from the window offset and the frame step alone.
    result.segments = createTimedSegments(frames, SlidingWindow{chunkOffset, frameDuration, frameStep}, embeddings,
                                          speakerIds, activities);
    result.times = {secondsBetween(started, segmented), secondsBetween(segmented, embedded),
                    secondsBetween(embedded, clustered)};
    return result;
}

std::vector<float> DiarizerManager::calculateSpeakerActivities(const SegmentationProcessor::Segments& segments) {
    const auto& frames = segments.front();
    // These are column sums over the first batch, giving each speaker's total activity across all
    // frames. The width comes from the first frame, and shorter rows add only what they hold.
    std::vector<float> activities(frames.empty() ? 0 : frames.front().size(), 0.0f);
    for (const auto& row : frames) {
        for (std::size_t i = 0; i < activities.size() && i < row.size(); ++i) {
            activities[i] += row[i];
        }
    }
    return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const std::vector<std::vector<float>>& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    const std::size_t frameCount = binarizedSegments.size();
    const std::size_t speakers = binarizedSegments.empty() ? 0 : binarizedSegments.front().size();
    // A speaker counts with a lower score while someone else clearly talks.
    const auto isActive = [&](std::size_t f, std::size_t i) {
        const auto& row = binarizedSegments[f];
        if (i >= row.size()) {
            return false;
        }
        bool othersActive = false;
        for (std::size_t k = 0; k < row.size(); ++k) {
            othersActive = othersActive || (k != i && row[k] > 0.3f);
        }
        // Example: in a frame [0.2, 0.5], speaker 0 counts because speaker 1 is above 0.3 and 0.2
        // is above 0.15; in [0.2, 0.1], speaker 0 does not count.
        return row[i] > (othersActive ? 0.15f : 0.3f);
    };

    std::vector<TimedSpeakerSegment> segments;
    for (std::size_t i = 0; i < speakers && i < speakerActivities.size(); ++i) {
        if (speakerActivities[i] < config_.minActiveFramesCount) {
            continue;
        }
        // A speaker without an id or embedding still walks its frames, but emit drops every run.
        const bool assigned = i < speakerIds.size() && !speakerIds[i].empty() && i < embeddings.size();
        const float norm = assigned ? std::sqrt(std::inner_product(embeddings[i].begin(), embeddings[i].end(),
                                                                   embeddings[i].begin(), 0.0f))
                                    : 0.0f;
        const auto emit = [&](std::size_t first, std::size_t end) {
            // A run of frames [first, end) spans first × step to end × step after the window
            // start.
            const double startTime = slidingWindow.start + static_cast<double>(first) * slidingWindow.step;
            const double endTime = slidingWindow.start + static_cast<double>(end) * slidingWindow.step;
            if (!assigned || static_cast<float>(endTime - startTime) < config_.minSpeechDuration) {
                return;
            }
            // Quality is the activity per frame of the run, scaled by the embedding norm capped at
            // 10. Example: activity 40 over a 20-frame run with norm 5 gives 2 × 0.5 = 1.0;
            // activity counts the whole window, so values above 1 occur.
            const float quality =
                speakerActivities[i] / static_cast<float>(end - first) * std::min(norm / 10.0f, 1.0f);
            segments.emplace_back(speakerIds[i], embeddings[i], static_cast<float>(startTime),
                                  static_cast<float>(endTime), quality);
        };
        std::optional<std::size_t> runStart;
        for (std::size_t f = 0; f < frameCount; ++f) {
            const bool active = isActive(f, i);
            if (active && !runStart) {
                runStart = f;
            } else if (!active && runStart) {
                // The run ends at the first inactive frame, which is excluded from it.
                emit(*runStart, f);
                runStart.reset();
            }
        }
        if (runStart) {
            // A run still open after the last frame closes at the frame count.
            emit(*runStart, frameCount);
        }
    }
    // The sort is stable, so segments with the same start keep speaker index order.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
    return segments;
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> clip) {
    if (!embeddingExtractor_ || !models_) {
        throw DiarizerError::notInitialized();
    }
    // The frame count comes from the second dimension of the segmentation model's "segments"
    // output shape, so the single mask below has one entry per frame of that output.
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto segments = outputs.find("segments");
    const std::vector<std::int64_t> shape =
        segments != outputs.end() && segments->second.multiArrayConstraint
            ? segments->second.multiArrayConstraint->shape
            : std::vector<std::int64_t>{};
    if (shape.size() < 2 || shape[1] < 1) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    const auto frames = static_cast<std::size_t>(shape[1]);
    // One mask marks every frame active, so the whole clip counts as a single speaker; the
    // minimum-active-frames argument is 10 here rather than the config value.
    const auto embeddings = embeddingExtractor_->getEmbeddings(clip, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) {
        throw DiarizerError::embeddingExtractionFailed();
    }
    // Only the first embedding is returned.
    return embeddings.front();
}

}  // namespace sonoscribe
