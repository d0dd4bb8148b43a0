#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/Audio/CAFFile.hpp"

namespace sonoscribe {

// Encodes mono float audio with libopus in 20 ms packets into a CAF file ('opus' format at the given rate,
// an OpusHead magic cookie, a packet table with the encoder's priming and the trailing padding).
class OpusCAFWriter {
public:
    static constexpr std::uint32_t formatID = fourCC("opus");
    // The encoder's complexity (0-10). Speech at these rates is coded by SILK, whose cost grows about sixfold
    // from 0 to the library's default of 9; at 3 the decoded signal stays within 0.3 dB of the default's
    // signal-to-noise ratio at about a third of its cost (tallowin-session-benchmark opus measures both).
    static constexpr int defaultComplexity = 3;

    // sampleRate: one of 8000, 12000, 16000, 24000, 48000. Throws std::runtime_error when the encoder or the
    // file cannot be made (std::system_error when the file system refuses).
    OpusCAFWriter(const std::filesystem::path& path, int sampleRate, int bitRate,
                  int complexity = defaultComplexity);
    ~OpusCAFWriter();
    OpusCAFWriter(const OpusCAFWriter&) = delete;
    OpusCAFWriter& operator=(const OpusCAFWriter&) = delete;

    int sampleRate() const { return sampleRate_; }
    // Frames written so far, at sampleRate(): what the closed file decodes to.
    std::int64_t frameCount() const { return validFrames_; }

    // Throws std::runtime_error when encoding or writing fails (std::system_error when the file system refuses).
    void write(const float* samples, std::size_t count);

    // Encodes what is buffered and completes the file. Throws std::runtime_error on failure.
    void close();

private:
    void encodeFrame(const float* frame);

    struct Encoder;
    int sampleRate_;
    std::size_t frameSize_;
    int lookahead_ = 0;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<CAFWriter> file_;
    std::vector<float> frame_;  // samples of the packet being filled
    std::vector<std::uint8_t> packet_;
    std::int64_t validFrames_ = 0;
};

}  // namespace sonoscribe
