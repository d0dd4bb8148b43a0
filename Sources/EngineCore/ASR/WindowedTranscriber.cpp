/*
 * Turns one channel's captured audio into timed transcript segments. feed() appends samples to a
 * ring buffer and records a time anchor wherever the capture clock jumps. Once a block's worth is
 * pending, it queues a pump on the channel's own serial queue. The pump rates whole blocks by
 * level and discards silence. It cuts windows at the end of speech, at a maximum length or at a
 * clock gap, and passes each window to process(). process() trims the window, transcribes it
 * through the shared engine with this channel's decoder context and emits a segment. stateLock_
 * guards state_, which the feeding thread and the pump share; headAbs and nextAbs are absolute
 * sample counts that bracket the ring's unread audio.
 */
#include "EngineCore/ASR/WindowedTranscriber.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "EngineCore/Util/Log.hpp"
#include "EngineCore/Util/Precondition.hpp"
#include "EngineCore/Util/UnicodeText.hpp"
#include "EngineCore/Util/VectorMath.hpp"
#include "EngineCore/Version.hpp"

namespace tallowin {

namespace {

// Block sizes and ring capacity must stay below the largest 32-bit signed value.
constexpr double kRingCapacityLimit = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// An overflowing absolute sample counter fails the precondition instead of wrapping.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    precondition(!__builtin_add_overflow(a, b, &sum), "transcriber sample counter overflow");
    return sum;
}

// Segment times are published to hundredths of a second: 2.346 becomes 2.35.
double roundToHundredths(double seconds) {
    return std::round(seconds * 100) / 100;
}

std::string channelName(Channel channel) {
    return std::string(rawValue(channel));
}

}  // namespace

WindowedTranscriber::WindowedTranscriber(Channel channel, std::shared_ptr<AsrEngine> engine,
                                         std::shared_ptr<SegmentIndexAllocator> indexAllocator, int sampleRate,
                                         double blockSeconds, double bufferCapacitySeconds, double stopReadyTimeout,
                                         Emit emit, std::optional<bool> trim)
    : channel_(channel),
      engine_(std::move(engine)),
      indexAllocator_(std::move(indexAllocator)),
      emit_(std::move(emit)),
      sampleRate_(sampleRate),
      blockSamples_([&] {
          // At 16000 Hz with 0.1 s blocks, this gives 1600 samples; a product below one sample is
          // raised to 1.
          const double block = std::floor(sampleRate * blockSeconds);
          precondition(sampleRate > 0 && std::isfinite(block) && block < kRingCapacityLimit,
                       "transcriber block size is not representable");
          return std::max<std::int64_t>(1, static_cast<std::int64_t>(block));
      }()),
      stopReadyTimeout_(stopReadyTimeout),
      trim_(trim.value_or(trimEnabled())),
      ring_([&] {
          // At 16000 Hz, 30 s gives 480000 samples; anything under one sample fails.
          const double capacity = std::floor(sampleRate * bufferCapacitySeconds);
          precondition(std::isfinite(capacity) && capacity >= 1 && capacity < kRingCapacityLimit,
                       "transcriber ring capacity must be at least one sample");
          return static_cast<std::int64_t>(capacity);
      }()),
      context_(engine_->makeContext()),
      pumps_(std::string(kBundleIdentifier) + ".pump." + channelName(channel)) {
    precondition(indexAllocator_ != nullptr && context_ != nullptr, "transcriber needs an allocator and a context");
}

WindowedTranscriber::~WindowedTranscriber() {
    {
        std::lock_guard guard(stateLock_);
        // closing_ is set under the lock, so a pump checking it between windows, or waiting in
        // awaitEngineReady, sees it; the notify ends that wait early.
        closing_ = true;
    }
    closed_.notify_all();
    // pumps_ goes first among the members: its queued items see closing_ and only complete their futures.
}

bool WindowedTranscriber::trimEnabled(const char* environmentValue) {
    // Trimming is on unless the value is exactly "0"; unset, empty and any other text all enable
    // it.
    return environmentValue == nullptr || std::strcmp(environmentValue, "0") != 0;
}

bool WindowedTranscriber::trimEnabled() {
    // The environment is read once per process; later changes have no effect.
    static const bool enabled = trimEnabled(std::getenv("TALLOWIN_ASR_TRIM"));
    return enabled;
}

