/*
 * Runs the segmentation model on one window and decodes its output into speaker activity.
 * getSegments fills an aligned input array through the shared memory optimizer, predicts, and
 * hands the "segments" array to processSegmentsOptimized. That step checks its rank, class count
 * and element type, then reads batch 0's scores. Each frame's highest-scoring class is looked up
 * in the powerset table and written as 1.0 or 0.0 for each of the three local speakers. Malformed
 * output throws DiarizerError::processingFailed instead of being decoded.
 */
#include "Sonoscribe/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {

namespace {

// The local speakers of each powerset class.
constexpr std::array<std::array<bool, SegmentationProcessor::speakerCount>, SegmentationProcessor::maxClasses>
    powerset{{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
    }};

// The first index of the highest score; ties keep the lowest class.
std::size_t bestClass(std::span<const float> row) {
    // Only a strictly higher score replaces the current best. For example, {0.1, 0.7, 0.7} picks
    // class 1, which means speaker 0 alone.
    std::size_t best = 0;
    for (std::size_t c = 1; c < row.size(); ++c) {
        if (row[c] > row[best]) {
            best = c;
        }
    }
    return best;
}

// Frames of whole score rows; classes past the powerset table have no speakers to give.
std::size_t frameCount(std::span<const float> scores, std::size_t classes) {
    // This bound keeps every index that bestClass can return inside the seven-row powerset table.
    // With fewer classes, the later rows are simply never chosen; for example, 4 classes can yield
    // silence or one speaker, but never a pair.
    if (classes < 1 || classes > SegmentationProcessor::maxClasses) {
        throw DiarizerError::processingFailed("Segmentation scores have " + std::to_string(classes) +
                                              " classes, expected 1 to 7");
    }
    // Integer division drops a trailing partial row. For example, 20 scores at 7 classes give 2
    // frames, and the last 6 values are ignored.
    return scores.size() / classes;
}

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Output SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const MLModel& segmentationModel,
                                                                 std::int64_t chunkSize) const {
    // The input has shape [1, 1, chunkSize] and comes from the optimizer that copies of this
    // processor share.
    auto audio = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // Padding fills the array out to chunkSize when the chunk holds fewer samples.
    ANEMemoryOptimizer::optimizedCopy(audioChunk, *audio, 0, /*pad=*/true);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
    auto prediction = segmentationModel.prediction(input);

    // A missing prediction is treated the same as a missing output, so both cases raise the same
    // error.
    const auto feature = prediction ? prediction->featureValue("segments") : std::nullopt;
    if (!feature || !feature->multiArrayValue()) {
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    }
    // Elements of a braced initializer are evaluated left to right, so the scores are decoded from
    // the feature before the prediction is moved into the result.
    return {processSegmentsOptimized(*feature->multiArrayValue()), std::move(prediction)};
}

SegmentationProcessor::Segments SegmentationProcessor::processSegmentsOptimized(const MLMultiArray& output) const {
    const auto& shape = output.shape();
    // The 7-class ceiling matches the powerset table; a larger class count would index past it.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1 ||
        shape[2] > static_cast<std::int64_t>(maxClasses)) {
        throw DiarizerError::processingFailed("Segmentation output \"segments\" has shape " + describeShape(shape) +
                                              ", expected [batch, frames, 1 to 7 classes]");
    }
    if (output.dataType() != MLMultiArrayDataType::float32 && output.dataType() != MLMultiArrayDataType::float16) {
        throw DiarizerError::processingFailed("Segmentation output \"segments\" holds " +
                                              describe(output.dataType()) + " values, expected float32 or float16");
    }
    // Only the first frames × classes values are read, which are batch 0's rows; any further
    // batches are ignored.
    const auto frames = static_cast<std::size_t>(shape[1]);
    const auto classes = static_cast<std::size_t>(shape[2]);
    const std::vector<float> scores = readFloat32Values(output, frames * classes, "segments");
    return powersetConversionOptimized(scores, classes);
}

// Three speakers per frame: an aligned scratch array would only add a copy on the way to the nested rows.
SegmentationProcessor::Segments SegmentationProcessor::powersetConversionOptimized(std::span<const float> scores,
                                                                                   std::size_t classes) const {
    return powersetConversionFallback(scores, classes);
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionFallback(std::span<const float> scores,
                                                                                  std::size_t classes) {
    const std::size_t frames = frameCount(scores, classes);
    // The result has one batch entry of frames rows, each holding three zeros that the loop below
    // overwrites.
    Segments segments(1, std::vector<std::vector<float>>(frames, std::vector<float>(speakerCount, 0.0f)));
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // For example, a best class of 5 marks speakers 0 and 2 as active in that frame.
        const auto& speakers = powerset[bestClass(scores.subspan(frame * classes, classes))];
        for (std::size_t speaker = 0; speaker < speakerCount; ++speaker) {
            segments[0][frame][speaker] = speakers[speaker] ? 1.0f : 0.0f;
        }
    }
    return segments;
}

}  // namespace sonoscribe
