/*
 * Covers the two AudioSampleSource kinds and AudioSourceFactory. Array and disk sources share
 * copySamples: it clamps to both the source's samples and the destination's size, and out-of-range
 * requests leave the destination untouched. The disk source maps a raw float file, its copies
 * share that mapping, and cleanup deletes the file, with a second call doing nothing. The factory
 * decodes and resamples a file into a UUID-named raw file in TMPDIR. On a failed read or a failed
 * write, it leaves no file behind.
 */
#include "Sonoscribe/Shared/AudioSampleSource.hpp"
#include "Sonoscribe/Shared/AudioSourceFactory.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <sndfile.h>
#include <sys/resource.h>

#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using tallowin::test::peakFrequency;
using tallowin::test::ScopedEnvironment;
using tallowin::test::sineWave;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeAudioFile;

namespace {

// The values equal their indices, so each copied value shows which offset it came from.
std::vector<float> iota(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(i);
    }
    return values;
}

std::size_t entriesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The factory writes to the temporary directory: point it at a folder of the test's own.
struct PrivateTemporaryDirectory {
    TemporaryDirectory sources;
    TemporaryDirectory temporary;
    // Members are built in declaration order, so the folder exists before TMPDIR points at it. The
    // variable is restored when the struct goes away.
    ScopedEnvironment tmpdir{"TMPDIR", temporary.path().c_str()};
};

}  // namespace

TEST(AudioSampleSource, CopiesAreClampedToTheSource) {
    TemporaryDirectory folder;
    const std::vector<float> ten = iota(10);
    {
        std::ofstream raw(folder.path() / "ten.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(ten.data()), static_cast<std::streamsize>(ten.size() * sizeof(float)));
    }
    const ArrayAudioSampleSource array(ten);
    const DiskBackedAudioSampleSource disk(folder.path() / "ten.raw");
    EXPECT_EQ(disk.sampleCount(), 10);
    // floatStride is in bytes: 4 per float sample.
    EXPECT_EQ(disk.floatStride(), 4);

    struct Case {
        std::int64_t offset;
        std::int64_t count;
        std::vector<float> expected;  // the destination afterwards, from a fill of -1
    };
    for (const AudioSampleSource* source : std::vector<const AudioSampleSource*>{&array, &disk}) {
        // Offset 8 with count 5 copies only samples 8 and 9. Offset -3 with count 4 starts at
        // sample 0 and still copies four. Offset 10 (the end), count 0 and a negative count copy
        // nothing. Count 9 is clamped to the five-slot destination.
        for (const Case& c : {Case{8, 5, {8, 9, -1, -1, -1}}, Case{-3, 4, {0, 1, 2, 3, -1}},
                              Case{10, 3, {-1, -1, -1, -1, -1}}, Case{2, 0, {-1, -1, -1, -1, -1}},
                              Case{2, -4, {-1, -1, -1, -1, -1}}, Case{3, 9, {3, 4, 5, 6, 7}}}) {
            SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
            std::vector<float> destination(5, -1.0f);  // room for five only: a larger count is clamped
            source->copySamples(destination, c.offset, c.count);
            EXPECT_EQ(destination, c.expected);
        }
    }
    std::vector<float> destination(3, -1.0f);
    // An empty source copies nothing, even for a positive count.
    ArrayAudioSampleSource({}).copySamples(destination, 0, 3);
    EXPECT_EQ(destination, std::vector<float>(3, -1.0f));

    // Overlapping source and destination.
    std::vector<float> shared = iota(6);
    // Because the copy shares the mapping, it stays readable after cleanup unlinks the file.
    const DiskBackedAudioSampleSource copy = disk;  // copies share the mapping
    EXPECT_EQ(copy.sampleCount(), 10);
    disk.cleanup();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "ten.raw"));
    copy.copySamples(shared, 4, 2);  // still readable after the file is gone
    // Samples 4 and 5 land at the start of the destination, not at the offset. The rest of the
    // vector is left as it was.
    EXPECT_EQ(shared, (std::vector<float>{4, 5, 2, 3, 4, 5}));
    disk.cleanup();  // a second cleanup does nothing
}

