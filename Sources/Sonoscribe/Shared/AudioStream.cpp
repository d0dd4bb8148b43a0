/*
 * Cuts incoming mono samples into timed, possibly overlapping chunks. Each write stores its block
 * at writeIndex_ under the exclusive lock, shifting old samples out with forget() when the buffer
 * would overflow. After that, deliver() pulls the ready chunks and passes them to the bound
 * callback with no lock held. readChunkIfAvailable copies one chunk and consumes one hop, or keeps
 * only the overlap under useMostRecent. During ramp-up it grows temporaryChunkSize_ by a hop per
 * chunk instead. Priority-bound callbacks run as std::async tasks, which are tracked so the
 * destructor can wait for them.
 */
#include "Sonoscribe/Shared/AudioStream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

namespace sonoscribe {

namespace {

// Sample positions beyond this are refused, so that position arithmetic can never overflow.
constexpr double maxSamplePosition = 4.0e18;
// A stream buffer holds at most this many samples (about 37 hours at 16 kHz).
constexpr double maxBufferSamples = 2147483647.0;

// Supplies the exception's what() text; the final return covers a value outside the enumeration.
const char* describe(AudioStreamError::Kind kind) {
    switch (kind) {
        case AudioStreamError::Kind::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
        case AudioStreamError::Kind::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
        case AudioStreamError::Kind::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
        case AudioStreamError::Kind::invalidBufferCapacity: return "AudioStreamError.invalidBufferCapacity";
        case AudioStreamError::Kind::invalidSampleRate: return "AudioStreamError.invalidSampleRate";
        case AudioStreamError::Kind::invalidTime: return "AudioStreamError.invalidTime";
    }
    return "AudioStreamError";
}

// seconds x rate rounded half away from zero, or the error when it is not a countable position.
std::int64_t samplesIn(double seconds, double rate, AudioStreamError::Kind error) {
    // For example, 0.1 s at 44100 Hz gives 4410, and a product of 2.5 rounds to 3.
    const double product = seconds * rate;
    if (!std::isfinite(product) || std::abs(product) > maxSamplePosition) {
        throw AudioStreamError(error);
    }
    return std::llround(product);
}

double validatedRate(double sampleRate) {
    // Written as a negated test so that NaN, which fails every comparison, is refused as well.
    if (!(std::isfinite(sampleRate) && sampleRate > 0)) {
        throw AudioStreamError(AudioStreamError::Kind::invalidSampleRate);
    }
    return sampleRate;
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(validatedRate(sampleRate)),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy),
      converter_(sampleRate_) {
    using Kind = AudioStreamError::Kind;
    // sampleRate_ is declared first, so the rate was validated before these conversions. At 16
    // kHz, 1 s chunks with a 0.25 s skip give chunkSize_ 16000 and skipSize_ 4000.
    chunkSize_ = samplesIn(chunkDuration_, sampleRate, Kind::invalidChunkDuration);
    skipSize_ = samplesIn(chunkSkip_, sampleRate, Kind::invalidChunkSkip);
    if (chunkSize_ < 1) {
        throw AudioStreamError(Kind::invalidChunkDuration);
    }
    // The hop must be between one sample and the whole chunk, so consecutive chunks overlap or
    // abut and never leave a gap.
    if (skipSize_ < 1 || skipSize_ > chunkSize_) {
        throw AudioStreamError(Kind::invalidChunkSkip);
    }
    // The default is one chunk plus one hop; in the example above that is 1.25 s, or 20000
    // samples.
    const double capacitySeconds = bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration_);
    // Checked in double before llround, whose result is unspecified for NaN or out-of-range
    // values.
    if (!std::isfinite(capacitySeconds * sampleRate) || capacitySeconds * sampleRate > maxBufferSamples) {
        throw AudioStreamError(Kind::invalidBufferCapacity);
    }
    const std::int64_t capacity = std::llround(capacitySeconds * sampleRate);
    if (capacity < chunkSize_) {
        throw AudioStreamError(Kind::bufferTooSmall);
    }
    (void)samplesIn(streamStartTime, sampleRate, Kind::invalidTime);
    // Zero-filled so that startSilent's leading overlap reads as silence.
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The overlap is already there as silence, so the first chunk starts before the stream did.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            // In the example, chunks grow through 4000, 8000, 12000 and 16000 samples; until one
            // is full, reading consumes nothing.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

// Clears callback_ before collecting the tasks, then moves the futures out under the lock so the
// waits run without holding it.
AudioStream::~AudioStream() {
    unbind();
    std::vector<std::future<void>> running;
    {
        std::lock_guard lock(tasksMutex_);
        running.swap(tasks_);
    }
    for (auto& task : running) {
        task.wait();
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(mutex_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> time) {
    // An empty block changes nothing and triggers no delivery, even when a time is given.
    if (samples.empty()) {
        return;
    }
    if (time && !std::isfinite(*time)) {
        throw AudioStreamError(AudioStreamError::Kind::invalidTime);
    }
    {
        std::unique_lock lock(mutex_);
        // store can throw invalidTime before it changes any state; deliver is then skipped.
        store(samples, time);
    }
    // Runs after the lock is released, so callbacks may write to or read from this stream.
    deliver();
}

void AudioStream::write(const PCMBuffer& buffer, std::optional<double> time) {
    // Conversion happens before any lock is taken; if it throws, the stream is never touched.
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), time);
}

// This is the writeIndex_ left after an overflowing write. useMostRecent keeps just the current
// chunk size and drops older unread samples, while useFixedSkip keeps as much as the buffer holds.
std::int64_t AudioStream::keepLimit() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                           : static_cast<std::int64_t>(buffer_.size());
}

void AudioStream::store(std::span<const float> block, std::optional<double> time) {
    const auto count = static_cast<std::int64_t>(block.size());
    const auto capacity = static_cast<std::int64_t>(buffer_.size());
    const std::int64_t limit = keepLimit();
    if (time) {
        // Both positions are checked before any state changes, so a refused time leaves the stream as it was.
        const std::int64_t target = samplesIn(*time, sampleRate_, AudioStreamError::Kind::invalidTime);
        // end is the stream sample just past where an appended block would finish; target is where
        // the caller says the block ends.
        const std::int64_t end =
            samplesIn(bufferStartTime_, sampleRate_, AudioStreamError::Kind::invalidTime) + writeIndex_ + count;
        // Example: the buffer starts at 10 s at 16 kHz with writeIndex_ 3000 and a block of 1000,
        // so end is 164000. A time of 10.3 s gives target 164800, so 800 zeros go in first. A time
        // of 10.2 s gives a gap of -800.
        const std::int64_t gap = target - end;
        if (gap > 0) {
            // The caps are lowered by count so that, after the silence, room remains for the block
            // itself.
            const std::int64_t zeros = makeRoom(gap, capacity - count, limit - count);
            if (zeros > 0) {
                std::fill_n(buffer_.begin() + writeIndex_, zeros, 0.0f);
                writeIndex_ += zeros;
            }
        } else if (gap < 0) {
            writeIndex_ += gap;  // the block overwrites the newest -gap samples
            if (writeIndex_ < 0) {
                // When the overwrite reaches past the oldest stored sample, the buffer start moves
                // back by the excess so the block lands at its stated time.
                bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                writeIndex_ = 0;
            }
        }
    }
    // Only the newest samples of a block that does not fit are kept.
    const std::int64_t kept = makeRoom(count, capacity, limit);
    if (kept > 0) {
        std::copy(block.end() - kept, block.end(), buffer_.begin() + writeIndex_);
        writeIndex_ += kept;
    }
}

// Returns how many of count new samples to write at writeIndex_. On overflow it forgets enough old
// samples that the new end falls at shiftTarget. Example: writeIndex_ 2000, count 30000, cap and
// shiftTarget 20000. forget(12000) leaves writeIndex_ at -10000, so the newest 20000 samples are
// written from index 0.
std::int64_t AudioStream::makeRoom(std::int64_t count, std::int64_t cap, std::int64_t shiftTarget) {
    std::int64_t newEnd = writeIndex_ + count;
    if (newEnd > cap) {
        forget(newEnd - shiftTarget);
        newEnd = shiftTarget;
    }
    // A new end below 1 stores nothing, and writeIndex_ keeps the deficit for the caller.
    if (newEnd < 1) {
        writeIndex_ = newEnd;
        return 0;
    }
    if (writeIndex_ >= 0) {
        return count;
    }
    // Forgetting went past the valid samples: only the newest part of the new ones fits.
    const std::int64_t fitting = count + writeIndex_;
    writeIndex_ = 0;
    return fitting;
}

void AudioStream::forget(std::int64_t count) {
    // Uses memmove because the ranges overlap. When count reaches writeIndex_, no sample survives
    // and only the index and start time move.
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count,
                     static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count;
    // Keeps bufferStartTime_ at the time of buffer_[0], even when writeIndex_ goes negative.
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    // The shared-lock test lets polls that find nothing avoid the exclusive lock.
    if (!hasNewChunk()) {
        return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    if (writeIndex_ < temporaryChunkSize_) {
        return std::nullopt;  // another reader took it in between
    }
    Chunk taken;
    // Only a full chunk consumes samples; ramp-up chunks leave the buffer as it is.
    const bool full = temporaryChunkSize_ == chunkSize_;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
        const std::int64_t start = writeIndex_ - temporaryChunkSize_;
        taken.chunk.assign(buffer_.begin() + start, buffer_.begin() + writeIndex_);
        taken.chunkStartTime = bufferStartTime_ + static_cast<double>(start) / sampleRate_;
        if (full) {
            // Example: with writeIndex_ 20000 and an overlap of 12000, forget(8000) leaves the
            // newest 12000 samples to start the next chunk.
            forget(writeIndex_ - (chunkSize_ - skipSize_));  // exactly the overlap stays
        }
    } else {
        taken.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        taken.chunkStartTime = bufferStartTime_;
        if (full) {
            // Advancing by exactly one hop makes the next chunk start skipSize_ samples later.
            forget(skipSize_);
        }
    }
    if (!full) {
        // Grows by one hop per chunk and is capped at chunkSize_.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return taken;
}

void AudioStream::bind(ChunkCallback callback) {
    // Held through a shared_ptr so that deliver can keep using its copy without the lock while the
    // stream is rebound.
    setCallback(std::make_shared<const ChunkCallback>(std::move(callback)));
}

void AudioStream::bind(TaskPriority priority, ChunkCallback callback) {
    auto body = std::make_shared<const ChunkCallback>(std::move(callback));
    // The wrapper runs on the writer's thread and only queues the body as a task.
    setCallback(std::make_shared<const ChunkCallback>([this, priority, body](std::vector<float> chunk, double time) {
        spawn(priority, body, std::move(chunk), time);
    }));
}

void AudioStream::unbind() {
    setCallback(nullptr);
}

void AudioStream::setCallback(std::shared_ptr<const ChunkCallback> callback) {
    std::unique_lock lock(mutex_);
    callback_ = std::move(callback);
}

std::shared_ptr<const AudioStream::ChunkCallback> AudioStream::currentCallback() const {
    std::shared_lock lock(mutex_);
    return callback_;
}

void AudioStream::deliver() {
    std::shared_ptr<const ChunkCallback> callback = currentCallback();
    // The callback is re-read after each chunk, so an unbind or rebind made inside a callback
    // applies from the next chunk on.
    while (callback && hasNewChunk()) {
        std::optional<Chunk> next = readChunkIfAvailable();
        if (!next) {
            return;
        }
        (*callback)(std::move(next->chunk), next->chunkStartTime);
        callback = currentCallback();
    }
}

void AudioStream::spawn(TaskPriority priority, std::shared_ptr<const ChunkCallback> body, std::vector<float> chunk,
                        double time) {
    std::lock_guard lock(tasksMutex_);
    // Finished futures are removed on each spawn, so tasks_ keeps only tasks that may still be
    // running.
    std::erase_if(tasks_, [](const std::future<void>& task) {
        return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // Each chunk gets its own thread. An exception stays in the future, which the destructor only
    // waits on and never reads.
    tasks_.push_back(std::async(std::launch::async, [priority, body = std::move(body), chunk = std::move(chunk),
                                                     time]() mutable {
        applyToCurrentThread(priority);
        (*body)(std::move(chunk), time);
    }));
}

}  // namespace sonoscribe
