/*
 * Splits a long recording into overlapping chunks that fit the model's fixed input window, decodes
 * them in parallel on a pool of AsrManager workers, and stitches the token streams back into one
 * ASRResult. process() gets the sizes from chunkLayout and picks chunk starts either on a regular
 * stride grid or moved to nearby quiet frames. For each start it computes the read range with
 * chunkExtent, reads the samples and spawns a decodeChunk task through ChunkTasks. Results land in
 * per-chunk slots by index, whatever order they finish in. They are then folded left to right with
 * mergeChunks, which aligns each overlap by matching tokens, and assembleChunkResult sorts them
 * and turns them into text, timings and confidence.
 */
#include "Sonoscribe/ASR/Parakeet/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/SequenceMatcher.hpp"

namespace sonoscribe {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t maxModelSamples = ASRConstants::maxModelSamples;
// One encoder frame in seconds; the merge converts token timestamps, which are frame indices, to
// seconds with it.
constexpr double frameSeconds = 0.08;

// Rounds toward negative infinity, not toward zero, to a multiple of frameSamples; with the
// 1280-sample frame implied by the tail guard below, 3000 gives 2560 and -1 gives -1280.
std::int64_t floorToFrame(std::int64_t samples) {
    const std::int64_t frames = samples >= 0 ? samples / frameSamples : -((-samples + frameSamples - 1) / frameSamples);
    return frames * frameSamples;
}

// The decodes in flight of one process() call, each on a thread of its own. Threads are joined when their
// result is collected, and all of them (cancelled first) when this goes out of scope, so no decode outlives
// the call.
class ChunkTasks {
public:
    // index is the chunk's position, used both as the key in threads_ and as the slot in
    // process(); worker is the pool index handed back to the free list; error carries whatever
    // decode threw.
    struct Outcome {
        std::size_t index = 0;
        std::size_t worker = 0;
        std::vector<ChunkToken> tokens;
        std::exception_ptr error;
    };

    ChunkTasks() = default;
    ChunkTasks(const ChunkTasks&) = delete;
    ChunkTasks& operator=(const ChunkTasks&) = delete;
    ~ChunkTasks() {
        // Cancelled first, so each join waits for its decode to stop at its next check rather than to finish.
        cancellation_.cancel();
        // Each thread still registered here was never collected; joining all of them keeps any
        // decode from touching the workers after process() returns.
        for (auto& [index, thread] : threads_) {
            thread.join();
        }
    }

    // The token handed to every decode; only the destructor cancels it, and it is separate from
    // the caller's token.
    const CancellationToken& cancellation() const { return cancellation_; }
    std::size_t inFlight() const { return threads_.size(); }

    // The thread catches every exception from decode, so none escapes it; the outcome is queued
    // under the mutex and then the collector is woken. Only the calling thread touches threads_;
    // decode threads touch only finished_.
    template <typename Decode>
    void spawn(std::size_t index, std::size_t worker, Decode decode) {
        threads_.emplace(index, std::thread([this, index, worker, decode = std::move(decode)]() mutable {
            // Built before the try, so a failed decode still reports its index and worker.
            Outcome outcome{index, worker, {}, nullptr};
            try {
                outcome.tokens = decode();
            } catch (...) {
                outcome.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                finished_.push_back(std::move(outcome));
            }
            changed_.notify_all();
        }));
    }

