#include "EngineCore/Session/AudioFileWriter.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <fcntl.h>

#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Util/Log.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/MonoMix.hpp"

namespace tallowin {

namespace fs = std::filesystem;

namespace {

// Shorter gaps between buffers are delivery jitter, not a paused capture to fill with silence.
constexpr double kMinPaddedGap = 0.25;
// Past this much audio waiting for the live encoder, encoding could not keep up: the WAV is transcoded at stop
// instead of the queue growing for the rest of the session.
constexpr double kMaxEncodeBacklogSeconds = 30.0;
// About 0.7 s at 48 kHz per read: few calls, little memory.
constexpr std::uint32_t kTranscodePieceFrames = 32768;

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Renames unless something already has the new name; false with errno set (EEXIST then).
bool renameWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system that cannot refuse by itself: look first.
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error))) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string timesText(std::int64_t count) {
    return count == 1 ? "once" : std::to_string(count) + " times";
}

}  // namespace

double AudioFileWriter::opusSampleRate(double sourceRate) {
    constexpr std::array<double, 5> rates{8000, 12000, 16000, 24000, 48000};
    double rate = rates.back();
    for (double candidate : rates) {
        if (candidate >= sourceRate) {
            rate = candidate;
            break;
        }
    }
    return std::min(rate, maxOpusSampleRate);
}

AudioFileWriter::AudioFileWriter(Channel channel, const fs::path& dir, const sonoscribe::AudioFormat& format,
                                 const std::string& nameSuffix, FailureHandler onFailure)
    : channel_(channel),
      dir_(dir),
      nameSuffix_(nameSuffix),
      channelWord_(rawValue(channel)),
      sourceRate_(format.sampleRate),
      opusRate_(opusSampleRate(format.sampleRate)),
      partURL_(dir / ("audio-" + channelWord_ + nameSuffix + ".part.wav")),
      cafURL_(dir / ("audio-" + channelWord_ + nameSuffix + ".caf")),
      wavURL_(dir / ("audio-" + channelWord_ + nameSuffix + ".wav")),
      onFailure_(std::move(onFailure)),
      encodeQueue_("com.tallowin.engine.opus." + channelWord_ + nameSuffix, DispatchQoS::utility) {
    if (!format.isValid() || !std::isfinite(format.sampleRate) || format.sampleRate < 1) {
        throw CaptureError::internalError("could not build mono write format");
    }
    keepEarlierFiles();
    file_ = std::make_unique<sonoscribe::PCMFileWriter>(
        partURL_, sourceRate_, static_cast<std::int64_t>(std::ceil(sourceRate_ * headerIntervalSeconds)));
}

// What a crashed (or finished) session left under these names is kept, as the next free
// "<name>.recovered-<n>.wav" or ".caf"; a file that cannot be moved aside stops the start.
void AudioFileWriter::keepEarlierFiles() const {
    const std::string stem = "audio-" + channelWord_ + nameSuffix_;
    const std::pair<const fs::path*, const char*> earlier[] = {{&partURL_, ".wav"}, {&wavURL_, ".wav"}, {&cafURL_, ".caf"}};
    for (const auto& [path, extension] : earlier) {
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(*path, error))) {
            continue;
        }
        for (int n = 1;; ++n) {
            const fs::path kept = dir_ / (stem + ".recovered-" + std::to_string(n) + extension);
            if (renameWithoutReplacing(*path, kept)) {
                log("kept " + path->filename().string() + " of an earlier session as " + kept.filename().string());
                break;
            }
            if (errno != EEXIST) {
                throw std::runtime_error("could not keep " + path->string() + " of an earlier session: " +
                                         std::strerror(errno));
            }
        }
    }
}

AudioFileWriter::~AudioFileWriter() { alive_ = false; }

double AudioFileWriter::durationSeconds() const {
    std::lock_guard guard(lock_);
    return static_cast<double>(framesWritten_) / sourceRate_;
}

void AudioFileWriter::write(const sonoscribe::PCMBuffer& buffer, std::optional<double> t) {
    const std::uint32_t frames = buffer.frameLength();
    append(frames, t, [&]() -> const float* {
        if (buffer.floatChannelData(0) == nullptr) {
            return nullptr;
        }
        try {
            mono_.resize(std::max<std::size_t>(mono_.size(), frames));
        } catch (const std::bad_alloc&) {
            return nullptr;  // the buffer is lost; what padding collected still goes on
        }
        sonoscribe::mixToMono(buffer, mono_.data());
        return mono_.data();
    });
}

void AudioFileWriter::write(std::span<const float> mono, std::optional<double> t) {
    append(mono.size(), t, [&] { return mono.data(); });
}

