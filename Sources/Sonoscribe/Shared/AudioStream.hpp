#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Concurrency/TaskPriority.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"

namespace sonoscribe {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // each chunk starts one hop after the previous one
    useMostRecent,  // each chunk is the newest samples; unread samples before them are dropped
};

enum class AudioStreamStartupStrategy {
    startSilent,       // the first chunk is ready after one hop, led by silence
    rampUpChunkSize,   // chunks grow by one hop each until they reach the chunk size
    waitForFullChunk,  // the first chunk comes once a whole chunk has been written
};

class AudioStreamError : public std::runtime_error {
public:
    enum class Kind {
        bufferTooSmall,
        invalidChunkSkip,
        invalidChunkDuration,
        invalidBufferCapacity,  // not finite, or more samples than a stream buffer may hold
        invalidSampleRate,      // not positive and finite
        invalidTime,            // not finite, or beyond the sample positions a stream can count
    };

    explicit AudioStreamError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Cuts audio arriving in blocks of any size, from any thread, into fixed-size, possibly overlapping chunks with
// a start time each. A consumer pulls chunks or binds a callback that each write calls with the chunks it
// completes. Timestamped blocks keep chunk times on the producer's clock: a block that ends later than where it
// would join is preceded by silence, one that ends earlier overwrites the newest stored samples.
//
// All state sits behind one reader-writer lock; callbacks run outside it, so they may use the stream.
class AudioStream {
public:
    using ChunkCallback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };

    // Times and durations are in seconds; chunkSkip defaults to chunkDuration, the buffer capacity to
    // chunkSkip + chunkDuration. Throws AudioStreamError.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);
    // Waits for the chunks still running on bound tasks.
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    std::int64_t bufferCapacity() const { return static_cast<std::int64_t>(buffer_.size()); }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    // Mono samples at the stream's rate. `time`, when given, is the stream time at which the block ends.
    // Throws AudioStreamError for a time it cannot place, or whatever a bound callback throws; the block is
    // stored either way.
    void write(std::span<const float> samples, std::optional<double> time = std::nullopt);
    // Any other collection of floats is copied first.
    template <class Collection>
        requires(!std::is_convertible_v<const Collection&, std::span<const float>> &&
                 !std::is_same_v<Collection, PCMBuffer>)
    void write(const Collection& samples, std::optional<double> time = std::nullopt) {
        const std::vector<float> copy(std::begin(samples), std::end(samples));
        write(std::span<const float>(copy), time);
    }
    // Converted to mono at the stream's rate first; a conversion failure leaves the stream unchanged.
    void write(const PCMBuffer& buffer, std::optional<double> time = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();

    // Hands the next chunk, as a `Collection` of floats, and its start time to `body`. Returns the body's result
    // (or whether it ran, for a body without one); nothing when no chunk is available.
    template <class Collection = std::vector<float>, class Body>
    auto withChunkIfAvailable(Body&& body) {
        using Result = std::invoke_result_t<Body, Collection, double>;
        std::optional<Chunk> next = readChunkIfAvailable();
        if constexpr (std::is_void_v<Result>) {
            if (next) {
                std::forward<Body>(body)(Collection(next->chunk.begin(), next->chunk.end()), next->chunkStartTime);
            }
            return next.has_value();
        } else {
            if (!next) {
                return std::optional<Result>();
            }
            return std::optional<Result>(
                std::forward<Body>(body)(Collection(next->chunk.begin(), next->chunk.end()), next->chunkStartTime));
        }
    }

    // Called on the writer's thread with every chunk a write completes; a failure ends that write.
    void bind(ChunkCallback callback);
    template <class Collection, class Callback>
    void bind(Callback callback) {
        bind(ChunkCallback([callback = std::move(callback)](std::vector<float> chunk, double time) {
            callback(Collection(chunk.begin(), chunk.end()), time);
        }));
    }
    // Each chunk runs the callback on a task of its own at `priority`; tasks may overlap and finish in any
    // order. The stream owns them: its destruction waits for those still running. A failure of the callback is
    // dropped with its task.
    void bind(TaskPriority priority, ChunkCallback callback);
    template <class Collection, class Callback>
    void bind(TaskPriority priority, Callback callback) {
        bind(priority, ChunkCallback([callback = std::move(callback)](std::vector<float> chunk, double time) {
                 callback(Collection(chunk.begin(), chunk.end()), time);
             }));
    }
    void unbind();

private:
    void setCallback(std::shared_ptr<const ChunkCallback> callback);
    std::shared_ptr<const ChunkCallback> currentCallback() const;
    void deliver();
    void spawn(TaskPriority priority, std::shared_ptr<const ChunkCallback> body, std::vector<float> chunk,
               double time);

    // Under the exclusive lock.
    void store(std::span<const float> block, std::optional<double> time);
    std::int64_t keepLimit() const;
    std::int64_t makeRoom(std::int64_t count, std::int64_t cap, std::int64_t shiftTarget);
    void forget(std::int64_t count);

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    std::int64_t chunkSize_ = 0;
    std::int64_t skipSize_ = 0;
    const AudioStreamChunkingStrategy chunkingStrategy_;
    AudioConverter converter_;

    mutable std::shared_mutex mutex_;
    std::int64_t writeIndex_ = 0;  // valid samples at the front of buffer_; negative only inside a store
    std::shared_ptr<const ChunkCallback> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;  // stream time of buffer_[0]
    std::vector<float> buffer_;

    std::mutex tasksMutex_;
    std::vector<std::future<void>> tasks_;
};

}  // namespace sonoscribe