double WindowedTranscriber::dbfs(double meanSquare) {
    const double rms = std::sqrt(meanSquare);
    // The negated test catches both zero and NaN and maps them to the -120 dB floor; a mean square
    // of 0.01 gives an RMS of 0.1, which is -20 dBFS.
    if (!(rms > 0)) {
        return -120;
    }
    return std::max(20 * std::log10(rms), -120.0);
}

double WindowedTranscriber::rmsDbfs(std::span<const float> samples) {
    if (samples.empty()) {
        return -120;
    }
    return dbfs(meanSquare(samples.data(), samples.size()));
}

// Keeps the stretch from the first to the last tenth-second hop whose power reaches trimGateDbfs,
// widened by trimGuardSeconds on each side and clamped to the window; 10·log10 of the mean square
// is the same dBFS as dbfs() uses.
WindowedTranscriber::Span WindowedTranscriber::speechSpan(std::span<const float> window, int sampleRate) {
    const std::size_t length = window.size();
    // At 16000 Hz a hop is 1600 samples, and the last hop may be shorter; a window of two hops or
    // fewer is never trimmed.
    const auto hop = static_cast<std::size_t>(std::max(1, sampleRate / 10));
    if (length <= 2 * hop) {
        return {0, length};
    }
    std::optional<std::size_t> first;
    std::size_t end = 0;
    for (std::size_t start = 0; start < length; start += hop) {
        const std::size_t count = std::min(hop, length - start);
        const double energy = meanSquare(window.data() + start, count);
        if (energy > 0 && 10 * std::log10(energy) >= trimGateDbfs) {
            first = first.value_or(start);
            end = start + count;
        }
    }
    // A window with no hop above the gate is returned whole.
    if (!first) {
        return {0, length};
    }
    // If the guard came to 1600 samples, speech in samples 4800 to 9600 would yield the span 3200
    // to 11200.
    const auto guard = static_cast<std::size_t>(std::max(0.0, std::floor(sampleRate * trimGuardSeconds)));
    return {*first > guard ? *first - guard : 0, std::min(length, end + guard)};
}

WindowedTranscriber::Params WindowedTranscriber::params() const {
    const auto blocks = [&](double seconds) {
        // Durations become whole blocks by rounding: 0.25 s at 16000 Hz with 1600-sample blocks is
        // 2.5, which llround makes 3.
        return std::max<std::int64_t>(0, std::llround(sampleRate_ * seconds / static_cast<double>(blockSamples_)));
    };
    return Params{
        .leadGuardBlocks = blocks(leadGuardSeconds),
        .endSilenceBlocks = std::max<std::int64_t>(1, blocks(endSilenceSeconds)),
        .maxWindowSamples = static_cast<std::int64_t>(sampleRate_ * maxWindowSeconds),
        .cutSearchBlocks = std::max<std::int64_t>(1, blocks(cutSearchSeconds)),
        .minUtteranceSamples = static_cast<std::int64_t>(sampleRate_ * minUtteranceSeconds),
    };
}

std::int64_t WindowedTranscriber::segmentsEmitted() const {
    std::lock_guard guard(stateLock_);
    return state_.emittedSegments;
}

std::int64_t WindowedTranscriber::droppedWindows() const {
    // Dropped samples are counted in whole maximum-length windows; integer division discards any
    // remainder.
    const auto windowSamples = std::max<std::int64_t>(1, static_cast<std::int64_t>(sampleRate_ * maxWindowSeconds));
    return ring_.droppedSamples() / windowSamples;
}

// MARK: Feeding and the clock

