/*
 * Keeps a rolling sample buffer under one mutex and re-runs the full recogniser over it. addAudio
 * appends samples and decides from the buffered and newly arrived durations whether to transcribe.
 * Before transcribing it trims the oldest audio to maxAudioSeconds, then stores the text as
 * lastTranscript_. finish runs one last transcription only if samples arrived since the previous
 * one, then resets. All shared state is touched only with mutex_ held, and transcribeBuffer and
 * resetLocked expect their caller to hold it.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include "Sonoscribe/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

constexpr double kSampleRate = Qwen3AsrConfig::sampleRate;
constexpr int kMaxNewTokens = 512;

// The function-local static is built on first use, and the language makes that initialisation
// happen once even across threads.
const AppLogger& logger() {
    static const AppLogger instance(std::string(Qwen3AsrConfig::logSubsystem), "Qwen3StreamingManager",
                                    AppLogger::Mirror::off);
    return instance;
}

double durationOf(std::size_t samples) { return static_cast<double>(samples) / kSampleRate; }

// The first `count` characters (grapheme clusters) of a text.
std::string prefix(const std::string& text, std::size_t count) {
    std::string result;
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    for (std::size_t index = 0; index < characters.size() && index < count; ++index) result += characters[index];
    return result;
}

}  // namespace

const Qwen3StreamingConfig& Qwen3StreamingConfig::defaultConfig() {
    static const Qwen3StreamingConfig config;
    return config;
}

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
    const std::lock_guard lock(mutex_);
    config_ = config;
}

// The caller must hold mutex_, because this reads audioBuffer_ and config_ for the whole length of
// a transcription.
std::string Qwen3StreamingManager::transcribeBuffer() {
    return asrManager_->transcribe(audioBuffer_, config_.language, kMaxNewTokens);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
    const std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
    // Both thresholds must be met. With the defaults, pushing 0.5 s blocks transcribes on the
    // fourth push, when 2 s are buffered and all 2 s are new.
    const bool enoughAudio = config_.minAudioSeconds <= durationOf(audioBuffer_.size());
    const bool enoughNew = config_.chunkSeconds <= static_cast<double>(samplesSinceLastTranscribe_) / kSampleRate;
    if (!enoughAudio || !enoughNew) return std::nullopt;

    const auto limit = static_cast<std::int64_t>(config_.maxAudioSeconds * kSampleRate);
    // A negative maxAudioSeconds gives a negative limit, which disables trimming. With 30 s
    // allowed and 31 s buffered, the oldest 1 s is dropped.
    if (limit >= 0 && static_cast<std::int64_t>(audioBuffer_.size()) > limit) {
        const std::size_t removed = audioBuffer_.size() - static_cast<std::size_t>(limit);
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(removed));
        logger().debug("Trimmed " + std::to_string(removed) + " samples to stay under " +
                       fixedDecimalText(config_.maxAudioSeconds, 6) + "s limit");
    }
    std::string text = transcribeBuffer();
    // The transcript and the counter change only after transcribeBuffer returns, so a throw leaves
    // the new-sample count in place for the next call.
    lastTranscript_ = text;
    samplesSinceLastTranscribe_ = 0;
    const double duration = durationOf(audioBuffer_.size());
    logger().debug("Streaming update: " + fixedDecimalText(duration, 1) + "s audio -> \"" + prefix(text, 50) +
                   "...\"");
    return Qwen3StreamingResult{std::move(text), duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    const std::lock_guard lock(mutex_);
    const std::size_t count = audioBuffer_.size();
    const auto minimum = static_cast<std::int64_t>(config_.minAudioSeconds * kSampleRate);
    // If nothing arrived since the last transcription, lastTranscript_ is already current. If the
    // buffer holds less than minAudioSeconds, whatever transcript came last is returned, possibly
    // empty. finish does not trim, so it may transcribe more than maxAudioSeconds.
    if (samplesSinceLastTranscribe_ > 0 && static_cast<std::int64_t>(count) >= minimum) {
        lastTranscript_ = transcribeBuffer();
    }
    logger().info("Streaming finished: " + fixedDecimalText(durationOf(count), 1) + "s audio");
    // The result is built before resetLocked, because resetLocked clears lastTranscript_.
    Qwen3StreamingResult result{lastTranscript_, durationOf(count), true};
    resetLocked();
    return result;
}

void Qwen3StreamingManager::reset() {
    const std::lock_guard lock(mutex_);
    resetLocked();
}

void Qwen3StreamingManager::resetLocked() {
    audioBuffer_.clear();
    lastTranscript_.clear();
    samplesSinceLastTranscribe_ = 0;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    const std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
    const std::lock_guard lock(mutex_);
    return durationOf(audioBuffer_.size());
}

}  // namespace sonoscribe
