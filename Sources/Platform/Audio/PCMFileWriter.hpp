#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace sonoscribe {

// A 16-bit PCM mono WAV file being written. It switches to RF64 on its own once it outgrows 4 GiB, and its
// header is brought up to date every headerIntervalFrames frames, so a crash loses at most that much.
class PCMFileWriter {
public:
    // Throws std::runtime_error when the file cannot be created.
    PCMFileWriter(const std::filesystem::path& path, double sampleRate, std::int64_t headerIntervalFrames);
    ~PCMFileWriter();
    PCMFileWriter(const PCMFileWriter&) = delete;
    PCMFileWriter& operator=(const PCMFileWriter&) = delete;

    // Float samples in [-1, 1], clipped outside it. Throws std::runtime_error when not every frame was written.
    void write(const float* samples, std::size_t count);

    // Completes the header and closes the file; later writes throw.
    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::int64_t headerInterval_;
    std::int64_t sinceHeader_ = 0;
};

}  // namespace sonoscribe