    // The next finished decode in completion order; rethrows its error. Watches the caller's cancellation
    // while it waits.
    Outcome collect(const CancellationToken& callerCancellation) {
        Outcome outcome;
        {
            std::unique_lock lock(mutex_);
            while (finished_.empty()) {
                // Wakes every 20 ms: the caller's cancellation cannot notify this condition.
                changed_.wait_for(lock, std::chrono::milliseconds(20));
                // Emptiness is checked again before throwing, so a result that arrived during the
                // wait is returned rather than discarded by a cancellation.
                if (finished_.empty() && callerCancellation.isCancelled()) {
                    throw CancellationError();
                }
            }
            outcome = std::move(finished_.front());
            finished_.pop_front();
        }
        // The entry is always present: spawn inserts it on this same thread before collect can
        // run, even if the decode finished first. The join happens outside the lock and only waits
        // for a thread that has already queued its outcome.
        auto thread = threads_.find(outcome.index);
        thread->second.join();
        threads_.erase(thread);
        // The thread is joined and erased before rethrowing, so the destructor will not join it a
        // second time.
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        return outcome;
    }

private:
    CancellationToken cancellation_ = CancellationToken::make();
    // Keyed by chunk index, so collect can find the thread from the outcome it pops.
    std::map<std::size_t, std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Completion order, which may differ from chunk order; process() restores chunk order through
    // slots.
    std::deque<Outcome> finished_;
};

// True for an empty string or one made only of ASCII whitespace; assembleChunkResult passes it to
// calculateConfidence.
bool isBlankText(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

// Nothing is validated here; overlapSeconds, the context and the warm-up prefix are checked in
// chunkLayout and overlapSamples, on each process() call.
ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                               double overlapSeconds, std::int64_t melContextSamples,
                               std::int64_t noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

// NaN, infinite and negative overlaps throw. For example 2.0 s gives 32000 samples, which stays
// 32000 if the chunk is over 64000 samples and is already a whole number of 1280-sample frames.
std::int64_t ChunkProcessor::overlapSamples(std::int64_t chunkSamples) const {
    if (!std::isfinite(overlapSeconds_) || overlapSeconds_ < 0) {
        throw ASRError::processingFailed("Chunk overlap must be a finite, non-negative number of seconds");
    }
    // Chunks are laid out in 16 kHz samples, the models' rate, whatever rate the caller configured.
    const double wanted = std::trunc(overlapSeconds_ * 16000.0);
    // At most half a chunk, so the stride still advances by half a chunk or more.
    const auto overlap = static_cast<std::int64_t>(std::min(static_cast<double>(chunkSamples / 2), wanted));
    return floorToFrame(overlap);
}

ChunkProcessor::Layout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                   std::optional<AsrModelVersion> modelVersion) const {
    Layout layout;
    layout.melContextSamples = melChunkContext ? melContextSamples_ : 0;
    // This bound keeps the chunk size computed below at one frame or more once the context and the
    // 160-sample margin are taken out.
    if (layout.melContextSamples < 0 || layout.melContextSamples > maxModelSamples - 160 - frameSamples) {
        throw ASRError::processingFailed("Chunk context of " + std::to_string(layout.melContextSamples) +
                                         " samples does not fit the model window");
    }
    // A chunk and its context stay one mel hop (160 samples, 10 ms) short of the model window.
    layout.chunkSamples = floorToFrame(std::max(maxModelSamples - 160 - layout.melContextSamples, frameSamples));
    // A warm-up prefix exists only for v3 models without mel context; the bound leaves at least
    // one frame of the chunk for new audio after the prefix.
    if (!melChunkContext && modelVersion == AsrModelVersion::v3) {
        if (noMelWarmupPrefixFrames_ < 0 ||
            noMelWarmupPrefixFrames_ > (layout.chunkSamples - frameSamples) / frameSamples) {
            throw ASRError::processingFailed("Warm-up prefix of " + std::to_string(noMelWarmupPrefixFrames_) +
                                             " frames does not fit the chunk");
        }
        layout.warmupPrefixSamples = noMelWarmupPrefixFrames_ * frameSamples;
    }
    // Because the overlap is at most half a chunk and frame-aligned, the stride below is
    // frame-aligned and at least one frame; a 100-frame chunk with a 25-frame overlap strides 75
    // frames.
    const std::int64_t overlap = overlapSamples(layout.chunkSamples);
    layout.strideSamples = floorToFrame(std::max(layout.chunkSamples - overlap, frameSamples));
    return layout;
}

// Gives 0 and every multiple of the stride below totalSamples_, each without warm-up; total 10 and
// stride 4 give 0, 4 and 8. Start 0 is present even for empty audio.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
    if (strideSamples <= 0) {
        throw ASRError::processingFailed("Chunk stride must be positive");
    }
    std::vector<ChunkStartDecision> starts{{0, false}};
    for (std::int64_t start = strideSamples; start < totalSamples_; start += strideSamples) {
        starts.push_back({start, false});
    }
    return starts;
}

