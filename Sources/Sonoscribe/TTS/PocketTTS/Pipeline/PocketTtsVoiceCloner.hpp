#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"

namespace sonoscribe {

// Voices from recordings: 1 to 10 s of 24 kHz audio become conditioning frames of the Mimi encoder ("audio"
// float32 [1, 1, 240000], zero past the recording, to "conditioning" [1, N, 1024]), one per 80 ms of real audio. Cloned voices are stored as raw
// little-endian float32 frames of 1024 values, without a header. Stateless; failures throw
// PocketTTSError::processingFailed, the model's error or the file error.
struct PocketTtsVoiceCloner {
    static constexpr int sampleRate = 24000;
    static constexpr int frameSize = 1920;
    static constexpr int encoderInputSamples = 240000;
    static constexpr int maxVoiceFrames = 125;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 10.0;

    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const MLModel& encoder);
    // Mono 24 kHz samples; longer than 10 s is cut, shorter than 1 s refused.
    static PocketTtsVoiceData cloneVoice(std::span<const float> samples, const MLModel& encoder);
    // The file decoded to mono 24 kHz; never empty.
    static std::vector<float> loadAudio(const std::filesystem::path& audioFile);

    // Writes the prompt atomically (an existing file is replaced only by a complete one).
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    // At most 125 frames of 1024 values.
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

    // The first `frames` x `embDim` values of an encoder output [1, N, D], frame-major, whatever its element type
    // and strides.
    static std::vector<float> extractConditioning(const MLMultiArray& conditioning, std::size_t frames,
                                                  std::size_t embDim);
};

}  // namespace sonoscribe