void WindowedTranscriber::feed(std::span<const float> samples, double firstSampleTime) {
    // An empty chunk neither moves the clock nor adds an anchor.
    if (samples.empty()) {
        return;
    }
    const auto count = static_cast<std::int64_t>(samples.size());
    std::int64_t pending = 0;
    {
        std::lock_guard guard(stateLock_);
        // at is the absolute index of this chunk's first sample.
        const std::int64_t at = state_.nextAbs;
        if (state_.anchors.empty()) {
            // A time that is negative or not finite would misplace every later segment.
            const double time = std::isfinite(firstSampleTime) && firstSampleTime >= 0 ? firstSampleTime : 0;
            state_.anchors.push_back({at, time});
        } else {
            // The gap compares this chunk's stamp with the time the sample clock predicts. With an
            // anchor at sample 0 and time 10.0, 32000 samples at 16000 Hz predict 12.0, so a chunk
            // stamped 17.0 shows a 5 s gap.
            const double gap = firstSampleTime - timeOf(at);
            // Only gaps of at least discontinuitySeconds re-anchor; smaller drift is absorbed by
            // the sample count.
            if (std::isfinite(gap) && gap >= discontinuitySeconds) {
                char line[128];
                std::snprintf(line, sizeof line, "%s capture gap: %.1f s (stream re-anchored)",
                              channelName(channel_).c_str(), gap);
                log(line);
                state_.anchors.push_back({at, firstSampleTime});
            }
        }
        state_.nextAbs = checkedAdd(at, count);
        // pending is the unread audio, including samples already counted but not yet appended.
        pending = state_.nextAbs - state_.headAbs;
    }
    ring_.append(samples);
    // A pump is queued only once a full block is waiting; enqueue() merges repeat requests.
    if (pending >= blockSamples_) {
        enqueuePump(/*drainPartial=*/false);
    }
}

// Reads state_ without locking, so every caller holds stateLock_. It uses the last anchor at or
// before absSample; a sample before the first anchor is timed from that anchor.
double WindowedTranscriber::timeOf(std::int64_t absSample) const {
    const auto& anchors = state_.anchors;
    if (anchors.empty()) {
        return static_cast<double>(absSample) / sampleRate_;
    }
    auto after = std::upper_bound(anchors.begin(), anchors.end(), absSample,
                                  [](std::int64_t x, const TimeAnchor& anchor) { return x < anchor.absSample; });
    const TimeAnchor& anchor = after == anchors.begin() ? anchors.front() : *std::prev(after);
    return anchor.time + static_cast<double>(absSample - anchor.absSample) / sampleRate_;
}

void WindowedTranscriber::pruneAnchors() {
    auto& anchors = state_.anchors;
    if (anchors.size() < 2) {
        return;
    }
    // Keeps the anchor in force at headAbs and every later one: anchors at 0, 1000 and 5000 with
    // headAbs 3000 leave 1000 and 5000.
    auto after = std::upper_bound(anchors.begin(), anchors.end(), state_.headAbs,
                                  [](std::int64_t x, const TimeAnchor& anchor) { return x < anchor.absSample; });
    if (after != anchors.begin()) {
        anchors.erase(anchors.begin(), std::prev(after));
    }
}

// MARK: Block cache

void WindowedTranscriber::scanBlocks(std::int64_t available) {
    // state_.blocks holds one dBFS level per complete block counted from the ring head. Only new
    // blocks are measured: with 3 cached, 1600-sample blocks and 6500 available, one block is read
    // at offset 4800.
    const auto cached = static_cast<std::int64_t>(state_.blocks.size());
    const std::int64_t complete = available / blockSamples_;
    if (cached >= complete) {
        return;
    }
    for (const float meanSquare : ring_.blockMeanSquares(blockSamples_, cached * blockSamples_, complete - cached)) {
        state_.blocks.push_back(dbfs(meanSquare));
    }
}

void WindowedTranscriber::dropBlocks(std::int64_t samples) {
    auto& blocks = state_.blocks;
    // Dropping whole blocks shifts the cached levels intact. Any other amount moves every block
    // border, so the cache is emptied and rebuilt by the next scan.
    if (samples % blockSamples_ == 0) {
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(blocks.size()), samples / blockSamples_);
        blocks.erase(blocks.begin(), blocks.begin() + n);
    } else {
        blocks.clear();  // block borders have moved
    }
}

// MARK: Pumps

std::shared_future<void> WindowedTranscriber::enqueuePump(bool drainPartial) {
    return enqueue(drainPartial, stopReadyTimeout_);
}

std::shared_future<void> WindowedTranscriber::enqueueDrain(double readyTimeout) {
    return enqueue(/*drainPartial=*/true, readyTimeout);
}

std::shared_future<void> WindowedTranscriber::enqueue(bool drainPartial, double readyTimeout) {
    std::lock_guard guard(stateLock_);
    // A plain pump not yet started covers whatever a second one would find.
    if (!drainPartial && waitingPump_) {
        return waitingPump_->finished;
    }
    auto request = std::make_shared<PumpRequest>();
    request->drainPartial = drainPartial;
    request->readyTimeout = readyTimeout;
    request->finished = request->done.get_future().share();
    waitingPump_ = drainPartial ? nullptr : request;
    // The request's shared_ptr in the lambda keeps it alive until the pump has set its promise.
    pumps_.async([this, request] { runPump(*request); });
    return request->finished;
}

