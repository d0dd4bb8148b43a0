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

// A mono audio file in any format libsndfile reads, delivered as float.
class PCMFileReader {
public:
    // Throws std::runtime_error when the file cannot be opened or is not mono.
    explicit PCMFileReader(const std::filesystem::path& path);
    ~PCMFileReader();
    PCMFileReader(const PCMFileReader&) = delete;
    PCMFileReader& operator=(const PCMFileReader&) = delete;

    double sampleRate() const { return sampleRate_; }
    std::int64_t frameCount() const { return frames_; }

    // Reads up to maxFrames frames into out; 0 at the end. Throws std::runtime_error on a read failure.
    std::size_t read(float* out, std::size_t maxFrames);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    double sampleRate_ = 0;
    std::int64_t frames_ = 0;
};

}  // namespace sonoscribe
