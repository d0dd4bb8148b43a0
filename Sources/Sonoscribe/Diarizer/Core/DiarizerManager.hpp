#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonoscribe/Diarizer/Clustering/SpeakerTypes.hpp"
#include "Sonoscribe/Diarizer/Core/DiarizerModels.hpp"
#include "Sonoscribe/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonoscribe/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Sonoscribe/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// The frame grid of one window: frame f lies at start + f * step seconds.
struct SlidingWindow {
    double start = 0;
    double duration = 0.0619375;  // span of one segmentation frame (991 samples at 16 kHz)
    double step = 0.016875;       // hop between frames (270 samples at 16 kHz)
};

// The chunked speaker diarizer: cuts 16 kHz mono audio into fixed windows, finds up to three local speakers per
// window with the segmentation model, embeds each and matches it against a speaker database that lives as long
// as the manager, so consecutive pieces of one recording keep their speaker ids.
//
// A plain object without a lock: callers make every call on one manager from one thread at a time. A failing
// window ends the call with its error, and speakers that earlier windows created or updated stay in the
// database.
class DiarizerManager {
public:
    static constexpr std::int64_t modelSampleRate = 16000;
    static constexpr std::int64_t segmentationInputLength = 160000;  // samples the segmentation model takes
    static constexpr double frameStep = 0.016875;
    static constexpr double frameDuration = 0.0619375;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    const DiarizerConfig& config() const noexcept { return config_; }
    bool isAvailable() const noexcept { return models_.has_value(); }
    std::shared_ptr<MLModel> segmentationModel() const;

    // The database of every speaker heard or enrolled; callers enrol, rename and inspect through it.
    SpeakerManager& speakerManager() noexcept { return speakerManager_; }
    const SpeakerManager& speakerManager() const noexcept { return speakerManager_; }
    void setSpeakerManager(SpeakerManager speakerManager) { speakerManager_ = std::move(speakerManager); }
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const noexcept { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }
    const SegmentationProcessor& segmentationProcessor() const noexcept { return segmentationProcessor_; }

    // Takes the models (replacing any) with a new embedding extractor over the embedding model; the speaker
    // database is kept. Throws std::invalid_argument for a set missing either model.
    void initialize(const DiarizerModels& models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    bool validateEmbedding(std::span<const float> embedding) const;
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // Enrols speakers whose ids are not yet known, keeping permanent ones.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // Diarizes 16 kHz mono samples; `atTime` (seconds) is added to every output time. Throws DiarizerError:
    // notInitialized without models, invalidAudioData for another sample rate, processingFailed for a
    // configuration whose windows do not advance (or whose duration is not a whole second or more) and for
    // model outputs of the wrong form; model errors pass unchanged.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                                 double atTime = 0);

    // One 256-value embedding of a whole voice clip (its first 10 s, a shorter clip repeated), as the model
    // gives it. Throws DiarizerError: notInitialized, processingFailed when the segmentation model does not
    // describe its frame count, embeddingExtractionFailed; model errors pass unchanged.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> clip);

private:
    struct StageTimes {
        double segmentation = 0;
        double embedding = 0;
        double clustering = 0;
    };
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        StageTimes times;
    };

    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, std::size_t chunkSize,
                                                std::vector<float>& chunkBuffer);
    static std::vector<float> calculateSpeakerActivities(const SegmentationProcessor::Segments& segments);
    std::vector<TimedSpeakerSegment> createTimedSegments(const std::vector<std::vector<float>>& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;

    AppLogger logger_;
    const DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    SpeakerManager speakerManager_;
};

}  // namespace sonoscribe