void WindowedTranscriber::runPump(PumpRequest& request) {
    bool closing = false;
    {
        std::lock_guard guard(stateLock_);
        // Clearing waitingPump_ at start means audio fed during this pump queues a fresh one
        // instead of merging into a pump already past its scan.
        if (waitingPump_.get() == &request) {
            waitingPump_.reset();
        }
        closing = closing_;
    }
    // When closing, the work is skipped but the promise is still fulfilled, so waiters on the
    // future return.
    if (!closing) {
        try {
            pump(request.drainPartial, request.readyTimeout);
        } catch (const std::exception& error) {
            // A std::exception from the pump is only logged; the future still completes.
            log("transcriber pump failed (" + channelName(channel_) + "): " + error.what());
        }
    }
    request.done.set_value();
}

void WindowedTranscriber::syncOverflow() {
    const std::int64_t dropped = ring_.droppedSamples();
    std::lock_guard guard(stateLock_);
    // accountedDrops ensures that each sample the ring overwrote is counted once. Lost audio moves
    // the head forward, empties the block cache because the borders shifted, and resets the
    // decoder, since the audio is no longer continuous.
    const std::int64_t lost = dropped - state_.accountedDrops;
    if (lost > 0) {
        state_.accountedDrops = dropped;
        state_.blocks.clear();
        state_.headAbs = checkedAdd(state_.headAbs, lost);
        pruneAnchors();
        context_->reset();
    }
}

void WindowedTranscriber::discard(std::int64_t samples) {
    ring_.advance(samples);
    {
        std::lock_guard guard(stateLock_);
        dropBlocks(samples);
        state_.headAbs = checkedAdd(state_.headAbs, samples);
        // Discarded samples count as silence; once the run reaches contextResetSilenceSeconds, the
        // decoder context is reset so the next speech decodes from a fresh state.
        state_.silenceRun += static_cast<double>(samples) / sampleRate_;
        pruneAnchors();
        if (state_.silenceRun >= contextResetSilenceSeconds) {
            context_->reset();
        }
    }
    // This catches samples the ring dropped while the discard ran.
    syncOverflow();
}

