/*
 * Runs one recording session from capture to finished files. start() opens the microphone and
 * either the system tap or a second input, then builds a ChannelPath per channel and, unless
 * turned off by environment, an echo stage, publishing them while the captures already deliver.
 * Capture threads enter handle(): "them" buffers are recorded at once and their resampled samples
 * become the analyser's far signal, while "me" buffers pass through analysis and the delayed
 * pipeline before emitMe() records them. A levels timer emits levels and flushes the pipeline, and
 * stop() shuts everything down in an order that lets no buffer reach a closed file.
 */
#include "EngineCore/Session/CaptureSession.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "EngineCore/Capture/AudioDevices.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Util/Log.hpp"
#include "EngineCore/Util/VectorMath.hpp"
#include "EngineCore/Version.hpp"
#include "Platform/Time/HostTime.hpp"

namespace tallowin {

namespace {

// The rate the transcribers are told their samples arrive at, fed to them in blocks of
// kBlockSeconds.
constexpr int kAsrSampleRate = 16000;
constexpr double kBlockSeconds = 0.1;
// Three full windows per transcriber: audio keeps arriving while the engine works on earlier windows or on the
// other channel.
constexpr double kRingSeconds = 30;

// False when the variable is unset; the whole value must match, so "00" or "0 " does not count as
// "0".
bool environmentIs(const char* name, std::string_view value) {
    const char* current = std::getenv(name);
    return current != nullptr && value == current;
}

// Nearest millisecond, halves away from zero.
long lagMilliseconds(double seconds) {
    // For example 0.0125 s gives 12.5 and rounds to 13 ms, and -0.0125 s gives -13 ms.
    return std::lround(seconds * 1000);
}

// The values go through snprintf's varargs, so each must already have the type its specifier
// expects (hence the casts to double at the call sites); text longer than 159 characters is cut
// off.
std::string formatted(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

}  // namespace

CaptureSession::CaptureSession(std::string sessionId, std::filesystem::path dir, std::string micDeviceUid,
                               std::string themSource, std::shared_ptr<AsrEngine> asrEngine, Emit emit)
    : sessionId_(std::move(sessionId)),
      dir_(std::move(dir)),
      micDeviceUid_(std::move(micDeviceUid)),
      themSource_(std::move(themSource)),
      asrEngine_(std::move(asrEngine)),
      emit_(std::move(emit)),
      levelsQueue_(std::string(kBundleIdentifier) + ".levels") {}

// Captures stop first so no capture thread enters handle() while the rest is torn down; the
// preparation thread is asked to stop and then joined. Files are left as they are unless stop()
// ran.
CaptureSession::~CaptureSession() {
    stopCaptures();
    if (levelsTimer_) {
        levelsTimer_->cancel();
    }
    prepareTask_.request_stop();
    if (prepareTask_.joinable()) {
        prepareTask_.join();
    }
}

// The directory must exist beforehand; the engine id is read now for the closing log line.
void CaptureSession::start() {
    std::error_code ignored;
    if (!std::filesystem::is_directory(dir_, ignored)) {
        throw CaptureError::internalError("session dir does not exist: " + dir_.string());
    }
    const std::string engineId = asrEngine_->id();

    // The microphone runs from here on, but until me_ is published handle() only records its level
    // and returns.
    micCapture_.start(micDeviceUid_, [this](const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime) {
        handle(buffer, hostTime, Channel::me);
    });

    const auto onThem = [this](const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime) {
        handle(buffer, hostTime, Channel::them);
    };
    // An empty source or "system" selects the system tap; anything else is taken as the identifier
    // of an input device captured like the microphone.
    const bool useTap = themSource_.empty() || themSource_ == "system";
    std::optional<sonoscribe::AudioFormat> themFormat;
    try {
        if (useTap) {
            auto tap = std::make_unique<SystemAudioTap>();
            tap->start(onThem);
            systemTap_ = std::move(tap);
            themFormat = systemTap_->tapFormat();
        } else {
            auto device = std::make_unique<MicCapture>();
            device->start(themSource_, onThem);
            themDeviceCapture_ = std::move(device);
            themFormat = themDeviceCapture_->captureFormat();
        }
    } catch (...) {
        // The "them" capture reaches its member only after a successful start, so the microphone
        // is the only thing running that needs stopping.
        micCapture_.stop();
        throw;
    }
    // Both formats are needed to build the writers and resamplers, so missing either one ends the
    // start with the captures stopped.
    if (!themFormat) {
        stopCaptures();
        throw CaptureError::internalError(useTap ? "system tap format unavailable after start"
                                                 : "them device format unavailable after start");
    }
    const std::optional<sonoscribe::AudioFormat> micFormat = micCapture_.captureFormat();
    if (!micFormat) {
        stopCaptures();
        throw CaptureError::internalError("capture formats unavailable after start");
    }

    // Suppression stays on unless the variable is exactly "0".
    const bool echoSuppression = !environmentIs("TALLOWIN_ECHO_SUPPRESS", "0");
    std::unique_ptr<ChannelPath> me;
    std::unique_ptr<ChannelPath> them;
    std::unique_ptr<EchoStage> echo;
    try {
        // The microphone gets its own analysis resampler only when echo suppression is on, since
        // only then is it analysed.
        me = makePath(Channel::me, *micFormat, echoSuppression);
        // The far end is analysed from the samples it is transcribed from; only the microphone's raw buffers
        // need a converter of their own.
        them = makePath(Channel::them, *themFormat, /*withAnalysis=*/false);

        if (!echoSuppression) {
            log("echo suppression disabled via TALLOWIN_ECHO_SUPPRESS=0");
        } else {
            echo = std::make_unique<EchoStage>();
            echo->analyzer = std::make_unique<EchoAnalyzer>(gainTimeline_);
            echo->pipeline = std::make_unique<DelayedMicPipeline>(gainTimeline_, *micFormat, lookaheadSeconds);
            log("echo suppression enabled (output transport: " + AudioDevices::defaultOutputTransportDescription() +
                ")");
            if (environmentIs("TALLOWIN_KEEP_RAW_ME", "1")) {
                try {
                    // The raw writer gets no failure handler, so its write failures are not sent
                    // to the host; a failure to create it is swallowed.
                    echo->rawWriter = std::make_unique<AudioFileWriter>(Channel::me, dir_, *micFormat, "-raw");
                } catch (const std::exception&) {
                    // The unprocessed file is a debugging aid; the session does without it.
                }
                log("keeping unprocessed mic capture (audio-me-raw)");
            }
            // Publishing the echo stage before me_ matters: a buffer that found me_ without the
            // stage would be recorded straight away, unsuppressed.
            echo_.set(std::move(echo));
        }
        me_.set(std::move(me));
        them_.set(std::move(them));

        // Preparation starts only after both paths are published, so when the engine becomes ready
        // both transcribers are found and woken.
        startPreparation();
        startLevelsTimer();
    } catch (...) {
        // Whatever was opened but not yet handed to the captures goes with the published rest.
        for (ChannelPath* path : {me.get(), them.get()}) {
            if (path) {
                path->writer().discard();
            }
        }
        if (echo && echo->rawWriter) {
            echo->rawWriter->discard();
        }
        abandonStart();
        throw;
    }
    log("session " + sessionId_ + " started (engine " + engineId + ")");
}

// A start that failed once files were open: nothing keeps running and nothing half-written stays behind.
void CaptureSession::abandonStart() {
    stopCaptures();
    if (levelsTimer_) {
        levelsTimer_->cancel();
    }
    prepareTask_.request_stop();
    if (prepareTask_.joinable()) {
        prepareTask_.join();
    }
    for (Published<ChannelPath>* path : {&me_, &them_}) {
        if (ChannelPath* p = path->get()) {
            p->writer().discard();
        }
        path->reset();
    }
    if (EchoStage* echo = echo_.get(); echo && echo->rawWriter) {
        echo->rawWriter->discard();
    }
    echo_.reset();
}

// The writer's handler captures copies of emit_ and the session id rather than this, since it runs
// on whatever thread's write failed. Constructor errors are rewrapped as CaptureError.
std::unique_ptr<ChannelPath> CaptureSession::makePath(Channel channel, const sonoscribe::AudioFormat& format,
                                                      bool withAnalysis) {
    std::unique_ptr<AudioFileWriter> writer;
    // A channel whose files fail tells the host once; recording, levels and transcription go on.
    const auto tellHost = [emit = emit_, sessionId = sessionId_](const std::string& message) {
        emit(engine::Error{.code = ErrorCode::internal, .message = message, .sessionId = sessionId});
    };
    try {
        writer = std::make_unique<AudioFileWriter>(channel, dir_, format, "", tellHost);
    } catch (const std::exception& error) {
        throw CaptureError::internalError(std::string("could not create audio files: ") + error.what());
    }
    auto transcriber = std::make_unique<WindowedTranscriber>(
        channel, asrEngine_, indexAllocator_, kAsrSampleRate, kBlockSeconds, kRingSeconds,
        WindowedTranscriber::stopReadyTimeoutSeconds, [emit = emit_, sessionId = sessionId_](const Segment& segment) {
            emit(engine::Transcript{sessionId, segment});
        });
    return std::make_unique<ChannelPath>(std::move(writer), Resampler::make(format), std::move(transcriber),
                                         withAnalysis ? Resampler::make(format) : nullptr);
}

void CaptureSession::startPreparation() {
    // The jthread's stop token reaches the engine's prepare(), so stop() and the destructor can
    // cut a download or compile short before joining.
    prepareTask_ = std::jthread([this](std::stop_token stop) {
        // Fraction is reported as a percentage, e.g. 0.42 becomes 42; any stage other than
        // "compiling" is reported as downloading.
        const AsrProgress progress = [emit = emit_](double fraction, std::string_view stage) {
            emit(engine::ModelProgress{fraction * 100, stage == "compiling" ? ModelProgressStage::compiling
                                                                             : ModelProgressStage::downloading});
        };
        try {
            asrEngine_->prepare(progress, stop);
        } catch (const std::exception& error) {
            // An exception after a stop request is not reported as a model failure.
            if (stop.stop_requested()) {
                return;
            }
            // Makes stop() drain the transcribers without waiting for a ready engine.
            preparationFailed_ = true;
            log(std::string("model prepare failed during session: ") + error.what());
            emit_(engine::Error{.code = ErrorCode::modelDownloadFailed,
                                .message = std::string("model download/compile failed: ") + error.what(),
                                .sessionId = sessionId_});
            return;
        }
        // Stop drains the transcribers itself; audio held while the models loaded is picked up here otherwise.
        if (stop.stop_requested() || !asrEngine_->isReady()) {
            return;
        }
        for (ChannelPath* path : {me_.get(), them_.get()}) {
            if (WindowedTranscriber* transcriber = path ? path->transcriber() : nullptr) {
                transcriber->engineBecameReady();
            }
        }
    });
}

// Runs on the capture threads. The level is stored before the path check, so levels flow even
// before start() has published the paths.
void CaptureSession::handle(const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime, Channel channel) {
    const double t = clock_.seconds(hostTime);
    const double level = bufferRmsDbfs(buffer);
    const double now = clock_.now();
    {
        std::lock_guard guard(levelLock_);
        levels_[static_cast<std::size_t>(channel)] = {.db = level, .at = now};
    }

    ChannelPath* path = (channel == Channel::me ? me_ : them_).get();
    if (!path) {
        return;
    }
    EchoStage* echo = echo_.get();
    if (channel == Channel::them) {
        // The far end is analysed as it is transcribed: the same samples serve both.
        const std::vector<float> far = path->record(buffer, t);
        if (echo && !far.empty()) {
            echo->analyzer->pushFar(far, t);
        }
        return;
    }

    // Without an echo stage or an analysis resampler the microphone is recorded directly, as
    // "them" is.
    if (!echo || !path->hasAnalysis()) {
        path->record(buffer, t);
        return;
    }
    if (echo->rawWriter) {
        // The raw writer gets the buffer before any suppression gain is applied.
        echo->rawWriter->write(buffer, t);
    }
    const std::vector<float> near = path->analysisSamples(buffer);
    if (!near.empty()) {
        echo->analyzer->pushNear(near, t);
    }
    // Enqueued microphone audio reaches the file and transcriber only through flushMic() and, at
    // stop, drainAll(), both of which hand buffers to emitMe().
    echo->pipeline->enqueue(buffer, t);
    flushMic(now);
    logEngagementOnce();
}

void CaptureSession::flushMic(double now) {
    if (EchoStage* echo = echo_.get()) {
        // Called from the capture thread and from the levels timer; the timer keeps held
        // microphone audio moving when the microphone stops delivering.
        echo->pipeline->flushReady(now, [this](const sonoscribe::PCMBuffer& buffer, double t0) { emitMe(buffer, t0); });
    }
}

void CaptureSession::emitMe(const sonoscribe::PCMBuffer& buffer, double startTime) {
    if (ChannelPath* path = me_.get()) {
        path->record(buffer, startTime);
    }
}

// For planar data each channel's mean square is averaged; for interleaved data all samples are
// averaged together, which gives the same value. An RMS of 0.1 gives -20 dBFS; 1e-7 gives -140,
// clamped to -120.
double CaptureSession::bufferRmsDbfs(const sonoscribe::PCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    if (frames == 0 || channels == 0 || buffer.floatChannelData(0) == nullptr) {
        return silentDbfs;
    }
    double meanSquareValue = 0;
    if (buffer.format().interleaved) {
        meanSquareValue = meanSquare(buffer.floatChannelData(0), std::size_t{frames} * channels);
    } else {
        for (std::uint32_t c = 0; c < channels; ++c) {
            meanSquareValue += meanSquare(buffer.floatChannelData(c), frames);
        }
        meanSquareValue /= channels;
    }
    const double rms = std::sqrt(meanSquareValue);
    // A buffer holding NaN or infinity must not poison the levels stream.
    if (!(rms > 0) || !std::isfinite(rms)) {
        return silentDbfs;
    }
    return std::max(20 * std::log10(rms), silentDbfs);
}

void CaptureSession::startLevelsTimer() {
    levelsTimer_ = std::make_unique<DispatchTimer>(levelsQueue_, [this] { levelsTick(); });
    // The interval in seconds is converted to the timer clock's duration type, 0.1 s apart.
    const auto interval = std::chrono::duration_cast<DispatchTimer::Clock::duration>(
        std::chrono::duration<double>(levelsInterval));
    levelsTimer_->start(interval);
}

void CaptureSession::levelsTick() {
    // Guards ticks that were already under way or queued when stop() cancelled the timer.
    if (stopped_) {
        return;
    }
    const double now = clock_.now();
    flushMic(now);
    std::array<double, 2> db{silentDbfs, silentDbfs};
    {
        std::lock_guard guard(levelLock_);
        for (std::size_t channel = 0; channel < db.size(); ++channel) {
            // A channel that stopped delivering reads as silence rather than its last level.
            if (now - levels_[channel].at < levelStaleSeconds) {
                db[channel] = levels_[channel].db;
            }
        }
    }
    // Index 0 is "me" and 1 is "them", the same indices handle() uses for levels_.
    emit_(engine::Levels{sessionId_, db[0], db[1]});
}

void CaptureSession::logEngagementOnce() {
    EchoStage* echo = echo_.get();
    EchoAnalyzer* analyzer = echo ? echo->analyzer.get() : nullptr;
    // Logs only the first time the analyser reports engagement.
    if (loggedEngagement_ || !analyzer || !analyzer->isEngaged()) {
        return;
    }
    loggedEngagement_ = true;
    log(formatted("echo suppressor engaged (lag ≈ %ld ms, confidence %.2f)",
                  lagMilliseconds(analyzer->estimatedDelaySeconds()), static_cast<double>(analyzer->confidence())));
}

void CaptureSession::stopCaptures() {
    micCapture_.stop();
    stopThemCapture();
}

void CaptureSession::stopThemCapture() {
    if (systemTap_) {
        systemTap_->stop();
        systemTap_.reset();
    }
    if (themDeviceCapture_) {
        themDeviceCapture_->stop();
        themDeviceCapture_.reset();
    }
}

// The exchange lets only the first caller proceed; any later call returns an empty list and zero
// counts.
CaptureSession::StopResult CaptureSession::stop() {
    if (stopped_.exchange(true)) {
        return {};
    }
    // Taken before anything is stopped, so both files are padded up to the moment stop was asked
    // for.
    const double stopTime = clock_.now();
    // The timer is cancelled before drainAll() so it cannot flush the pipeline at the same time.
    if (levelsTimer_) {
        levelsTimer_->cancel();
        levelsTimer_.reset();
    }
    stopCaptures();
    // Preparation is joined before draining so it cannot wake the transcribers while they are
    // drained.
    prepareTask_.request_stop();
    if (prepareTask_.joinable()) {
        prepareTask_.join();
    }
    EchoStage* echo = echo_.get();
    if (echo) {
        // Held microphone audio is pushed through emitMe() into the file and the transcriber
        // before the transcribers drain.
        echo->pipeline->drainAll([this](const sonoscribe::PCMBuffer& buffer, double t0) { emitMe(buffer, t0); });
    }
    // Models that failed to prepare are not coming: the drain then does not wait for them.
    const double readyTimeout = preparationFailed_ ? 0 : WindowedTranscriber::stopReadyTimeoutSeconds;
    const std::array<ChannelPath*, 2> paths{me_.get(), them_.get()};
    for (ChannelPath* path : paths) {
        if (WindowedTranscriber* transcriber = path ? path->transcriber() : nullptr) {
            // Each drain is waited for in turn, "me" first, so every segment is emitted before the
            // files are completed.
            transcriber->enqueueDrain(readyTimeout).wait();
        }
    }

    StopResult result;
    for (ChannelPath* path : paths) {
        if (path) {
            // A channel without any file left is missing from the list; its writer has told the host why.
            if (std::optional<AudioFileInfo> file = path->writer().finalize(stopTime)) {
                result.audio.push_back(std::move(*file));
            }
        }
    }
    if (echo && echo->rawWriter) {
        // The raw file is completed but left out of the returned list.
        echo->rawWriter->finalize(stopTime);
    }
    if (echo) {
        const EchoAnalyzer* analyzer = echo->analyzer.get();
        log(formatted("echo suppressor: engaged=%s confidence=%.2f lag=%ld ms", analyzer->isEngaged() ? "yes" : "no",
                      static_cast<double>(analyzer->confidence()),
                      lagMilliseconds(analyzer->estimatedDelaySeconds())));
    }
    for (ChannelPath* path : paths) {
        if (const WindowedTranscriber* transcriber = path ? path->transcriber() : nullptr) {
            // Counts from both channels are summed into one total.
            result.stats.segments += transcriber->segmentsEmitted();
            result.stats.droppedWindows += transcriber->droppedWindows();
        }
    }
    log("session " + sessionId_ + " stopped (" + std::to_string(result.stats.segments) + " segments, " +
        std::to_string(result.stats.droppedWindows) + " dropped windows)");
    return result;
}

}  // namespace tallowin