template <class Mono>
void AudioFileWriter::append(std::size_t frames, std::optional<double> t, Mono&& mono) {
    if (frames == 0) {
        return;
    }
    // Without a usable time the buffer is appended without placement.
    const bool placed = t.has_value() && std::isfinite(*t);
    const double start = placed ? *t : 0.0;
    std::vector<Chunk> chunks;
    std::optional<std::string> report;
    {
        std::lock_guard guard(lock_);
        if (placed) {
            padLocked(start, chunks);
        }
        if (file_) {
            const float* samples = mono();
            // The silence the part file owes goes in even when the buffer itself is lost.
            writeLocked(samples, samples != nullptr ? frames : 0, report);
            if (samples != nullptr) {
                accumulateLocked(samples, frames, chunks);
                if (placed) {
                    writtenThrough_ = std::max(writtenThrough_, start + static_cast<double>(frames) / sourceRate_);
                }
            }
        }
    }
    tell(report);
    submit(std::move(chunks));
}

// Writes the silence the part file owes the timeline, then the samples. The file takes a write whole or not at
// all; what it did not take is owed, so once writes work again the lost span becomes silence and everything after
// it lands at its own session time. A failure is counted, not logged each time: a full disk fails every buffer.
void AudioFileWriter::writeLocked(const float* samples, std::size_t count, std::optional<std::string>& report) {
    if (count == 0 && missingFrames_ == 0) {
        return;
    }
    const std::int64_t before = file_->frameCount();
    const std::int64_t due = missingFrames_ + static_cast<std::int64_t>(count);
    bool written = true;
    try {
        while (missingFrames_ > 0) {
            const std::span<const float> silence = silenceLocked();
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(missingFrames_, static_cast<std::int64_t>(silence.size())));
            file_->write(silence.data(), n);
            missingFrames_ -= static_cast<std::int64_t>(n);
        }
        if (count > 0) {
            file_->write(samples, count);
        }
    } catch (const std::exception& error) {
        failedLocked(error.what(), report);
        written = false;
    }
    framesWritten_ = file_->frameCount();
    missingFrames_ = due - (framesWritten_ - before);
    if (written) {
        logFailuresLocked();
    }
}

void AudioFileWriter::failedLocked(const std::string& cause, std::optional<std::string>& report) {
    if (failedWrites_++ == 0) {
        failureCause_ = cause;
    }
    noteFailureLocked("audio write failed (" + channelWord_ + "): " + cause, report);
}

// Only the writer's first failure is told: the host hears once, not once per buffer.
void AudioFileWriter::noteFailureLocked(const std::string& message, std::optional<std::string>& report) {
    if (!toldFailure_) {
        toldFailure_ = true;
        report = message;
    }
}

// Ends a run of failures with one line.
void AudioFileWriter::logFailuresLocked() {
    if (failedWrites_ > 0) {
        log("audio write failed (" + channelWord_ + ") " + timesText(failedWrites_) + ": " + failureCause_);
        failedWrites_ = 0;
    }
}

void AudioFileWriter::tell(const std::optional<std::string>& report) const {
    if (report && onFailure_) {
        onFailure_(*report);
    }
}

// Fills a gap in what the source delivered with silence: owed to the part file, which takes it with the next
// write, and handed to the live stream at once, so both files keep one timeline.
void AudioFileWriter::padLocked(double t, std::vector<Chunk>& chunks) {
    const double gap = t - writtenThrough_;
    if (!(gap >= kMinPaddedGap) || !file_) {
        return;
    }
    const std::int64_t frames = std::llround(gap * sourceRate_);
    if (frames < 1) {
        return;
    }
    if (gap >= 1.0 && !loggedPad_) {
        loggedPad_ = true;
        char line[128];
        std::snprintf(line, sizeof line, "%s recording: padding %.1f s the source did not deliver",
                      channelWord_.c_str(), gap);
        log(line);
    }
    std::span<const float> silence;
    try {
        silence = silenceLocked();
    } catch (const std::bad_alloc&) {
        return;
    }
    missingFrames_ += frames;
    for (std::int64_t remaining = frames; remaining > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(silence.size())));
        accumulateLocked(silence.data(), n, chunks);
        remaining -= static_cast<std::int64_t>(n);
    }
    writtenThrough_ = t;
}

// One second of zeros, made on first use.
std::span<const float> AudioFileWriter::silenceLocked() {
    const auto one = static_cast<std::size_t>(sourceRate_);
    if (silence_.size() < one) {
        silence_.assign(one, 0.0f);
    }
    return silence_;
}