void WindowedTranscriber::pump(bool drainPartial, double readyTimeout) {
    const bool ready = engine_->isReady();
    // A drain waits up to readyTimeout for the models; a plain pump does not wait.
    if (drainPartial && !ready) {
        awaitEngineReady(readyTimeout);
    }
    if (!drainPartial && !ready) {
        std::lock_guard guard(stateLock_);
        // While the models load, a plain pump rescans only after a further second of audio has
        // arrived: every 16000 samples at 16000 Hz.
        if (state_.nextAbs - state_.lastHeldScanAbs < sampleRate_) {
            return;
        }
        state_.lastHeldScanAbs = state_.nextAbs;
    }
    syncOverflow();

    const Params p = params();
    const std::int64_t h = blockSamples_;
    // Each pass either discards silence or takes one window, then rescans; it returns only when it
    // must wait, is closing or has nothing left.
    for (;;) {
        const std::int64_t available = ring_.availableSamples();
        if (available < 1) {
            return;
        }
        // Samples up to the next clock discontinuity: a window never spans one.
        std::int64_t untilGap = available;
        {
            std::lock_guard guard(stateLock_);
            if (closing_) {
                return;
            }
            // Anchors are kept in sample order, so the first one beyond the head marks the next
            // discontinuity.
            for (const TimeAnchor& anchor : state_.anchors) {
                if (anchor.absSample > state_.headAbs) {
                    untilGap = std::clamp<std::int64_t>(anchor.absSample - state_.headAbs, 0, available);
                    break;
                }
            }
            scanBlocks(available);
            // The levels are copied out so the scan below runs without holding the lock.
            scan_.assign(state_.blocks.begin(), state_.blocks.end());
        }
        const auto& levels = scan_;
        const auto n = static_cast<std::int64_t>(levels.size());

        std::int64_t firstSpeech = 0;
        while (firstSpeech < n && levels[firstSpeech] < silenceGateDbfs) {
            ++firstSpeech;
        }
        // When every complete block is silent, a drain drops everything. A plain pump keeps the
        // last leadGuardBlocks blocks as lead-in for speech that may be starting: with 10000
        // available, 1600-sample blocks and a guard of 2, it drops 6800. That amount is not a
        // whole number of blocks, so the cache is rebuilt.
        if (firstSpeech == n) {
            std::int64_t drop = available;
            if (!drainPartial) {
                const std::int64_t keep = h * p.leadGuardBlocks;
                if (keep >= available) {
                    return;
                }
                drop = available - keep;
            }
            discard(drop);
            continue;
        }
        if (firstSpeech > p.leadGuardBlocks) {
            // Speech at block 7 with a guard of 2 discards 5 blocks, leaving the speech at block
            // 2.
            discard(h * (firstSpeech - p.leadGuardBlocks));  // silence before the speech, less the lead guard
            continue;
        }

        // Only blocks before the gap are scanned; a block split by the gap is excluded.
        const std::int64_t limit = untilGap >= available ? n : std::min(untilGap / h, n);
        std::optional<std::int64_t> end;
        std::int64_t lastSpeech = firstSpeech;
        for (std::int64_t j = firstSpeech + 1; j < limit; ++j) {
            if (levels[j] >= silenceGateDbfs) {
                lastSpeech = j;
            } else if (j - lastSpeech >= p.endSilenceBlocks) {
                // After endSilenceBlocks quiet blocks, the window ends leadGuardBlocks past the
                // last speech block: with 1600-sample blocks, a last speech block of 10 and a
                // guard of 2, it ends at 20800.
                end = std::min(untilGap, h * std::min(limit, lastSpeech + 1 + p.leadGuardBlocks));
                break;
            }
            if (h * (j + 1) >= p.maxWindowSamples) {
                // Cut after the quietest block of the last few seconds.
                const std::int64_t from = std::max(firstSpeech + 1, j + 1 - p.cutSearchBlocks);
                std::int64_t quietest = j;
                if (from <= j) {
                    quietest = from + (std::min_element(levels.begin() + from, levels.begin() + j + 1) -
                                       (levels.begin() + from));
                }
                // With 1600-sample blocks, j at 99 and the quietest block at 95, the window ends
                // at 153600 samples, unless the gap comes first; it is never shorter than
                // minUtteranceSamples.
                end = std::max(p.minUtteranceSamples, std::min({untilGap, h * (j + 1), h * (quietest + 1)}));
                break;
            }
        }
        if (!end) {
            // With no cut found, a gap inside the available audio closes the window at the gap; a
            // drain takes everything; otherwise the pump waits for more audio.
            if (untilGap > 0 && untilGap < available) {
                end = untilGap;
            } else if (drainPartial) {
                end = available;
            } else {
                return;  // wait for more audio
            }
        }

        // Audio stays in the ring while the models load; heldForWarmup limits the log line to one
        // per transcriber.
        if (!engine_->isReady()) {
            std::lock_guard guard(stateLock_);
            if (!state_.heldForWarmup) {
                state_.heldForWarmup = true;
                log(channelName(channel_) + ": holding audio until ASR models are ready");
            }
            return;
        }
        std::optional<std::vector<float>> window = ring_.popWindow(*end, *end);
        if (!window) {
            return;
        }
        double startTime = 0;
        {
            std::lock_guard guard(stateLock_);
            // The start time is taken before the head advances; silenceRun restarts because speech
            // has just been consumed.
            startTime = timeOf(state_.headAbs);
            dropBlocks(*end);
            const std::int64_t old = state_.headAbs;
            state_.headAbs = checkedAdd(state_.headAbs, *end);
            state_.silenceRun = 0;
            // An anchor in the range just consumed means the window reached a discontinuity, so
            // the next window decodes from a reset context; the anchor at sample 0 never counts.
            const bool reachesGap = std::any_of(state_.anchors.begin(), state_.anchors.end(), [&](const TimeAnchor& a) {
                return a.absSample > 0 && a.absSample > old && a.absSample <= state_.headAbs;
            });
            pruneAnchors();
            if (reachesGap) {
                context_->reset();
            }
        }
        process(*window, startTime);
        syncOverflow();
    }
}