std::vector<float> ChunkProcessor::readSamples(std::int64_t start, std::int64_t end) const {
    // The buffer is zero-initialised and has end minus start samples, or none if end is not past
    // start; the source is asked for exactly that count.
    std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(0, end - start)), 0.0f);
    sampleSource_->copySamples(samples, start, end - start);
    return samples;
}

// Mean squared sample over a window clipped to [0, totalSamples_). Dividing by the clipped length
// keeps windows at the audio edges comparable. A window left empty by clipping scores 0, the
// quietest value.
float ChunkProcessor::boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const {
    const std::int64_t start = std::max<std::int64_t>(0, center - halfWindowSamples);
    const std::int64_t end = std::min(totalSamples_, center + halfWindowSamples);
    if (end <= start) {
        return 0;
    }
    const std::vector<float> window = readSamples(start, end);
    float sum = 0;
    for (float sample : window) {
        sum += sample * sample;
    }
    return sum / static_cast<float>(end - start);
}

// Probes 3200 samples in 320-sample windows after position. It returns false only when every
// window is quiet. Reaching the end of the audio, or any window that is not quiet, returns true.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
    constexpr std::int64_t probeSamples = 3200;
    constexpr std::int64_t windowSamples = 320;
    for (std::int64_t offset = 0; offset < probeSamples;) {
        const std::int64_t at = position + offset;
        if (at >= totalSamples_) {
            return true;
        }
        // The last window is cut to the samples that remain, and the mean uses that shorter count.
        const std::int64_t count = std::min(windowSamples, totalSamples_ - at);
        const std::vector<float> window = readSamples(at, at + count);
        float sum = 0;
        for (float sample : window) {
            sum += sample * sample;
        }
        // Quiet is an RMS below 0.003 (about -50 dBFS) in every 20 ms window of the next 0.2 s; written so that
        // a NaN window counts as sound.
        if (!(std::sqrt(sum / static_cast<float>(count)) < 0.003f)) {
            return true;
        }
        offset += count;
    }
    return false;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::int64_t chunkSamples, std::int64_t strideSamples, bool canUseWarmupPrefix) const {
    if (strideSamples <= 0) {
        throw ASRError::processingFailed("Chunk stride must be positive");
    }
    // The energy window spans one frame on each side of a candidate start.
    constexpr std::int64_t halfWindow = frameSamples;
    // Six frames (0.48 s): a start lies at least this far before the end of a full chunk from the previous
    // start, so neighbouring chunks always share that much audio for the merge.
    constexpr std::int64_t tailGuard = 7680;
    std::vector<ChunkStartDecision> decisions{{0, false}};
    const std::int64_t total = totalSamples_;
    // Audio no longer than one stride needs only the chunk at 0, as on the regular grid.
    if (total <= strideSamples) {
        return decisions;
    }
    // Frame index holding the last sample; candidate starts past it are not scored.
    const std::int64_t lastFrame = (total - 1) / frameSamples;
    // The last chosen start; candidates must lie strictly after it.
    std::int64_t previous = 0;

    // best is the lowest-energy candidate start; median is the sorted middle energy, taking the
    // upper of the two middles for an even count.
    struct Search {
        std::optional<std::int64_t> best;
        float lowest = 0;
        float median = 0;
    };
    // Scores frame boundaries within radius frames of the target, skipping frame 0, anything at or
    // before the previous start, and anything past maxStart. The strict comparison keeps the
    // earliest of equally quiet candidates.
    auto search = [&](std::int64_t targetFrame, std::int64_t radius, std::int64_t maxStart) {
        Search result;
        std::vector<float> energies;
        for (std::int64_t k = std::max<std::int64_t>(1, targetFrame - radius);
             k <= std::min(targetFrame + radius, lastFrame); ++k) {
            const std::int64_t candidate = k * frameSamples;
            if (candidate <= previous || candidate > maxStart) {
                continue;
            }
            const float energy = boundaryEnergyScore(candidate, halfWindow);
            energies.push_back(energy);
            if (!result.best || energy < result.lowest) {
                result.best = candidate;
                result.lowest = energy;
            }
        }
        if (!energies.empty()) {
            std::sort(energies.begin(), energies.end());
            result.median = energies[energies.size() / 2];
        }
        return result;
    };
    // A dip counts as quiet relative to the surrounding median: with median 0.01 and factor 0.05
    // the lowest must be 0.0005 or less. When the median is 0 the lowest must be 0 too.
    auto quietEnough = [](const Search& found, float factor) {
        return (found.median > 0 && found.lowest <= factor * found.median) ||
               (found.median <= 0 && found.lowest <= 0);
    };

    // The grid advances by the stride whatever start was chosen, so there are as many chunks as on the
    // regular grid.
    for (std::int64_t target = strideSamples; target < total; target += strideSamples) {
        // maxStart keeps the tail guard of shared audio with the previous chunk. If minStart
        // exceeds maxStart, the clamp below applies min last, so maxStart wins.
        const std::int64_t minStart = previous + frameSamples;
        const std::int64_t maxStart = previous + chunkSamples - tailGuard;
        const std::int64_t targetFrame = target / frameSamples;
        // With the previous start at 0, a 128000-sample chunk and a target at frame 75, maxStart
        // is 120320 and the fallback is 96000.
        const std::int64_t fallback = std::min(maxStart, std::max(minStart, targetFrame * frameSamples));

        std::int64_t start = fallback;
        bool useWarmup = false;
        // Within 4 s of the grid point only a clear pause (5% of the median energy) is worth moving the start for;
        // within 0.48 s a milder dip (35%) will do.
        const Search wide = search(targetFrame, 50, maxStart);
        if (wide.best && quietEnough(wide, 0.05f)) {
            start = *wide.best;
            if (canUseWarmupPrefix) {
                useWarmup = shouldUseWarmupPrefix(start);
            }
            // When the pause lies before the grid point and the chunk from it would end before the
            // audio does, the energy is measured at the grid point and at the new tail-guard
            // point. If both exceed 80% of the median, the grid point is used without warm-up.
            if (useWarmup && wide.median > 0 && start < fallback && start + chunkSamples - tailGuard < total) {
                const float limit = 0.8f * wide.median;
                const float atFallback = boundaryEnergyScore(fallback, halfWindow);
                const float atTail = boundaryEnergyScore(start + chunkSamples - tailGuard, halfWindow);
                if (atFallback > limit && atTail > limit) {
                    start = fallback;
                    useWarmup = false;
                }
            }
        } else {
            // Reached only when the wide search found no clear pause; warm-up stays off on this
            // path.
            const Search narrow = search(targetFrame, 6, maxStart);
            start = narrow.best && quietEnough(narrow, 0.35f) ? *narrow.best : fallback;
        }
        // Starts must advance, or the chunk sequence would stall.
        if (start <= previous) {
            // If this clamps to total, process() stops at this start because its loop needs starts
            // below totalSamples_.
            start = std::min(total, previous + strideSamples);
        }
        // One decision per grid point plus the start at 0, the same count as regularChunkStarts.
        decisions.push_back({start, useWarmup});
        previous = start;
    }
    return decisions;
}

