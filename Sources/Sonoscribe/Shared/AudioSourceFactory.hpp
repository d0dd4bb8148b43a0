#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"

namespace sonoscribe {

class AudioFile;
class SampleRateConverter;

// The factory's error; what() is "Processing failed: " followed by the message.
class AudioSourceError : public std::runtime_error {
public:
    enum class Kind { processingFailed };

    static AudioSourceError processingFailed(const std::string& message) { return AudioSourceError(message); }
    // "Failed to allocate <kind in lower case> buffer (<frames> frames)".
    static AudioSourceError failedToAllocateBuffer(const std::string& kind, std::int64_t requestedFrames);

    Kind kind() const noexcept { return Kind::processingFailed; }
    const std::string& message() const noexcept { return message_; }

private:
    explicit AudioSourceError(const std::string& message)
        : std::runtime_error("Processing failed: " + message), message_(message) {}

    std::string message_;
};

// A disk-backed source and the seconds its conversion took.
struct DiskBackedSource {
    DiskBackedAudioSampleSource source;
    double loadDuration = 0;
};

// Converts an audio file block by block into a temporary file of mono floats at the model rate, so a long
// recording is never held in memory as one array.
class AudioSourceFactory {
public:
    AudioSourceFactory() = default;

    // The file is "sonoscribe-streaming-<UUID>.raw" in the temporary directory; the caller owns it and removes
    // it with the source's cleanup(). On failure nothing is left behind. Throws AudioSourceError, and
    // std::invalid_argument for a target rate that is not positive.
    DiskBackedSource makeDiskBackedSource(const std::filesystem::path& audioFile, int targetSampleRate) const;

private:
    static std::filesystem::path makeTemporaryURL();
    // Returns the number of samples written to `handle`.
    static std::int64_t streamConvert(AudioFile& audioFile, SampleRateConverter& converter, int handle);

    AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace sonoscribe
