/*
 * Wraps the PocketTTS pipeline behind one mutex: every entry point that touches the shared model
 * store, the default voice or the initialized flag locks it first. initialize loads the store and
 * sets the flag. Synthesis and sessions then require the flag and run PocketTtsSynthesizer inside
 * withModelStore, passing the manager's language. Voice cloning loads the Mimi encoder on demand
 * without needing initialize, while saving and loading cloned voices go straight to
 * PocketTtsVoiceCloner without the lock.
 */
#include "Sonoscribe/TTS/PocketTTS/PocketTtsManager.hpp"

#include <bit>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Sonoscribe/TTS/Shared/AudioPostProcessor.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;

namespace {

// The high shelf at 6 kHz, -3 dB, Q 0.707 for 24 kHz, as single-precision bit patterns.
const float kB0 = std::bit_cast<float>(0x3F5765ACu);
const float kB1 = std::bit_cast<float>(0x3DAE250Du);
const float kB2 = std::bit_cast<float>(0x3E155183u);
const float kA1 = std::bit_cast<float>(0xBDCEF8C5u);
const float kA2 = std::bit_cast<float>(0x3E31771Cu);

}  // namespace

// Only creates the model store; nothing is loaded until initialize or a cloning call.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   ModelLoader loader)
    : modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision,
                                                        std::move(loader))),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

bool PocketTtsManager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    const std::lock_guard lock(mutex_);
    // The flag is set only after loading returns, so a load that throws leaves the manager
    // unavailable.
    modelStore_->loadIfNeeded();
    isInitialized_ = true;
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::requireInitialized() const {
    // Takes no lock, because every caller already holds mutex_.
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

std::string PocketTtsManager::voiceName(const std::optional<std::string>& voice) const {
    // An engaged but empty string is passed on unchanged; only a missing voice falls back to the
    // default.
    return voice ? *voice : defaultVoice_;
}

PocketTtsManager::SynthesisResult PocketTtsManager::synthesizeLocked(std::string_view text,
                                                                     const std::optional<std::string>& voice,
                                                                     float temperature, bool deEss,
                                                                     int maxTokensPerChunk) {
    // The caller holds mutex_, and no fixed seed is passed on this path.
    requireInitialized();
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesize(text, voiceName(voice), temperature, /*seed=*/std::nullopt, deEss, maxTokensPerChunk,
                                 language_);
    });
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    const std::lock_guard lock(mutex_);
    return synthesizeLocked(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    const std::lock_guard lock(mutex_);
    requireInitialized();
    // Works like the named-voice path, but uses the given prompt directly with no voice lookup.
    return Synth::withModelStore(modelStore_, [&] {
               return Synth::synthesize(text, voiceData, temperature, /*seed=*/std::nullopt, deEss, maxTokensPerChunk,
                                        language_);
           })
        .audio;
}

PocketTtsManager::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                       const std::optional<std::string>& voice,
                                                                       float temperature, bool deEss,
                                                                       int maxTokensPerChunk) {
    const std::lock_guard lock(mutex_);
    return synthesizeLocked(text, voice, temperature, deEss, maxTokensPerChunk);
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text,
                                                                    const std::optional<std::string>& voice,
                                                                    float temperature, int maxTokensPerChunk) {
    const std::lock_guard lock(mutex_);
    requireInitialized();
    // The lock covers only the creation of the stream and is released when this returns, before
    // the caller reads any frames.
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesizeStreaming(text, voiceName(voice), temperature, /*seed=*/std::nullopt, maxTokensPerChunk,
                                          language_);
    });
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text,
                                                                    const PocketTtsVoiceData& voiceData,
                                                                    float temperature, int maxTokensPerChunk) {
    const std::lock_guard lock(mutex_);
    requireInitialized();
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesizeStreaming(text, voiceData, temperature, /*seed=*/std::nullopt, maxTokensPerChunk,
                                          language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    PocketTtsVoiceData voiceData;
    {
        const std::lock_guard lock(mutex_);
        requireInitialized();
        // The voice is looked up under its own lock, which is released before the other overload
        // locks again; a cleanup that runs in between makes that overload throw.
        voiceData = modelStore_->voiceData(voiceName(voice));
    }
    return makeSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    const std::lock_guard lock(mutex_);
    requireInitialized();
    // Unlike the one-shot calls, this passes the caller's seed through.
    return Synth::withModelStore(modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& output,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
    const std::lock_guard lock(mutex_);
    const SynthesisResult result = synthesizeLocked(text, voice, temperature, deEss, maxTokensPerChunk);
    // The synthesized bytes are written unchanged while the lock is still held.
    const std::string_view bytes(reinterpret_cast<const char*>(result.audio.data()), result.audio.size());
    writeFileContents(output, bytes);
    logger_.notice("Saved synthesized audio to: " + output.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    const std::lock_guard lock(mutex_);
    // Affects only later calls that pass no voice.
    defaultVoice_ = std::move(voice);
}

void PocketTtsManager::cleanup() {
    const std::lock_guard lock(mutex_);
    // Only clears the flag; the store is left as it is, and initialize sets the flag again.
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const {
    const std::lock_guard lock(mutex_);
    // Reports the store's encoder state whether or not initialize has run.
    return modelStore_->isMimiEncoderAvailable();
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& recording) {
    const std::lock_guard lock(mutex_);
    // There is no requireInitialized here, because the encoder is loaded on first use.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(recording);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    const std::lock_guard lock(mutex_);
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& recording, const fs::path& output) {
    // cloneVoice takes and releases the lock itself, so the save runs after the lock is free.
    PocketTtsVoiceData voice = cloneVoice(recording);
    saveClonedVoice(voice, output);
    return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    // A static cloner call, so no lock is taken.
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) {
    return PocketTtsVoiceCloner::loadVoice(file);
}

void PocketTtsManager::deEss(std::span<float> samples) {
    // Rumble removal at 24 kHz and 80 Hz runs on every buffer, including those shorter than three
    // samples, which then skip the shelf.
    AudioPostProcessor::removeRumble(samples, 24000.0f, 80.0f);
    if (samples.size() < 3) return;
    float s1 = 0;
    float s2 = 0;
    // A transposed direct form II biquad: y = b0*x + s1, and the two state terms carry b1*x - a1*y
    // and b2*x - a2*y into the next samples. The state starts at zero on each call, so each buffer
    // is filtered independently.
    for (float& sample : samples) {
        const float x = sample;
        const float y = kB0 * x + s1;
        s1 = s2 + kB1 * x - kA1 * y;
        s2 = kB2 * x - kA2 * y;
        sample = y;
    }
}

}  // namespace sonoscribe