ChunkProcessor::ChunkExtent ChunkProcessor::chunkExtent(std::size_t index, const ChunkStartDecision& decision,
                                                        const Layout& layout) const {
    const std::int64_t start = decision.start;
    // Capped at start so a prefix never reads before sample 0. Chunk 0 never gets one.
    const std::int64_t prefix = std::min(start, layout.warmupPrefixSamples);
    const bool warmup = index > 0 && decision.useWarmupPrefix && prefix > 0;
    // With start 96000 and a 5-frame prefix of 6400 samples, the read starts at 89600, the core
    // loses 6400 samples and tokens are emitted after frame 75.
    const std::int64_t applied = warmup ? prefix : 0;
    // The prefix replaces core samples one for one, so the chunk still fits the model window.
    const std::int64_t core = std::max(layout.chunkSamples - applied, frameSamples);
    const std::int64_t coreEnd = start + core;

    ChunkExtent extent;
    extent.end = std::min(coreEnd, totalSamples_);
    // Mel context goes only to later chunks without a prefix and is capped by start; since at most
    // one of the two is non-zero, the read reaches back by whichever applies.
    extent.contextSamples = index > 0 && applied == 0 ? std::min(layout.melContextSamples, start) : 0;
    extent.readStart = start - std::max(applied, extent.contextSamples);
    // Judged on the unclamped core end, so a chunk whose read was cut at the end of the audio is
    // still marked last.
    extent.isLastChunk = coreEnd >= totalSamples_;
    // Local frame 0 is the first frame read, context or prefix included, so the offset is counted from there;
    // counting it from the core start would place every token of a chunk with context one frame late.
    extent.globalStartSample = extent.readStart;
    if (warmup) {
        // Set only with a warm-up prefix; decodeChunk uses it to drop tokens decoded from the
        // prefix.
        extent.emitTokensAfterGlobalFrame = start / frameSamples;
    }
    return extent;
}

