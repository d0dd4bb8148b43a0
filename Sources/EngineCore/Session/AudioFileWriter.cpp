#include "EngineCore/Session/AudioFileWriter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Util/Log.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/MonoMix.hpp"

namespace tallowin {

namespace fs = std::filesystem;

namespace {

constexpr double kMinPaddedGap = 0.25;
constexpr double kMaxEncodeBacklogSeconds = 30.0;
constexpr std::uint32_t kTranscodePieceFrames = 32768;

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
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
                                 const std::string& nameSuffix)
    : channel_(channel),
      dir_(dir),
      nameSuffix_(nameSuffix),
      channelWord_(rawValue(channel)),
      sourceRate_(format.sampleRate),
      opusRate_(opusSampleRate(format.sampleRate)),
      partURL_(dir / ("audio-" + channelWord_ + nameSuffix + ".part.wav")),
      cafURL_(dir / ("audio-" + channelWord_ + nameSuffix + ".caf")),
      encodeQueue_("com.tallowin.engine.opus." + channelWord_ + nameSuffix, DispatchQoS::utility) {
    if (!format.isValid() || !std::isfinite(format.sampleRate) || format.sampleRate < 1) {
        throw CaptureError::internalError("could not build mono write format");
    }
    // The header is brought up to date every second of audio, so a crash loses at most about a second.
    file_ = std::make_unique<sonoscribe::PCMFileWriter>(partURL_, sourceRate_,
                                                        static_cast<std::int64_t>(sourceRate_));
}

AudioFileWriter::~AudioFileWriter() { alive_ = false; }

double AudioFileWriter::durationSeconds() const {
    std::lock_guard guard(lock_);
    return static_cast<double>(framesWritten_) / sourceRate_;
}

void AudioFileWriter::write(const sonoscribe::PCMBuffer& buffer, std::optional<double> t) {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) {
        return;
    }
    // Without a usable time the buffer is appended without placement.
    const bool placed = t.has_value() && std::isfinite(*t);
    const double start = placed ? *t : 0.0;
    std::vector<Chunk> chunks;
    {
        std::lock_guard guard(lock_);
        if (placed) {
            padLocked(start, chunks);
        }
        if (file_ && buffer.floatChannelData(0) != nullptr) {
            try {
                if (mono_.size() < frames) {
                    mono_.resize(frames);
                }
            } catch (const std::bad_alloc&) {
                return;
            }
            sonoscribe::mixToMono(buffer, mono_.data());
            try {
                file_->write(mono_.data(), frames);
                framesWritten_ += frames;
            } catch (const std::exception& error) {
                log("audio write failed (" + channelWord_ + "): " + error.what());
            }
            accumulateLocked(mono_.data(), frames, chunks);
            if (placed) {
                writtenThrough_ = std::max(writtenThrough_, start + frames / sourceRate_);
            }
        }
    }
    submit(std::move(chunks));
}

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
    const auto one = static_cast<std::size_t>(sourceRate_);
    if (silence_.size() < one) {
        try {
            silence_.assign(one, 0.0f);
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    for (std::int64_t remaining = frames; remaining > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(one)));
        try {
            file_->write(silence_.data(), n);
        } catch (const std::exception& error) {
            log("audio pad failed (" + channelWord_ + "): " + error.what());
            break;
        }
        framesWritten_ += static_cast<std::int64_t>(n);
        accumulateLocked(silence_.data(), n, chunks);
        remaining -= static_cast<std::int64_t>(n);
    }
    writtenThrough_ = t;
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
        log("opus stream write failed (" + channelWord_ + "): " + error.what() + " — falling back to transcode at stop");
        markOpusBroken();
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
        log("opus stream open failed (" + channelWord_ + "): " + error.what() + " — falling back to transcode at stop");
        markOpusBroken();
        return false;
    }
}

void AudioFileWriter::markOpusBroken() {
    opusBroken_ = true;
    opusFile_.reset();
    opusConverter_.reset();
    removeQuietly(cafURL_);
}

