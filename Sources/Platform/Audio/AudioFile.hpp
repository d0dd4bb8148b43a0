#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

struct sf_private_tag;

namespace sonoscribe {

// A failure to open or read an audio file; what() names the file and the decoder's reason.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An audio file open for reading through libsndfile: WAV, AIFF, CAF, FLAC, Ogg Vorbis and Opus, MP3 and more.
// Frames are decoded to 32-bit float; integer formats are scaled to [-1, 1).
class AudioFile {
public:
    // Throws AudioFileError when the file cannot be opened or decoded.
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // Float32 at the file's rate and channel count; interleaved when there is more than one channel.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Frames in the file as its header reports them.
    std::int64_t length() const { return length_; }
    // Frames read so far.
    std::int64_t framePosition() const { return framePosition_; }

    // Reads up to `frames` frames (at most the buffer's capacity) into `buffer`, which must be in the
    // processing format, and sets its frame length; 0 at the end. Throws AudioFileError on a decoding failure.
    std::uint32_t read(PCMBuffer& buffer, std::uint32_t frames);

private:
    std::string path_;
    sf_private_tag* file_ = nullptr;
    AudioFormat processingFormat_;
    std::int64_t length_ = 0;
    std::int64_t framePosition_ = 0;
};

}  // namespace sonoscribe