void WindowedTranscriber::awaitEngineReady(double timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, timeout)));
    while (!engine_->isReady() && Clock::now() < deadline) {
        std::unique_lock guard(stateLock_);
        if (closing_) {
            return;
        }
        // Waits in steps of at most 100 ms so the engine's readiness is polled; the destructor's
        // notify ends the wait early.
        closed_.wait_until(guard, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    if (!engine_->isReady()) {
        // Reports how much unread audio remains when the models are still not ready.
        char line[160];
        std::snprintf(line, sizeof line, "%s: ASR models still loading at stop — %.1f s of audio not transcribed",
                      channelName(channel_).c_str(),
                      static_cast<double>(ring_.availableSamples()) / sampleRate_);
        log(line);
    }
}

// MARK: One window

void WindowedTranscriber::process(std::span<const float> window, double startTime) {
    // A window whose overall level is below the silence gate is never sent to the engine.
    if (window.empty() || rmsDbfs(window) < silenceGateDbfs) {
        return;
    }
    const Span span = trim_ ? speechSpan(window, sampleRate_) : Span{0, window.size()};
    AsrResult result;
    try {
        // Only the trimmed span is transcribed, so token times are relative to span.lo.
        result = engine_->transcribe(window.subspan(span.lo, span.hi - span.lo), sampleRate_, *context_);
    } catch (const std::exception& error) {
        log("transcribe failed (" + channelName(channel_) + "): " + error.what());
        // After a failure, the context is reset so the next window decodes from a fresh state.
        context_->reset();
        return;
    } catch (...) {
        log("transcribe failed (" + channelName(channel_) + "): unknown error");
        context_->reset();
        return;
    }
    std::string text = trimmedWhitespace(result.text);
    // Text with no letter or digit, such as punctuation alone, is dropped before any segment index
    // is taken.
    if (text.empty() || !holdsLetterOrDigit(text)) {
        return;
    }

    // A startTime of 12.0 with span.lo 3200 at 16000 Hz puts the trimmed audio at 12.2 s; a 1.5 s
    // span ends at 13.7 s.
    const double t0Window = startTime + static_cast<double>(span.lo) / sampleRate_;
    const double duration = static_cast<double>(span.hi - span.lo) / sampleRate_;
    const double t1Window = t0Window + duration;
    double t0 = t0Window;
    double t1 = t1Window;
    const auto& tokens = result.tokenTimings;
    // Timings that are not numbers say nothing about where the speech lies: place the segment on the window.
    const bool timed = !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), [](const AsrTokenTiming& token) {
        return std::isfinite(token.startS) && std::isfinite(token.endS);
    });
    if (timed) {
        double lastEnd = tokens.front().endS;
        for (const AsrTokenTiming& token : tokens) {
            lastEnd = std::max(lastEnd, token.endS);
        }
        // Token times are clamped into the span. A first start of 0.3 and a latest end of 1.1 give
        // 12.5 to 13.3.
        t0 = t0Window + std::clamp(tokens.front().startS, 0.0, duration);
        t1 = t0Window + std::clamp(lastEnd, 0.0, duration);
        if (t1 <= t0) {
            // A zero-length or reversed result is widened to 10 ms without passing the window's
            // end.
            t1 = std::min(t0 + 0.01, t1Window);
        }
    }
    t0 = roundToHundredths(t0);
    t1 = roundToHundredths(t1);
    // Infinite inputs survive rounding, so finiteness is checked here on the final values.
    if (!std::isfinite(t0) || !std::isfinite(t1)) {
        log("transcript dropped (" + channelName(channel_) + "): window time is not a finite number");
        return;
    }

    Segment segment;
    // The shared index is drawn only once the segment will be built, so a dropped window leaves no
    // hole in the numbering.
    segment.idx = indexAllocator_->allocate();
    segment.channel = channel_;
    segment.t0 = t0;
    segment.t1 = t1;
    segment.text = std::move(text);
    // -1 stands for a confidence that is not a finite number.
    segment.confidence = std::isfinite(result.confidence) ? result.confidence : -1;
    segment.isFinal = true;
    segment.engine = engine_->id();
    {
        std::lock_guard guard(stateLock_);
        // The count is raised before emit_, which runs outside the lock, so the callback may call
        // segmentsEmitted() without deadlocking.
        ++state_.emittedSegments;
    }
    emit_(segment);
}

}  // namespace tallowin