// Runs on a ChunkTasks thread. It touches only its own samples, a fresh decoder state and the
// given worker, whom process() never gives two chunks at once.
std::vector<ChunkToken> decodeChunk(AsrManager& worker, std::int64_t decoderLayers, std::vector<float> samples,
                                    std::int64_t contextSamples, std::int64_t globalStartSample, bool isLastChunk,
                                    std::optional<Language> language,
                                    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                    const CancellationToken& cancellation) {
    // A fresh state per chunk: chunks decode in parallel, so none can wait for its predecessor's state.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    const auto count = static_cast<std::int64_t>(samples.size());
    // An empty read returns no tokens without calling the model.
    if (count == 0) {
        return {};
    }
    if (count < maxModelSamples) {
        // The model takes a fixed window; originalLength tells it where the chunk's audio ends.
        samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    }
    AsrManager::PassArguments arguments;
    arguments.originalLength = count;
    // Every frame read holds audio, the context frames included: the decoder counts frames from the first
    // sample read (it starts after the context), so leaving the context out of this limit would drop the
    // chunk's last frame, and with it a token in the last 80 ms of a recording.
    arguments.actualAudioFrames = (count + frameSamples - 1) / frameSamples;
    // Floor division; the context is in samples and is turned into whole frames here.
    arguments.contextFrameAdjustment = contextSamples / frameSamples;
    arguments.isLastChunk = isLastChunk;
    arguments.globalFrameOffset = globalStartSample / frameSamples;
    arguments.language = language;
    arguments.emitTokensAfterGlobalFrame = emitTokensAfterGlobalFrame;
    if (emitTokensAfterGlobalFrame) {
        // A warm-up prefix is decoded from its first frame; its tokens are dropped as lying before the start.
        arguments.initialTimeIndexOverride = 0;
    }
    arguments.cancellation = cancellation;
    const AsrManager::PassResult pass = worker.executeMLInferenceWithTimings(samples, state, arguments);

    const TdtHypothesis& hypothesis = pass.hypothesis;
    // A pass with no tokens or no encoder frames yields an empty chunk, which mergeChunks passes
    // over.
    if (hypothesis.ySequence.empty() || pass.encoderSequenceLength == 0) {
        return {};
    }
    const std::size_t tokens = hypothesis.ySequence.size();
    // Timestamps and confidences must pair one-to-one with tokens; durations are optional, as
    // below.
    if (hypothesis.timestamps.size() != tokens || hypothesis.tokenConfidences.size() != tokens) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    // Without usable durations every token gets 0, which the timings read as "until the next token".
    const bool durationsFit = hypothesis.tokenDurations.size() == tokens;
    std::vector<ChunkToken> result;
    result.reserve(tokens);
    for (std::size_t i = 0; i < tokens; ++i) {
        result.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                          durationsFit ? hypothesis.tokenDurations[i] : 0});
    }
    return result;
}

