/*
 * Turns a recording into a PocketTTS voice prompt and moves prompts to and from disk. A file goes
 * through loadAudio, which resamples it to 24 kHz, then into the span overload of cloneVoice. That
 * overload fills the fixed-size encoder input, runs the encoder and keeps one 1024-value frame per
 * started 1920-sample block of real audio. saveVoice and loadVoice use the same flat float layout.
 * Because at most 240,000 samples are encoded, a cloned prompt never exceeds the 125 frames that
 * loadVoice accepts.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// Every conditioning frame, whether encoded, saved or loaded, holds this many floats.
constexpr std::size_t kWidth = PocketTtsConstants::embeddingDim;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

PocketTTSError failure(const std::string& message) { return PocketTTSError::processingFailed(message); }

}  // namespace

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& audioFile) {
    try {
        // Resampling exceptions and the empty-file failure thrown just below both land in the
        // catch, so an empty file reports both prefixes: "Failed to load audio file: Processing
        // failed: ...".
        std::vector<float> samples = AudioConverter(static_cast<double>(sampleRate)).resampleAudioFile(audioFile);
        if (samples.empty()) throw failure("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw failure(std::string("Failed to load audio file: ") + error.what());
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const MLModel& encoder) {
    // The decoded vector binds to the span parameter and stays alive until the call returns.
    return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples, const MLModel& encoder) {
    // Duration is the sample count over 24,000, so 23,999 samples give about 0.99996 s and are
    // refused, while anything over 10 s is only cut to the encoder size below.
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds) {
        throw failure("Audio too short for voice cloning: " + fixedDecimalText(duration, 1) + "s (minimum " +
                      decimalText(minDurationSeconds) + "s required)");
    }
    // For example, 15 s is 360,000 samples, so 240,000 are copied, while 3 s copies all 72,000.
    const std::size_t used = std::min<std::size_t>(samples.size(), encoderInputSamples);
    logger().info("Encoding " + std::to_string(used) + " samples (" + fixedDecimalText(duration, 1) +
                  "s) padded/truncated to " + std::to_string(encoderInputSamples));

    auto audio = MLMultiArray::make({1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    // Only the first used floats are written, yet the encoder is always given the whole [1, 1,
    // 240000] tensor.
    std::memcpy(audio->dataPointer(), samples.data(), used * sizeof(float));
    const auto outputs = encoder.prediction(MLDictionaryFeatureProvider({{"audio", audio}}));
    const auto value = outputs->featureValue("conditioning");
    const auto conditioning = value ? value->multiArrayValue() : nullptr;
    // Both a missing output feature and one that is not a multi-array end here.
    if (!conditioning) throw failure("Failed to get conditioning output from encoder");

    const auto& shape = conditioning->shape();
    if (shape.size() != 3 || shape[0] != 1) {
        throw failure("Mimi encoder conditioning has shape " + describeShape(shape) + ", expected [1, N, " +
                      std::to_string(kWidth) + "]");
    }
    // Saved voices and the transformer take 1024-value frames; another width would be misread later.
    if (shape[2] != static_cast<std::int64_t>(kWidth)) {
        throw failure("Mimi encoder conditioning width " + std::to_string(shape[2]) + ", expected " +
                      std::to_string(kWidth));
    }
    const auto encoded = static_cast<std::size_t>(shape[1]);
    // Frames are the ceiling of used / 1920, capped by what the encoder produced: 72,000 samples
    // give 37.5, so 38 frames, and 240,000 give 125.
    const std::size_t frames = std::min((used + frameSize - 1) / frameSize, encoded);
    logger().info("Encoded to " + std::to_string(encoded) + " frames, using " + std::to_string(frames));

    PocketTtsVoiceData voice;
    voice.audioPrompt = extractConditioning(*conditioning, frames, kWidth);
    voice.promptLength = static_cast<std::int64_t>(frames);
    return voice;
}

std::vector<float> PocketTtsVoiceCloner::extractConditioning(const MLMultiArray& conditioning, std::size_t frames,
                                                             std::size_t embDim) {
    // Reads frames x embDim values, labelling any read error with the encoder name.
    return PocketTtsSynthesizer::readFloatArray(conditioning, frames * embDim, "Mimi encoder conditioning");
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    // The prompt is stored as its raw in-memory bytes with no frame count, and loadVoice works the
    // frame count out from the file size.
    std::string bytes(voice.audioPrompt.size() * sizeof(float), '\0');
    // The guard keeps memcpy away from the data pointer of an empty prompt, which then produces an
    // empty file.
    if (!bytes.empty()) std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());  // little-endian host
    writeFileContents(file, bytes);
    // KB rounds down: 38 frames are 155,648 bytes, logged as 152 KB.
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) +
                  " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
    const std::string bytes = readFileContents(file);
    const std::size_t values = bytes.size() / sizeof(float);
    // A file under 4 bytes, an empty one included, or one whose value count is not a multiple of
    // 1024 is refused; 8,192 bytes pass as 2 frames.
    if (bytes.size() < sizeof(float) || values % kWidth != 0) {
        throw failure("Invalid voice file size: " + std::to_string(bytes.size()) +
                      " bytes (not divisible by embedding dim " + std::to_string(kWidth) + ")");
    }
    const std::size_t frames = values / kWidth;
    // 126 frames (516,096 bytes) already fail here, and 125 is also the most a clone can produce.
    if (frames > static_cast<std::size_t>(maxVoiceFrames)) {
        throw failure("Voice file too large: " + std::to_string(frames) + " frames (max " +
                      std::to_string(maxVoiceFrames) + ")");
    }
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(values);
    // Bytes are copied straight into floats, so the file must come from a host with the same byte
    // order as the one that ran saveVoice.
    std::memcpy(voice.audioPrompt.data(), bytes.data(), values * sizeof(float));
    voice.promptLength = static_cast<std::int64_t>(frames);
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(bytes.size() / 1024) + " KB)");
    return voice;
}

}  // namespace sonoscribe