// Completes the live stream: what the converter still holds is encoded, then the packet table written.
// Returns whether a whole live file now exists.
bool AudioFileWriter::closeOpus() {
    if (opusBroken_ || !opusFile_) {
        opusFile_.reset();
        opusConverter_.reset();
        return false;
    }
    try {
        if (opusConverter_) {
            converted_.clear();
            opusConverter_->flush(converted_);
            opusFile_->write(converted_.data(), converted_.size());
        }
        opusFile_->close();
    } catch (const std::exception& error) {
        log("opus stream write failed (" + channelWord_ + "): " + error.what() + " — falling back to transcode at stop");
        markOpusBroken();
        return false;
    }
    opusFile_.reset();
    opusConverter_.reset();
    return true;
}

AudioFileInfo AudioFileWriter::finalize(std::optional<double> end) {
    {
        std::lock_guard guard(lock_);
        if (finalized_) {
            return *finalized_;
        }
    }
    const AudioFileInfo info = complete(end);
    std::lock_guard guard(lock_);
    finalized_ = info;
    return info;
}

void AudioFileWriter::discard() {
    {
        std::lock_guard guard(lock_);
        if (file_) {
            file_->close();
            file_.reset();
        }
        pending_.clear();
    }
    // After the chunks already queued, so nothing reopens the Opus file once it is gone.
    encodeQueue_.sync([this] { markOpusBroken(); });
    removeQuietly(partURL_);
}

AudioFileInfo AudioFileWriter::complete(std::optional<double> end) {
    if (end && !std::isfinite(*end)) {
        end.reset();
    }
    std::vector<Chunk> chunks;
    std::int64_t frames = 0;
    Chunk tail;
    bool overran = false;
    {
        std::lock_guard guard(lock_);
        if (end && framesWritten_ > 0) {
            padLocked(*end, chunks);
        }
        if (file_) {
            file_->close();
            file_.reset();
        }
        frames = framesWritten_;
        tail = std::exchange(pending_, {});
        overran = encoderOverran_;
        mono_ = {};
    }
    submit(std::move(chunks));
    // Runs after every chunk queued before it.
    const bool live = encodeQueue_.sync([&] {
        if (overran) {
            markOpusBroken();  // the live file lacks the refused chunks
            return false;
        }
        if (!tail.empty()) {
            encode(tail);
        }
        return closeOpus();
    });

    std::error_code ignored;
    if (live && fs::exists(cafURL_, ignored)) {
        removeQuietly(partURL_);
        return result(true, cafURL_, frames);
    }
    if (frames >= 1) {
        try {
            transcodeToOpusCAF(partURL_, cafURL_);
            removeQuietly(partURL_);
            return result(true, cafURL_, frames);
        } catch (const std::exception& error) {
            log("opus transcode failed (" + channelWord_ + "): " + error.what() + " — keeping WAV");
            removeQuietly(cafURL_);  // never leave a partial Opus file beside the kept WAV
        }
    }
    const fs::path wavURL = dir_ / ("audio-" + channelWord_ + nameSuffix_ + ".wav");
    removeQuietly(wavURL);
    std::error_code moveError;
    fs::rename(partURL_, wavURL, moveError);
    return result(false, moveError ? partURL_ : wavURL, frames);
}

void AudioFileWriter::transcodeToOpusCAF(const fs::path& from, const fs::path& to) const {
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
}

AudioFileInfo AudioFileWriter::result(bool opus, const fs::path& path, std::int64_t frames) const {
    AudioFileInfo info;
    info.channel = channel_;
    info.path = path.string();
    info.codec = opus ? "opus" : "pcm";
    info.container = opus ? "caf" : "wav";
    info.durationS = static_cast<double>(frames) / sourceRate_;
    info.sampleRate = opus ? opusRate_ : sourceRate_;
    info.sourceSampleRate = sourceRate_;
    return info;
}

}  // namespace tallowin