// Takes the merged tokens by value, so it sorts its own copy.
ASRResult assembleChunkResult(const AsrManager& manager, std::vector<ChunkToken> merged, std::int64_t totalSamples,
                              ChunkProcessor::Clock::time_point startTime, const AppLogger& logger) {
    if (merged.size() > 1) {
        // Stable, so tokens of one frame keep their emitted order.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    }
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;
    for (const ChunkToken& token : merged) {
        ids.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    // Measured from the caller's start time, so it includes whatever the caller did before
    // process().
    const std::chrono::duration<double> processingTime = ChunkProcessor::Clock::now() - startTime;
    ASRResult result;
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = createTokenTimings(ids, timestamps, confidences, durations, manager.vocabulary());
    result.confidence =
        calculateConfidence(static_cast<std::int64_t>(ids.size()), isBlankText(result.text), confidences, logger);
    // Duration divides by the configured sample rate, while the chunk layout always counts in 16
    // kHz samples.
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate);
    result.processingTime = processingTime.count();
    return result;
}

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progress,
                                  std::optional<Language> language, const CancellationToken& cancellation) const {
    // At least one worker even if the manager reports zero or a negative concurrency.
    const std::int64_t poolSize = std::max<std::int64_t>(1, manager.parallelChunkConcurrency());
    std::vector<AsrManager*> workers{&manager};
    std::vector<std::unique_ptr<AsrManager>> clones;
    // The manager itself is worker 0; clones fill slots 1 and up and are owned by clones until
    // process() returns.
    for (std::int64_t i = 1; i < poolSize; ++i) {
        auto clone = manager.makeWorkerClone();
        // One failed clone discards all the earlier ones too, so the pool is either full size or
        // just the manager.
        if (!clone) {
            // A clone needs a loaded model set; without one the caller decodes every chunk itself.
            clones.clear();
            workers = {&manager};
            break;
        }
        workers.push_back(clone.get());
        clones.push_back(std::move(clone));
    }
    if (!clones.empty()) {
        logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(workers.size()));
    }

    const bool melChunkContext = manager.melChunkContext();
    const std::optional<AsrModelVersion> version = manager.modelVersion();
    const std::int64_t decoderLayers = version ? version->decoderLayers() : 2;
    // For v3 without mel context, dual-decode arbitration takes over the whole job, and none of
    // the code below runs.
    if (manager.dualDecodeArbitration() && !melChunkContext && version == AsrModelVersion::v3) {
        return processWithDualDecodeArbitration(manager, workers, decoderLayers, startTime, progress, language,
                                                cancellation);
    }

    const Layout layout = chunkLayout(melChunkContext, version);
    // chunkLayout sets a warm-up prefix only for v3 without mel context, so in the shown code both
    // conditions pick out the same case.
    const bool silenceAligned =
        (version == AsrModelVersion::v3 && !melChunkContext) || layout.warmupPrefixSamples >= 1;
    const std::vector<ChunkStartDecision> starts =
        silenceAligned ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                   layout.warmupPrefixSamples > 0)
                       : regularChunkStarts(layout.strideSamples);

    // Each worker index is either in this list or held by exactly one in-flight task, so no
    // AsrManager decodes two chunks at once.
    std::deque<std::size_t> freeWorkers;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        freeWorkers.push_back(i);
    }
    // One slot per spawned chunk in start order; collection fills it by chunk index, whatever
    // order the decodes finish in.
    std::vector<std::optional<std::vector<ChunkToken>>> slots;
    ChunkTasks tasks;
    // A collect error or a caller cancellation propagates out of process(); ChunkTasks' destructor
    // then cancels and joins the remaining decodes.
    auto collectNextResult = [&] {
        if (tasks.inFlight() == 0) {
            return;
        }
        ChunkTasks::Outcome outcome = tasks.collect(cancellation);
        slots[outcome.index] = std::move(outcome.tokens);
        freeWorkers.push_back(outcome.worker);
    };

    std::size_t index = 0;
    ChunkStartDecision decision = starts.empty() ? ChunkStartDecision{} : starts.front();
    // Stops once a start reaches the end of the audio; the isLastChunk break below usually ends
    // the loop first.
    while (decision.start < totalSamples_) {
        cancellation.checkCancellation();
        const ChunkExtent extent = chunkExtent(index, decision, layout);
        // Samples are read on the calling thread before the spawn, so decode threads never touch
        // the sample source.
        std::vector<float> samples = readSamples(extent.readStart, extent.end);
        // With every worker busy, this blocks until one decode finishes and frees its worker.
        if (freeWorkers.empty()) {
            collectNextResult();
        }
        const std::size_t worker = freeWorkers.front();
        freeWorkers.pop_front();
        slots.emplace_back();
        // Each decode gets the pool's own cancellation token, not the caller's; the caller's token
        // is watched here and inside collect.
        tasks.spawn(index, worker,
                    [target = workers[worker], decoderLayers, samples = std::move(samples), extent, language,
                     chunkCancellation = tasks.cancellation()]() mutable {
                        return decodeChunk(*target, decoderLayers, std::move(samples), extent.contextSamples,
                                           extent.globalStartSample, extent.isLastChunk, language,
                                           extent.emitTokensAfterGlobalFrame, chunkCancellation);
                    });
        ++index;
        // Progress is the fraction read so far, reported after each spawn except the last, clamped
        // to [0, 1] with NaN sent as 0.
        if (progress && !extent.isLastChunk) {
            const double fraction = static_cast<double>(extent.end) / static_cast<double>(totalSamples_);
            progress(std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0));
        }
        if (extent.isLastChunk) {
            break;
        }
        // Past the planned starts, the grid simply continues one stride on, without warm-up.
        decision = index < starts.size() ? starts[index]
                                         : ChunkStartDecision{decision.start + layout.strideSamples, false};
        // Collecting eagerly when the pool is saturated keeps the next read from being held in
        // memory while it waits.
        if (freeWorkers.empty() && tasks.inFlight() > 0) {
            collectNextResult();
        }
    }
    // Drains every decode still running, checking the caller's cancellation between results.
    while (tasks.inFlight() > 0) {
        cancellation.checkCancellation();
        collectNextResult();
    }

    std::vector<ChunkToken> merged;
    bool first = true;
    // Folds chunks pairwise in start order. A chunk with no tokens is folded too, and mergeChunks
    // returns the other side unchanged.
    for (auto& slot : slots) {
        if (!slot) {
            continue;
        }
        merged = first ? std::move(*slot) : mergeChunks(merged, *slot);
        first = false;
    }
    return assembleChunkResult(manager, std::move(merged), totalSamples_, startTime, logger_);
}

