/*
 * Tests for PCMFileWriter, which stores float samples as 16-bit mono PCM WAV, rewrites the header
 * every given number of frames so a crash loses little, switches to RF64 once the plain RIFF size
 * limit would be passed, and undoes a write that fails partway. close makes the header count every
 * frame, and writes after close or after the file is removed throw. Files are checked by raw
 * bytes, through AudioFile and with Python's wave module.
 */
#include "Platform/Audio/PCMFileWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Support/AudioFiles.hpp"
#include "Support/FileSystemFaults.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::readWavHeader;
using tallowin::test::TemporaryDirectory;
using tallowin::test::WavHeader;

// Reads little-endian int16 samples after the header straight from the bytes, ignoring an odd
// trailing byte.
std::vector<std::int16_t> samplesOnDisk(const fs::path& path) {
    const std::string bytes = tallowin::test::readFile(path);
    std::vector<std::int16_t> samples;
    for (std::size_t at = PCMFileWriter::headerBytes; at + 1 < bytes.size(); at += 2) {
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8));
    }
    return samples;
}

// Reads the whole file back as float through AudioFile; the capacity is at least one frame so an
// empty file doesn't ask for a zero-frame buffer.
std::vector<float> readAll(const fs::path& path) {
    AudioFile file(path);
    PCMBuffer buffer(file.processingFormat(), static_cast<std::uint32_t>(std::max<std::int64_t>(file.length(), 1)));
    file.read(buffer, buffer.frameCapacity());
    return {buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength()};
}

TEST(PCMFileWriter, HeaderIsPlainPcmAndNeverAQuarterSecondBehind) {
    TemporaryDirectory dir;
    const fs::path path = dir.path() / "a.wav";
    constexpr std::int64_t interval = 4000;  // 0.25 s at 16 kHz
    PCMFileWriter writer(path, 16000, interval);
    const std::vector<float> buffer(1600, 0.25f);
    for (int b = 1; b <= 30; ++b) {
        writer.write(buffer.data(), buffer.size());
        // A crash while the next buffer is being written would leave the header at most the interval behind.
        const WavHeader header = readWavHeader(path);
        // Each write is on disk when it returns: 3200 bytes per 1600 frames.
        ASSERT_EQ(header.bytesOnDisk, b * 1600u * 2);
        ASSERT_LE(header.countedBytes, header.bytesOnDisk);
        // Bytes the header misses plus one more buffer must fit in the interval's 8000 bytes;
        // after two buffers a header still at zero would miss 6400 + 3200 = 9600 and fail.
        ASSERT_LE(header.bytesOnDisk + buffer.size() * 2 - header.countedBytes, interval * 2) << "after buffer " << b;
    }
    const WavHeader recording = readWavHeader(path);
    EXPECT_EQ(recording.form, "RIFF");
    EXPECT_EQ(recording.formatTag, 1);
    EXPECT_EQ(recording.channels, 1);
    EXPECT_EQ(recording.sampleRate, 16000);
    EXPECT_EQ(recording.bitsPerSample, 16);
    // Python's wave module must read the frames the header counts even before close.
    tallowin::test::expectPythonWaveReads(path, static_cast<std::int64_t>(recording.countedBytes / 2));

    writer.close();
    EXPECT_EQ(readWavHeader(path).countedBytes, 30u * 1600 * 2);
    EXPECT_EQ(writer.frameCount(), 30 * 1600);
    EXPECT_EQ(readAll(path).size(), 30u * 1600);
    tallowin::test::expectPythonWaveReads(path, 30 * 1600);
    // A closed writer refuses further writes.
    EXPECT_THROW(writer.write(buffer.data(), buffer.size()), std::runtime_error);
}

TEST(PCMFileWriter, SamplesAreConvertedAsTheyAlwaysWere) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float sample;
        std::int16_t stored;
    };
    // Samples map to floor(x * 32768) clamped to the int16 range, and NaN to 0: 1.5/32768 stores
    // 1, -2.5/32768 stores -3, and -0.818126202 * 32768 = -26808.4 stores -26809.
    const Case cases[] = {
        {0.0f, 0},          {0.5f, 16384},      {-0.5f, -16384},   {1.0f, 32767},        {-1.0f, -32768},
        {1.5f, 32767},      {-1.5f, -32768},    {inf, 32767},      {-inf, -32768},       {nan, 0},
        {1.5f / 32768, 1},  {-2.5f / 32768, -3}, {32767.5f / 32768, 32767}, {-0.818126202f, -26809},
    };
    TemporaryDirectory dir;
    const fs::path path = dir.path() / "a.wav";
    std::vector<float> samples;
    for (const Case& c : cases) {
        samples.push_back(c.sample);
    }
    {
        // The braces end the writer before the file is read.
        PCMFileWriter writer(path, 8000, 8000);
        writer.write(samples.data(), samples.size());
    }
    const std::vector<std::int16_t> stored = samplesOnDisk(path);
    ASSERT_EQ(stored.size(), std::size(cases));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i], cases[i].stored) << cases[i].sample;
    }
}