void AudioFileWriter::accumulateLocked(const float* samples, std::size_t count, std::vector<Chunk>& chunks) {
    const auto one = static_cast<std::size_t>(sourceRate_);
    try {
        if (pending_.capacity() == 0) {
            pending_.reserve(one + count);
        }
        pending_.insert(pending_.end(), samples, samples + count);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (pending_.size() < one) {
        return;
    }
    Chunk chunk = std::exchange(pending_, {});
    if (static_cast<double>(queuedEncodeFrames_) > sourceRate_ * kMaxEncodeBacklogSeconds) {
        if (!encoderOverran_) {
            encoderOverran_ = true;
            log("opus encoder fell behind (" + channelWord_ + ") — transcoding at stop instead");
        }
        return;
    }
    queuedEncodeFrames_ += static_cast<std::int64_t>(chunk.size());
    chunks.push_back(std::move(chunk));
}

void AudioFileWriter::submit(std::vector<Chunk> chunks) {
    for (Chunk& chunk : chunks) {
        encodeQueue_.async([this, chunk = std::move(chunk)] {
            if (!alive_) {
                return;
            }
            encode(chunk);
            std::lock_guard guard(lock_);
            queuedEncodeFrames_ -= static_cast<std::int64_t>(chunk.size());
        });
    }
}

void AudioFileWriter::encode(const Chunk& chunk) {
    if (!openOpusIfNeeded()) {
        return;
    }
    try {
        if (opusConverter_) {
            converted_.clear();
            opusConverter_->process(chunk.data(), chunk.size(), converted_);
            opusFile_->write(converted_.data(), converted_.size());
        } else {
            opusFile_->write(chunk.data(), chunk.size());
        }
    } catch (const std::exception& error) {
        liveStreamFailed("opus stream write failed", error);
    }
}

bool AudioFileWriter::openOpusIfNeeded() {
    if (opusBroken_) {
        return false;
    }
    if (opusFile_) {
        return true;
    }
    removeQuietly(cafURL_);
    try {
        opusFile_ = std::make_unique<sonoscribe::OpusCAFWriter>(cafURL_, static_cast<int>(opusRate_), opusBitRate);
        if (opusRate_ != sourceRate_) {
            opusConverter_.emplace(sourceRate_, opusRate_);
        }
        return true;
    } catch (const std::exception& error) {
        liveStreamFailed("opus stream open failed", error);
        return false;
    }
}

// The live stream is given up for a transcode at stop. When it was the file system that refused (the folder
// gone or read-only, the disk full), the host hears of it now, while it can still be put right.
void AudioFileWriter::liveStreamFailed(const std::string& what, const std::exception& error) {
    log(what + " (" + channelWord_ + "): " + error.what() + " — falling back to transcode at stop");
    markOpusBroken();
    if (dynamic_cast<const std::system_error*>(&error) != nullptr) {
        std::optional<std::string> report;
        {
            std::lock_guard guard(lock_);
            noteFailureLocked("audio write failed (" + channelWord_ + "): " + error.what(), report);
        }
        tell(report);
    }
}

void AudioFileWriter::markOpusBroken() {
    opusBroken_ = true;
    opusFile_.reset();
    opusConverter_.reset();
    removeQuietly(cafURL_);
}

// Completes the live stream: what the converter still holds is encoded, then the packet table written.
// Returns the frames of the whole live file, or nothing when there is none.
std::optional<std::int64_t> AudioFileWriter::closeOpus() {
    if (opusBroken_ || !opusFile_) {
        opusFile_.reset();
        opusConverter_.reset();
        return std::nullopt;
    }
    try {
        if (opusConverter_) {
            converted_.clear();
            opusConverter_->flush(converted_);
            opusFile_->write(converted_.data(), converted_.size());
        }
        opusFile_->close();
    } catch (const std::exception& error) {
        liveStreamFailed("opus stream write failed", error);
        return std::nullopt;
    }
    const std::int64_t frames = opusFile_->frameCount();
    opusFile_.reset();
    opusConverter_.reset();
    return frames;
}

std::optional<AudioFileInfo> AudioFileWriter::finalize(std::optional<double> end) {
    {
        std::lock_guard guard(lock_);
        if (finalized_) {
            return *finalized_;
        }
    }
    const std::optional<AudioFileInfo> info = complete(end);
    std::lock_guard guard(lock_);
    finalized_ = info;
    return info;
}

void AudioFileWriter::discard() {
    {
        std::lock_guard guard(lock_);
        if (file_) {
            try {
                file_->close();
            } catch (const std::exception&) {
                // The file goes anyway.
            }
            file_.reset();
        }
        pending_.clear();
        toldFailure_ = true;  // a session that never got going has its own error to tell
    }
    // After the chunks already queued, so nothing reopens the Opus file once it is gone.
    encodeQueue_.sync([this] { markOpusBroken(); });
    removeQuietly(partURL_);
}

std::optional<AudioFileInfo> AudioFileWriter::complete(std::optional<double> end) {
    if (end && !std::isfinite(*end)) {
        end.reset();
    }
    std::vector<Chunk> chunks;
    std::optional<std::string> report;
    std::int64_t frames = 0;
    Chunk tail;
    bool overran = false;
    {
        std::lock_guard guard(lock_);
        // A writer that never received a frame stays empty.
        if (end && (framesWritten_ > 0 || missingFrames_ > 0)) {
            padLocked(*end, chunks);
        }
        if (file_) {
            writeLocked(nullptr, 0, report);
            try {
                file_->close();
            } catch (const std::exception& error) {
                failedLocked(error.what(), report);
            }
            file_.reset();
        }
        logFailuresLocked();
        frames = framesWritten_;
        tail = std::exchange(pending_, {});
        overran = encoderOverran_;
        mono_ = {};
    }
    tell(report);
    report.reset();
    submit(std::move(chunks));
    // Runs after every chunk queued before it.
    const std::optional<std::int64_t> live = encodeQueue_.sync([&]() -> std::optional<std::int64_t> {
        if (overran) {
            markOpusBroken();  // the live file lacks the refused chunks
            return std::nullopt;
        }
        if (!tail.empty()) {
            encode(tail);
        }
        return closeOpus();
    });

    std::error_code ignored;
    // Each result reports what its own file holds: the part file may lack a span that the live stream has.
    if (live && fs::exists(cafURL_, ignored)) {
        removeQuietly(partURL_);
        return result(Encoding::opus, cafURL_, *live);
    }
    if (frames >= 1) {
        try {
            const std::int64_t opusFrames = transcodeToOpusCAF(partURL_, cafURL_);
            removeQuietly(partURL_);
            return result(Encoding::opus, cafURL_, opusFrames);
        } catch (const std::exception& error) {
            log("opus transcode failed (" + channelWord_ + "): " + error.what() + " — keeping WAV");
            removeQuietly(cafURL_);  // never leave a partial Opus file beside the kept WAV
        }
    }
    removeQuietly(wavURL_);
    std::error_code moveError;
    fs::rename(partURL_, wavURL_, moveError);
    if (!moveError) {
        return result(Encoding::pcm, wavURL_, frames);
    }
    if (fs::exists(partURL_, ignored)) {
        // The part file holds the audio; told unless an earlier failure of this writer was.
        const std::string message = "audio write failed (" + channelWord_ + "): could not complete " +
                                    wavURL_.filename().string() + ": " + moveError.message();
        log(message);
        {
            std::lock_guard guard(lock_);
            noteFailureLocked(message, report);
        }
        tell(report);
        return result(Encoding::pcm, partURL_, frames);
    }
    const std::string message = "no audio file left (" + channelWord_ + "): " + partURL_.string() + " is gone";
    log(message);
    tell(message);
    return std::nullopt;
}

std::int64_t AudioFileWriter::transcodeToOpusCAF(const fs::path& from, const fs::path& to) const {
    sonoscribe::AudioFile source(from);
    const sonoscribe::AudioFormat inFormat = source.processingFormat();
    removeQuietly(to);
    sonoscribe::OpusCAFWriter out(to, static_cast<int>(opusRate_), opusBitRate);
    std::optional<sonoscribe::SampleRateConverter> converter;
    if (inFormat.sampleRate != opusRate_) {
        try {
            converter.emplace(inFormat.sampleRate, opusRate_);
        } catch (const std::exception&) {
            throw CaptureError::internalError("could not build converter for opus transcode");
        }
    }
    sonoscribe::PCMBuffer piece(inFormat, kTranscodePieceFrames);
    std::vector<float> mono(kTranscodePieceFrames);
    std::vector<float> converted;
    while (const std::uint32_t n = source.read(piece, kTranscodePieceFrames)) {
        sonoscribe::mixToMono(piece, mono.data());
        if (converter) {
            converted.clear();
            converter->process(mono.data(), n, converted);
            out.write(converted.data(), converted.size());
        } else {
            out.write(mono.data(), n);
        }
    }
    if (converter) {
        converted.clear();
        converter->flush(converted);
        out.write(converted.data(), converted.size());
    }
    out.close();
    return out.frameCount();
}

AudioFileInfo AudioFileWriter::result(Encoding encoding, const fs::path& path, std::int64_t frames) const {
    const bool opus = encoding == Encoding::opus;
    AudioFileInfo info;
    info.channel = channel_;
    info.path = path.string();
    info.codec = opus ? "opus" : "pcm";
    info.container = opus ? "caf" : "wav";
    info.sampleRate = opus ? opusRate_ : sourceRate_;
    info.durationS = static_cast<double>(frames) / info.sampleRate;
    info.sourceSampleRate = sourceRate_;
    return info;
}

}  // namespace tallowin