std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right) const {
    if (left.empty()) {
        return right;
    }
    if (right.empty()) {
        return left;
    }
    // End of the last left token's frame; left last at frame 100 and right first at frame 101 both
    // give 8.08 s, so the two are simply joined.
    const double leftEnd = static_cast<double>(left.back().timestamp) * frameSeconds + frameSeconds;
    const double rightStart = static_cast<double>(right.front().timestamp) * frameSeconds;
    if (leftEnd <= rightStart) {
        std::vector<ChunkToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    auto indexed = [](std::size_t index, const ChunkToken& token) {
        const double start = static_cast<double>(token.timestamp) * frameSeconds;
        return IndexedToken{index, token, start, start + frameSeconds};
    };
    // Left tokens that end within overlapSeconds_ before the right chunk's first token, or later.
    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const IndexedToken token = indexed(i, left[i]);
        if (token.end > rightStart - overlapSeconds_) {
            overlapLeft.push_back(token);
        }
    }
    // Right tokens that start within overlapSeconds_ after the left chunk's last frame ends, or
    // earlier.
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        const IndexedToken token = indexed(i, right[i]);
        if (token.start < leftEnd + overlapSeconds_) {
            overlapRight.push_back(token);
        }
    }

    // With fewer than two tokens on either side, the merge skips matching and splits at the
    // midpoint time below.
    if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
        // Tokens match when they have the same id and start less than half the overlap apart.
        const double tolerance = overlapSeconds_ / 2;
        auto matches = [tolerance](const IndexedToken& a, const IndexedToken& b) {
            return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
        };
        // Brute-force search for the longest diagonal run of matches; the first run found wins
        // ties. Cost grows with the product of both overlap sizes times the run length.
        std::vector<std::pair<std::size_t, std::size_t>> run;
        for (std::size_t a = 0; a < overlapLeft.size(); ++a) {
            for (std::size_t b = 0; b < overlapRight.size(); ++b) {
                std::vector<std::pair<std::size_t, std::size_t>> current;
                for (std::size_t k = 0; a + k < overlapLeft.size() && b + k < overlapRight.size() &&
                                        matches(overlapLeft[a + k], overlapRight[b + k]);
                     ++k) {
                    current.emplace_back(a + k, b + k);
                }
                if (current.size() > run.size()) {
                    run = std::move(current);
                }
            }
        }
        // A contiguous run over half the left overlap is trusted as the seam; a shorter one gives way to the
        // common subsequence, which tolerates tokens the two decodes disagree on.
        if (run.size() >= overlapLeft.size() / 2) {
            return mergeUsingMatches(run, overlapLeft, overlapRight, left, right);
        }
        // Match pairs from the common subsequence are passed on as overlap indices, ascending on
        // both sides, as mergeUsingMatches requires.
        const auto common = SequenceMatcher::findLongestCommonSubsequence(
            std::span<const IndexedToken>(overlapLeft), std::span<const IndexedToken>(overlapRight), matches);
        if (!common.empty()) {
            std::vector<std::pair<std::size_t, std::size_t>> pairs;
            for (const SequenceMatch& match : common) {
                pairs.emplace_back(static_cast<std::size_t>(match.leftStartIndex),
                                   static_cast<std::size_t>(match.rightStartIndex));
            }
            return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
        }
    }

    // Splits at the midpoint between the seam times: leftEnd 8.08 s and rightStart 7.6 s give 7.84
    // s, keeping left tokens that start before it and right tokens that start at or after it.
    const double middle = (leftEnd + rightStart) / 2;
    std::vector<ChunkToken> joined;
    for (const ChunkToken& token : left) {
        if (static_cast<double>(token.timestamp) * frameSeconds < middle) {
            joined.push_back(token);
        }
    }
    for (const ChunkToken& token : right) {
        if (static_cast<double>(token.timestamp) * frameSeconds >= middle) {
            joined.push_back(token);
        }
    }
    return joined;
}

