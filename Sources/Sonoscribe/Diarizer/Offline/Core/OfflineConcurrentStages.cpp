/*
 * Runs segmentation and embedding extraction at the same time on two threads that share a
 * BlockingStream of chunks. The segment thread produces chunks into the stream and reports
 * progress, and the extract thread consumes them. Either thread's failure goes through fail(),
 * which keeps only the first exception and cancels the shared token, and the failing side also
 * closes the stream so its partner stops waiting. Each thread writes its own fields of results_,
 * and run() reads them only after both joins.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineConcurrentStages.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "Platform/Concurrency/TaskPriority.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonoscribe/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

OfflineConcurrentStages::Results OfflineConcurrentStages::run() {
    // Segmentation starts first. If the second thread cannot be created, the catch below still
    // joins it.
    std::thread segmentation([this] { segment(); });
    std::thread embedding;
    try {
        embedding = std::thread([this] { extract(); });
    } catch (...) {
        // The producer must not wait forever for a consumer that never started.
        fail(std::current_exception());
        stream_.terminate();
        segmentation.join();
        throw;
    }
    // Both joins must finish before failure_ and results_ are read; the joins are what make both
    // threads' writes visible here.
    segmentation.join();
    embedding.join();
    // This is the first failure recorded by fail(); a cancellation it triggered in the other stage
    // arrives later and is dropped there.
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    return std::move(results_);
}

void OfflineConcurrentStages::segment() {
    applyToCurrentThread(TaskPriority::high);
    try {
        const auto started = Clock::now();
        const OfflineSegmentationProcessor processor;
        SegmentationOutput output = processor.process(
            source_, *models_.segmentationModel, config_,
            [this](const SegmentationChunk& chunk) {
                // The callback is optional, and the chunk index is 0-based, so chunk 0 is reported
                // as 1 of expectedChunks_.
                if (progress_) {
                    progress_(chunk.chunkIndex + 1, expectedChunks_);
                }
                // A terminated stream means the consumer has failed or stopped, so segmentation is
                // told to stop instead of producing chunks nobody will read.
                return stream_.yield(chunk) == BlockingStream<SegmentationChunk>::YieldResult::terminated
                           ? SegmentationChunkContinuation::stop
                           : SegmentationChunkContinuation::proceed;
            },
            cancellation_);
        // The stream is finished before the results are stored, so the consumer can drain and end
        // as soon as the last chunk is handed over.
        stream_.finish();
        results_.segmentation = std::move(output);
        results_.segmentationSeconds = secondsSince(started);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        fail(error);
        // The error is passed into the stream so the consumer ends with it, rather than treating
        // the stream as a normal end of input.
        stream_.finish(error);
    }
}

void OfflineConcurrentStages::extract() {
    applyToCurrentThread(TaskPriority::high);
    try {
        const OfflineEmbeddingExtractor extractor(models_.fbankModel, models_.embeddingModel,
                                                  PLDATransform(models_.pldaRhoModel, models_.pldaPsi), config_);
        const auto started = Clock::now();
        results_.embeddings = extractor.extractEmbeddings(source_, stream_, cancellation_);
        results_.embeddingSeconds = secondsSince(started);
    } catch (...) {
        fail(std::current_exception());
        // Terminating makes the producer's next yield report terminated, so segmentation stops at
        // its next chunk.
        stream_.terminate();
    }
}

void OfflineConcurrentStages::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // Only the first error is kept. Later ones, usually cancellations caused by this one, are
        // discarded.
        if (!failure_) {
            failure_ = std::move(error);
        }
    }
    // The token is cancelled outside the lock, and every failure cancels it, including a repeated
    // one.
    cancellation_.cancel();
}

}  // namespace sonoscribe
