/*
 * Decodes audio files through libsndfile. The constructor opens the file and builds a float32
 * processing format from the header's rate and channel count. read() decodes frames into a
 * caller's PCMBuffer in exactly that format and advances the frame counter. The destructor closes
 * the handle.
 */
#include "Platform/Audio/AudioFile.hpp"

#include <algorithm>

#include <sndfile.h>

namespace sonoscribe {

AudioFile::AudioFile(const std::filesystem::path& path) : path_(path.string()) {
    SF_INFO info{};
    file_ = sf_open(path_.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        // No handle exists yet, so sf_strerror gets nullptr, which asks for the error of the
        // failed open.
        throw AudioFileError("Cannot open audio file \"" + path_ + "\": " + sf_strerror(nullptr));
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        // The destructor does not run when the constructor throws, so the handle is closed here by
        // hand.
        sf_close(file_);
        throw AudioFileError("Cannot open audio file \"" + path_ + "\": no audio stream");
    }
    processingFormat_ =
        AudioFormat::float32(info.samplerate, static_cast<std::uint32_t>(info.channels), info.channels > 1);
    // A negative frame count from the header becomes 0.
    length_ = std::max<sf_count_t>(info.frames, 0);
}

AudioFile::~AudioFile() {
    sf_close(file_);
}

std::uint32_t AudioFile::read(PCMBuffer& buffer, std::uint32_t frames) {
    // The format check ensures float samples laid out interleaved with the file's channel count,
    // so the decoder can write straight through channel 0's base pointer.
    if (buffer.format() != processingFormat_) {
        throw std::invalid_argument("AudioFile::read: the buffer is not in the processing format");
    }
    const std::uint32_t wanted = std::min(frames, buffer.frameCapacity());
    // The decoder is not called when no frames are wanted, whether the request or the buffer's
    // capacity is 0.
    const sf_count_t got = wanted == 0 ? 0 : sf_readf_float(file_, buffer.floatChannelData(0), wanted);
    if (sf_error(file_) != SF_ERR_NO_ERROR) {
        // After a decoding failure the buffer is left empty, so stale frames are not mistaken for
        // new ones.
        buffer.setFrameLength(0);
        throw AudioFileError("Cannot read audio file \"" + path_ + "\": " + sf_strerror(file_));
    }
    const std::uint32_t count = static_cast<std::uint32_t>(std::max<sf_count_t>(got, 0));
    buffer.setFrameLength(count);
    framePosition_ += count;
    return count;
}

}  // namespace sonoscribe