// matches must be non-empty and ascending on both sides. It keeps left tokens up to the first
// match and each matched token from the left. Between matches it keeps the longer gap, and after
// the last match it keeps the rest of the right side.
std::vector<ChunkToken> ChunkProcessor::mergeUsingMatches(
    const std::vector<std::pair<std::size_t, std::size_t>>& matches, const std::vector<IndexedToken>& overlapLeft,
    const std::vector<IndexedToken>& overlapRight, const std::vector<ChunkToken>& left,
    const std::vector<ChunkToken>& right) {
    std::vector<ChunkToken> merged;
    auto leftIndex = [&](std::size_t k) { return overlapLeft[matches[k].first].index; };
    auto rightIndex = [&](std::size_t k) { return overlapRight[matches[k].second].index; };
    merged.insert(merged.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(leftIndex(0)));
    for (std::size_t k = 0; k < matches.size(); ++k) {
        merged.push_back(left[leftIndex(k)]);
        if (k + 1 < matches.size()) {
            // Left matches at 10 and 13 against right matches at 2 and 4 give a left gap of 2 and
            // a right gap of 1, so left tokens 11 and 12 are kept; ties also go to the left.
            const std::size_t leftGap = leftIndex(k + 1) > leftIndex(k) + 1 ? leftIndex(k + 1) - leftIndex(k) - 1 : 0;
            const std::size_t rightGap =
                rightIndex(k + 1) > rightIndex(k) + 1 ? rightIndex(k + 1) - rightIndex(k) - 1 : 0;
            // Between two matches the side that heard more tokens is taken.
            if (rightGap > leftGap) {
                const auto from = right.begin() + static_cast<std::ptrdiff_t>(rightIndex(k) + 1);
                merged.insert(merged.end(), from, from + static_cast<std::ptrdiff_t>(rightGap));
            } else {
                const auto from = left.begin() + static_cast<std::ptrdiff_t>(leftIndex(k) + 1);
                merged.insert(merged.end(), from, from + static_cast<std::ptrdiff_t>(leftGap));
            }
        }
    }
    // Right tokens after the last match continue the sequence; right tokens before the first match
    // are dropped in favour of the left side.
    merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(rightIndex(matches.size() - 1) + 1),
                  right.end());
    return merged;
}

}  // namespace sonoscribe