TEST(AudioSourceFactory, ConvertsAStereoFileIntoAMappedTemporaryFile) {
    PrivateTemporaryDirectory dirs;
    const std::vector<float> tone = sineWave(1500, 48000, 48000);
    std::vector<float> stereo;
    for (float v : tone) {
        stereo.insert(stereo.end(), {v, v});
    }
    const auto input = dirs.sources.path() / "tone.wav";
    writeAudioFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, stereo);

    // Two-channel 48 kHz audio, one second long, comes out as about 16000 mono samples at 16 kHz.
    DiskBackedSource made = AudioSourceFactory().makeDiskBackedSource(input, 16000);
    const DiskBackedAudioSampleSource& source = made.source;
    EXPECT_GE(made.loadDuration, 0.0);
    EXPECT_EQ(source.fileURL().parent_path(), dirs.temporary.path());
    // The file name embeds an uppercase UUID in the usual 8-4-4-4-12 grouping.
    EXPECT_TRUE(std::regex_match(source.fileURL().filename().string(),
                                 std::regex("sonoscribe-streaming-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                            "[0-9A-F]{12}\\.raw")));
    // The raw file holds only float samples, with no header: 4 bytes each.
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(source.fileURL())), 4 * source.sampleCount());
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 16000.0, 16.0);

    std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(samples, 0, source.sampleCount());
    EXPECT_NEAR(peakFrequency(samples, 16000), 1500.0, 1.0);

    source.cleanup();
    // cleanup removes the only file the factory created.
    EXPECT_EQ(entriesIn(dirs.temporary.path()), 0u);
}

TEST(AudioSourceFactory, FailuresLeaveNoTemporaryFile) {
    PrivateTemporaryDirectory dirs;
    std::ofstream(dirs.sources.path() / "notes.txt") << "not audio";
    try {
        (void)AudioSourceFactory().makeDiskBackedSource(dirs.sources.path() / "notes.txt", 16000);
        FAIL() << "a text file was accepted";
    } catch (const AudioSourceError& error) {
        // rfind with position 0 only matches at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Processing failed: Streaming audio source creation failed: ", 0),
                  0u)
            << error.what();
    }
    EXPECT_EQ(entriesIn(dirs.temporary.path()), 0u);

    // A write that fails half-way (the file-size limit) must not leave the partial file behind.
    const auto input = dirs.sources.path() / "long.wav";
    writeAudioFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, sineWave(440, 16000, 160000));
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // SIGXFSZ is ignored so that going over the limit makes the write fail instead of killing the
    // process. The 64 KiB limit is far below the 160000 × 4 = 640000 bytes of output.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool failed = false;
    try {
        (void)AudioSourceFactory().makeDiskBackedSource(input, 16000);
    } catch (const AudioSourceError& error) {
        failed = true;
        EXPECT_NE(std::string(error.what()).find("Streaming audio source creation failed: "), std::string::npos);
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(entriesIn(dirs.temporary.path()), 0u);
}

TEST(AudioSourceFactory, ErrorTexts) {
    // The prefix "Processing failed: " is added around the formatted reason, while message()
    // returns the reason alone.
    EXPECT_STREQ(AudioSourceError::failedToAllocateBuffer("Input", 16384).what(),
                 "Processing failed: Failed to allocate input buffer (16384 frames)");
    EXPECT_EQ(AudioSourceError::processingFailed("x").message(), "x");
    // A target rate of 0 raises std::invalid_argument rather than AudioSourceError, even though
    // the file is also missing.
    EXPECT_THROW((void)AudioSourceFactory().makeDiskBackedSource("/nonexistent.wav", 0), std::invalid_argument);
}