TEST(PCMFileWriter, BecomesRf64PastThePlainLimit) {
    TemporaryDirectory dir;
    const fs::path path = dir.path() / "a.wav";
    // A RIFF size of 72 header bytes and 1000 frames is the most the plain form may say here.
    PCMFileWriter writer(path, 8000, 8000, PCMFileWriter::headerBytes - 8 + 2000);
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<float>(i) / 2000.0f;
    }
    writer.write(ramp.data(), ramp.size());
    writer.close();
    // 1000 frames are exactly the 2000 data bytes the limit still allows, so the file stays RIFF.
    EXPECT_EQ(readWavHeader(path).form, "RIFF");

    // A new writer at the same path starts over, and its 1001st frame passes the limit.
    PCMFileWriter larger(path, 8000, 8000, PCMFileWriter::headerBytes - 8 + 2000);
    larger.write(ramp.data(), ramp.size());
    larger.write(ramp.data(), 1);
    larger.close();
    const WavHeader header = readWavHeader(path);
    EXPECT_EQ(header.form, "RF64");
    // The RF64 form keeps PCM format tag 1, and its 2002 counted bytes read back through AudioFile
    // as 1001 frames.
    EXPECT_EQ(header.formatTag, 1);
    EXPECT_EQ(header.countedBytes, 2002u);
    const std::vector<float> read = readAll(path);
    ASSERT_EQ(read.size(), 1001u);
    // The tolerance is one 16-bit step.
    EXPECT_NEAR(read[999], ramp[999], 1.0 / 32768);
}

TEST(PCMFileWriter, AFailedWriteLeavesNothingOfItsBufferBehind) {
    TemporaryDirectory dir;
    const fs::path path = dir.path() / "a.wav";
    PCMFileWriter writer(path, 8000, 8000);
    const std::vector<float> buffer(1000, 0.5f);
    {
        // Room for one and a half buffers: the second one is cut short by the limit.
        tallowin::test::ScopedFileSizeLimit limit(PCMFileWriter::headerBytes + 3000);
        writer.write(buffer.data(), buffer.size());
        // The second buffer fails with the system's file-too-large error, and the file is cut back
        // to the end of the first buffer, so no partial frames remain.
        EXPECT_EQ(tallowin::test::errorText([&] { writer.write(buffer.data(), buffer.size()); }), "File too large");
        EXPECT_EQ(fs::file_size(path), PCMFileWriter::headerBytes + 2000);
    }
    writer.write(buffer.data(), 10);  // room again: recording goes on where it stopped
    writer.close();
    // 1000 + 10 frames; the failed buffer counts for nothing.
    EXPECT_EQ(writer.frameCount(), 1010);
    EXPECT_EQ(readWavHeader(path).countedBytes, 2020u);
    const std::vector<float> read = readAll(path);
    ASSERT_EQ(read.size(), 1010u);
    EXPECT_EQ(read.back(), 0.5f);
}

TEST(PCMFileWriter, WritesFailOnceTheFileIsRemoved) {
    TemporaryDirectory dir;
    const fs::path path = dir.path() / "a.wav";
    // Header interval 800 frames: the first 500 frames write without a header update, and the next
    // 500 pass 800 and trigger one.
    PCMFileWriter writer(path, 8000, 800);
    const std::vector<float> buffer(500, 0.5f);
    writer.write(buffer.data(), buffer.size());
    fs::remove(path);
    // The next update of the header finds the file gone; every write after it fails at once.
    EXPECT_EQ(tallowin::test::errorText([&] { writer.write(buffer.data(), buffer.size()); }), "the file was removed");
    // Once the removal is found, even a one-frame write fails at once.
    EXPECT_EQ(tallowin::test::errorText([&] { writer.write(buffer.data(), 1); }), "the file was removed");
    // close after the failure does not throw.
    EXPECT_NO_THROW(writer.close());
}

TEST(PCMFileWriter, RefusesWhatItCannotWrite) {
    TemporaryDirectory dir;
    EXPECT_THROW(PCMFileWriter(dir.path() / "missing" / "a.wav", 16000, 4000), std::runtime_error);
    // Zero, negative, very high and NaN sample rates are refused.
    for (double rate : {0.0, -1.0, 2e6, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(PCMFileWriter(dir.path() / "a.wav", rate, 4000), std::runtime_error) << rate;
    }
}

}  // namespace
}  // namespace sonoscribe
