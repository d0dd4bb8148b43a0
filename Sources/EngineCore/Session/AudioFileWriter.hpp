#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "EngineCore/IPC/Messages.hpp"
#include "Platform/Audio/OpusCAFWriter.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/PCMFileWriter.hpp"
#include "Platform/Audio/SampleRateConverter.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

namespace tallowin {

// Records one channel of a session: a 16-bit mono WAV part file at the capture rate, placed on the session
// timeline (gaps of 0.25 s or more are filled with silence), and a live Opus-in-CAF stream encoded in
// one-second chunks on its own serial queue. finalize() keeps the live Opus file when it is whole, else an
// Opus file transcoded from the WAV, else the WAV itself.
//
// The part file's header never lags more than headerIntervalSeconds behind its audio, so a crash keeps all
// but that much. Files an earlier session left under this writer's names are kept under new ones
// ("audio-me.recovered-1.wav"). A span the part file refused (a full disk, say) becomes silence once it takes
// writes again, so later audio keeps its session time in both files; the live stream has the audio itself.
// Write failures are logged once per run of them, with a count. The writer's first failure (of the part file,
// or of the file system under the live Opus file), like the loss of every file of it at finalize, goes to the
// failure handler.
class AudioFileWriter {
public:
    // Speech keeps its intelligibility at 16 kHz and 16 kb/s, at a fraction of the PCM file's size.
    static constexpr double maxOpusSampleRate = 16000.0;
    static constexpr int opusBitRate = 16000;
    // The part file's header is brought up to date this often, so a crash loses at most a quarter second.
    static constexpr double headerIntervalSeconds = 0.25;

    // Called with a message that names the channel and the cause; from the thread whose write failed.
    using FailureHandler = std::function<void(const std::string& message)>;

    // Keeps earlier files and opens the part file; throws CaptureError (unusable format) or the file system's
    // error.
    AudioFileWriter(Channel channel, const std::filesystem::path& dir, const sonoscribe::AudioFormat& format,
                    const std::string& nameSuffix, FailureHandler onFailure = {});
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // A buffer and the session time of its first frame, if known. Never throws; failures are counted.
    void write(const sonoscribe::PCMBuffer& buffer, std::optional<double> t);
    // The same for a buffer its caller already mixed to mono (at the source rate).
    void write(std::span<const float> mono, std::optional<double> t);

    // Completes the files (padding up to end when given) and reports the one that holds the audio: nothing
    // when no file of the writer is left. Meant to be called once; a later call reports the same again and
    // touches nothing.
    std::optional<AudioFileInfo> finalize(std::optional<double> end);

    // Closes the files and removes them, for a session that never got going. Later writes are ignored.
    void discard();

    double durationSeconds() const;
    Channel channel() const { return channel_; }

    // The first Opus rate not below the source rate, capped at maxOpusSampleRate.
    static double opusSampleRate(double sourceRate);

private:
    using Chunk = std::vector<float>;

    void keepEarlierFiles() const;
    // Places `frames` frames at t; under the lock, `mono` yields their mono samples, or null when they are lost.
    template <class Mono>
    void append(std::size_t frames, std::optional<double> t, Mono&& mono);
    std::optional<AudioFileInfo> complete(std::optional<double> end);
    void padLocked(double t, std::vector<Chunk>& chunks);
    std::span<const float> silenceLocked();  // throws std::bad_alloc
    void writeLocked(const float* samples, std::size_t count, std::optional<std::string>& report);
    void failedLocked(const std::string& cause, std::optional<std::string>& report);
    void noteFailureLocked(const std::string& message, std::optional<std::string>& report);
    void logFailuresLocked();
    void tell(const std::optional<std::string>& report) const;
    void accumulateLocked(const float* samples, std::size_t count, std::vector<Chunk>& chunks);
    void submit(std::vector<Chunk> chunks);
    void encode(const Chunk& chunk);
    bool openOpusIfNeeded();
    void liveStreamFailed(const std::string& what, const std::exception& error);
    void markOpusBroken();
    std::optional<std::int64_t> closeOpus();
    // Returns the frames written, at the Opus rate.
    std::int64_t transcodeToOpusCAF(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // What a finished file holds: Opus in CAF, or PCM in WAV.
    enum class Encoding { opus, pcm };
    // `frames` at the file's own rate: the Opus rate, or the source rate.
    AudioFileInfo result(Encoding encoding, const std::filesystem::path& path, std::int64_t frames) const;

    const Channel channel_;
    const std::filesystem::path dir_;
    const std::string nameSuffix_;
    const std::string channelWord_;
    const double sourceRate_;
    const double opusRate_;
    const std::filesystem::path partURL_;
    const std::filesystem::path cafURL_;
    const std::filesystem::path wavURL_;
    const FailureHandler onFailure_;

    mutable std::mutex lock_;
    std::unique_ptr<sonoscribe::PCMFileWriter> file_;
    std::int64_t framesWritten_ = 0;
    double writtenThrough_ = 0.0;    // the session time up to which the timeline is placed
    std::int64_t missingFrames_ = 0;  // of that timeline, not in the part file yet: silence due before more audio
    std::vector<float> silence_;
    bool loggedPad_ = false;
    std::vector<float> mono_;
    Chunk pending_;
    std::int64_t queuedEncodeFrames_ = 0;
    bool encoderOverran_ = false;
    std::int64_t failedWrites_ = 0;  // in the current run of failures
    std::string failureCause_;       // of the run's first failure
    bool toldFailure_ = false;
    std::optional<std::optional<AudioFileInfo>> finalized_;

    // Used only by jobs on encodeQueue_.
    std::unique_ptr<sonoscribe::OpusCAFWriter> opusFile_;
    std::optional<sonoscribe::SampleRateConverter> opusConverter_;
    std::vector<float> converted_;
    bool opusBroken_ = false;

    std::atomic<bool> alive_{true};
    DispatchQueue encodeQueue_;  // last: destroyed first, while the members its jobs use still exist
};

}  // namespace tallowin
