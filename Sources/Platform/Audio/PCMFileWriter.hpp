#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonoscribe {

// A 16-bit PCM mono WAV file being written. The header is the plain PCM form (format tag 1) that every WAV
// reader opens, and becomes RF64 once the file outgrows what a RIFF size can hold (4 GiB); a JUNK chunk keeps
// the room RF64's size chunk needs, so the audio never moves. The header's sizes are brought up to date
// whenever another write of the same length would take the audio it does not count past
// headerIntervalFrames, so a crash loses at most about that much.
class PCMFileWriter {
public:
    static constexpr std::size_t headerBytes = 80;
    static constexpr std::uint64_t riffSizeLimit = 0xFFFFFFFF;

    // plainSizeLimit: the largest RIFF size written in the plain form. Throws std::runtime_error when the file
    // cannot be created.
    PCMFileWriter(const std::filesystem::path& path, double sampleRate, std::int64_t headerIntervalFrames,
                  std::uint64_t plainSizeLimit = riffSizeLimit);
    ~PCMFileWriter();
    PCMFileWriter(const PCMFileWriter&) = delete;
    PCMFileWriter& operator=(const PCMFileWriter&) = delete;

    // Float samples in [-1, 1], clipped outside it. Throws std::runtime_error with the system's reason when not
    // every frame could be written (nothing of them then stays in the file), when the header cannot be brought
    // up to date, or once the file has been removed from its folder.
    void write(const float* samples, std::size_t count);

    // Frames in the file.
    std::int64_t frameCount() const { return static_cast<std::int64_t>(dataBytes_ / 2); }

    // Completes the header and closes the file; later writes throw. Throws when the header cannot be written
    // (the file is closed all the same).
    void close();

private:
    void updateHeader();

    int fd_ = -1;
    std::uint32_t sampleRate_;
    std::int64_t headerInterval_;
    std::uint64_t plainSizeLimit_;
    std::uint64_t dataBytes_ = 0;
    std::int64_t sinceHeader_ = 0;
    bool removed_ = false;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace sonoscribe
