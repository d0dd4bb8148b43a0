/*
 * Tests for the per-channel audio writer. It streams each buffer, mixed to mono, into a part WAV
 * file, and at the same time into a live Opus encoder writing a CAF file. Buffers are placed on
 * the session timeline by their start times, padding gaps with silence. finalize pads to an
 * optional end time and reports the kept file. That file is the Opus CAF; if the live stream
 * failed or fell behind, it is an Opus file transcoded from the WAV; failing both, it is the WAV.
 * The tests also cover how an earlier session's files are renamed, and how write failures are
 * reported through the callback and stderr.
 */
#include "EngineCore/Session/AudioFileWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "EngineCore/Capture/CaptureError.hpp"
#include "Platform/Audio/PCMFileWriter.hpp"
#include "Support/AudioFiles.hpp"
#include "Support/FileSystemFaults.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

namespace fs = std::filesystem;
using sonoscribe::AudioFormat;
using sonoscribe::PCMBuffer;

// One 16-bit PCM step: the tolerance for samples read back from the part WAV, whose header says
// plain PCM and whose counted bytes are two per sample.
constexpr float kInt16Step = 1.0f / 32767.0f;

// A buffer whose every channel holds value(frame index, channel).
template <typename Value>
PCMBuffer makeBuffer(const AudioFormat& format, std::uint32_t frames, Value value) {
    PCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            buffer.floatChannelData(c)[i * buffer.stride()] = value(i, c);
        }
    }
    return buffer;
}

PCMBuffer constant(const AudioFormat& format, std::uint32_t frames, float level) {
    return makeBuffer(format, frames, [level](std::uint32_t, std::uint32_t) { return level; });
}

// Pearson correlation of two equally long signals.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const double n = static_cast<double>(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        sa += a[i], sb += b[i], saa += a[i] * a[i], sbb += b[i] * b[i], sab += a[i] * b[i];
    }
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// 500 buffers of 480 frames are 240000 frames, exactly 5 s at 48 kHz, and buffer b is stamped b *
// 0.01 s, where the previous one ended, so no padding is added.
TEST(AudioFileWriterTests, FiveSecondsOfStereo48kHzBecomeOpusAt16kHz) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(48000, 2, true);
    AudioFileWriter writer(Channel::me, dir.path(), format, "");
    EXPECT_TRUE(fs::exists(dir.path() / "audio-me.part.wav"));
    // A 440 Hz tone on the left, its inverse at half level on the right: the mono mix is a quarter-level tone.
    auto tone = [](std::uint64_t frame) {
        return static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame) / 48000.0));
    };
    for (std::uint32_t b = 0; b < 500; ++b) {
        // Frame index of this buffer's first frame in the whole recording, so the tone runs on
        // without a jump from buffer to buffer.
        const std::uint64_t first = 480ull * b;
        writer.write(makeBuffer(format, 480,
                                [&](std::uint32_t i, std::uint32_t c) { return (c == 0 ? 0.5f : -0.25f) * tone(first + i); }),
                     b * 0.01);
    }
    // The end time equals what was written, so finalize pads nothing; the expected info is
    // channel, path, codec, container, 5.0 s, Opus rate 16000 and source rate 48000.
    const AudioFileInfo info = writer.finalize(5.0).value();

    const fs::path caf = dir.path() / "audio-me.caf";
    EXPECT_EQ(info, (AudioFileInfo{Channel::me, caf.string(), "opus", "caf", 5.0, 16000, 48000}));
    // After a successful live Opus file neither the part WAV nor a completed WAV is left behind.
    EXPECT_FALSE(fs::exists(dir.path() / "audio-me.part.wav"));
    EXPECT_FALSE(fs::exists(dir.path() / "audio-me.wav"));

    const auto decoded = test::decodeOpusCAF(caf);
    EXPECT_EQ(decoded.sampleRate, 16000);
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()) / 16000.0, 5.0, 0.02);
    // At least 4 s of decoded audio, so the correlation below rests on enough samples.
    ASSERT_GE(decoded.samples.size(), 16000u * 4);
    std::vector<float> expected(decoded.samples.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The decoded rate is a third of 48 kHz, so decoded sample i lines up with source frame 3
        // * i; the correlation ignores the level, so only the mixed tone's shape and timing are
        // checked.
        expected[i] = 0.25f * tone(3 * i);
    }
    EXPECT_GT(correlation(decoded.samples, expected), 0.9);

    // compact=p=0:nk=1 prints bare values separated by "|", so one Opus mono stream shows as
    // "opus|1".
    const std::string probe = test::commandOutput("ffprobe -v error -show_entries stream=codec_name,channels "
                                                  "-show_entries format=format_name -of compact=p=0:nk=1 '" +
                                                  caf.string() + "' 2>&1");
    // The check is skipped when ffprobe prints nothing or is not installed.
    if (!probe.empty() && probe.find("not found") == std::string::npos) {
        EXPECT_NE(probe.find("opus|1"), std::string::npos) << probe;
        EXPECT_NE(probe.find("caf"), std::string::npos) << probe;
    }
}

// Each case writes two 0.1 s buffers at the given times. Traces: first at 0.3 s gets 0.3 s of lead
// silence, so 0.3 + 0.1 + 0.1 = 0.5 s; first at 0.2 s gets none, and the second at 0.3 s follows
// directly, so 0.2 s; a second buffer at 2.1 s after a file ending at 0.1 s gets 2.0 s of silence,
// so 2.2 s; an overlap at 0.05 s and a NaN time are both appended, so 0.2 s.
TEST(AudioFileWriterTests, PlacesBuffersOnTheSessionTimeline) {
    struct Case {
        double firstAt;
        double secondAt;
        double expectedSeconds;  // file length after two 0.1 s buffers
        const char* name;
    };
    const Case cases[] = {
        {0.3, 0.4, 0.5, "first buffer at 0.3 s is preceded by silence"},
        {0.2, 0.3, 0.2, "a gap under 0.25 s is not filled"},
        {0.0, 2.1, 2.2, "a 2 s pause is filled"},
        {0.0, 0.05, 0.2, "an overlap is appended in full"},
        {0.0, std::numeric_limits<double>::quiet_NaN(), 0.2, "no usable time: appended"},
    };
    const auto format = AudioFormat::float32(8000, 1);
    const std::vector<float> mixed(800, 0.5f);
    // Each case as buffers and as samples their caller already mixed to mono.
    for (const bool premixed : {false, true}) {
        for (const Case& c : cases) {
            test::TemporaryDirectory dir;
            {
                AudioFileWriter writer(Channel::them, dir.path(), format, "");
                for (const double at : {c.firstAt, c.secondAt}) {
                    if (premixed) {
                        writer.write(std::span<const float>(mixed), at);
                    } else {
                        writer.write(constant(format, 800, 0.5f), at);
                    }
                }
                EXPECT_NEAR(writer.durationSeconds(), c.expectedSeconds, 1e-9) << c.name;
            }  // dropped without finalize: the completed part file stays
            // The writer was destroyed without finalize, yet the part file reads back with every
            // sample written.
            const auto wav = test::readMonoFile(dir.path() / "audio-them.part.wav");
            ASSERT_EQ(wav.samples.size(), static_cast<std::size_t>(std::lround(c.expectedSeconds * 8000))) << c.name;
            // Lead silence only where the first buffer starts at 0.25 s or later; for the 0.3 s
            // case that is 0.3 * 8000 = 2400 samples.
            const std::size_t silentLead = c.firstAt >= 0.25 ? static_cast<std::size_t>(c.firstAt * 8000) : 0;
            for (std::size_t i = 0; i < wav.samples.size(); ++i) {
                // The silence between the buffers exists only when the second starts at least 0.35
                // s after the first, i.e. 0.25 s or more past the first's end; then everything
                // between the first 800 and the last 800 samples is silence.
                const bool inSilence = i < silentLead || (c.secondAt - c.firstAt >= 0.35 && i >= 800 && i < wav.samples.size() - 800);
                ASSERT_NEAR(wav.samples[i], inSilence ? 0.0f : 0.5f, kInt16Step) << c.name << " at " << i;
            }
        }
    }
}

// Buffers of 80 frames (0.01 s). The one at 2.01 s pads 2.0 s and is logged; the one at 5.0 s pads
// 5.0 - 2.02 = 2.98 s and is not logged, being the second long pad; the one at 5.5 s pads 0.49 s.
// Length: 5.5 + 0.01 = 5.51 s.
TEST(AudioFileWriterTests, LogsTheFirstLongPaddingOnly) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(8000, 1);
    AudioFileWriter writer(Channel::me, dir.path(), format, "-raw");
    testing::internal::CaptureStderr();
    writer.write(constant(format, 80, 0.1f), 0.0);
    writer.write(constant(format, 80, 0.1f), 2.01);
    writer.write(constant(format, 80, 0.1f), 5.0);
    writer.write(constant(format, 80, 0.1f), 5.5);  // under 1 s: never logged
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "[tallowin-engine] me recording: padding 2.0 s the source did not deliver\n");
    EXPECT_NEAR(writer.durationSeconds(), 5.51, 1e-9);
}

// Each case expects the plain mean of the channels, for interleaved and planar layouts and for two
// to four channels.
TEST(AudioFileWriterTests, MixesChannelsToMono) {
    struct Case {
        AudioFormat format;
        float expected;
    };
    const Case cases[] = {
        {AudioFormat::float32(16000, 2, true), (0.1f + 0.2f) / 2},
        {AudioFormat::float32(16000, 4, false), (0.1f + 0.2f + 0.3f + 0.4f) / 4},
        {AudioFormat::float32(16000, 3, true), (0.1f + 0.2f + 0.3f) / 3},
    };
    for (const Case& c : cases) {
        test::TemporaryDirectory dir;
        {
            AudioFileWriter writer(Channel::me, dir.path(), c.format, "");
            // Channel ch carries 0.1 * (ch + 1), so the mono mean depends on every channel being
            // read.
            writer.write(makeBuffer(c.format, 160, [](std::uint32_t, std::uint32_t ch) { return 0.1f * (ch + 1); }), 0.0);
            PCMBuffer broken = constant(c.format, 160, std::numeric_limits<float>::quiet_NaN());
            // 160 frames at 16 kHz last 0.01 s, so this buffer follows the first with no gap and
            // fills samples 160 to 319.
            writer.write(broken, 0.01);
            PCMBuffer ints(AudioFormat::int16(16000, c.format.channelCount), 160);
            ints.setFrameLength(160);
            writer.write(ints, 0.02);  // not float: dropped
            // A buffer with zero frames adds nothing, so the file stays at 320 samples.
            writer.write(PCMBuffer(c.format, 0), 0.02);
        }
        const auto wav = test::readMonoFile(dir.path() / "audio-me.part.wav");
        ASSERT_EQ(wav.samples.size(), 320u);
        EXPECT_NEAR(wav.samples[10], c.expected, kInt16Step);
        EXPECT_EQ(wav.samples[200], 0.0f);  // non-finite samples are written as silence
    }
}

// The table pins the Opus rate: 16000 for sources of 16 kHz and above, 12000 for 11025 and 12000,
// 8000 for 8000 and the lower 4000.
TEST(AudioFileWriterTests, ChoosesTheOpusRateFromTheSourceRate) {
    const std::pair<double, double> rates[] = {{8000, 8000},   {11025, 12000}, {12000, 12000}, {16000, 16000},
                                               {44100, 16000}, {48000, 16000}, {96000, 16000}, {4000, 8000}};
    for (const auto& [source, opus] : rates) {
        EXPECT_EQ(AudioFileWriter::opusSampleRate(source), opus) << source;
    }
}

// 4000 frames at 8 kHz are 0.5 s. An 8 kHz source keeps 8 kHz in Opus, and the decoded length
// matches the written samples exactly.
TEST(AudioFileWriterTests, ShortSessionsAndLowRatesStillGetLiveOpus) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(8000, 1);
    AudioFileWriter writer(Channel::them, dir.path(), format, "");
    writer.write(makeBuffer(format, 4000, [](std::uint32_t i, std::uint32_t) {
                     return 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * i / 8000.0));
                 }),
                 0.0);
    // The end time lies only 0.1 s past the audio, and the reported length stays 0.5 s.
    const AudioFileInfo info = writer.finalize(0.6).value();  // 0.1 s beyond: not padded
    EXPECT_EQ(info.codec, "opus");
    EXPECT_EQ(info.sampleRate, 8000);
    EXPECT_EQ(info.sourceSampleRate, 8000);
    EXPECT_DOUBLE_EQ(info.durationS, 0.5);
    const auto decoded = test::decodeOpusCAF(info.path);
    EXPECT_EQ(decoded.sampleRate, 8000);
    EXPECT_EQ(decoded.samples.size(), 4000u);
    // A later write changes nothing, and a second finalize reports the same file.
    writer.write(constant(format, 800, 0.5f), 1.0);
    EXPECT_DOUBLE_EQ(writer.durationSeconds(), 0.5);
    EXPECT_EQ(writer.finalize(2.0), info);
    EXPECT_TRUE(fs::exists(info.path));
}

TEST(AudioFileWriterTests, FinalizePadsUpToTheEndTime) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(16000, 1);
    AudioFileWriter writer(Channel::me, dir.path(), format, "");
    // 1600 frames are 0.1 s; padding to 1.5 s gives 1.5 * 16000 = 24000 decoded samples, within
    // one.
    writer.write(constant(format, 1600, 0.2f), 0.0);
    const AudioFileInfo info = writer.finalize(1.5).value();
    EXPECT_DOUBLE_EQ(info.durationS, 1.5);
    EXPECT_NEAR(static_cast<double>(test::decodeOpusCAF(info.path).samples.size()), 24000.0, 1.0);
}

// With no audio written, no Opus file is made: the part file becomes audio-them.wav, reported as
// pcm/wav of 0 s, with the source rate as its sample rate.
TEST(AudioFileWriterTests, WriterWithoutAudioKeepsAnEmptyWav) {
    test::TemporaryDirectory dir;
    AudioFileWriter writer(Channel::them, dir.path(), AudioFormat::float32(48000, 2), "");
    const AudioFileInfo info = writer.finalize(3.0).value();
    const fs::path wav = dir.path() / "audio-them.wav";
    EXPECT_EQ(info, (AudioFileInfo{Channel::them, wav.string(), "pcm", "wav", 0.0, 48000, 48000}));
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(dir.path() / "audio-them.part.wav"));
    EXPECT_FALSE(fs::exists(dir.path() / "audio-them.caf"));
    EXPECT_TRUE(test::readMonoFile(wav).samples.empty());
}

// Padding 40 s in one call leaves more than 30 s waiting for the live encoder, so it gives up and
// the Opus file is transcoded from the WAV at finalize.
TEST(AudioFileWriterTests, EncoderBacklogFallsBackToTranscoding) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(8000, 1);
    AudioFileWriter writer(Channel::me, dir.path(), format, "");
    testing::internal::CaptureStderr();
    // A first buffer at 40 s pads 40 s of silence in one call: more than 30 s waits for the encoder.
    writer.write(constant(format, 800, 0.25f), 40.0);
    // No end time, so no padding: 40 s of silence plus 0.1 s of audio is 40.1 s, i.e. 320800
    // samples at 8 kHz.
    const AudioFileInfo info = writer.finalize(std::nullopt).value();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("opus encoder fell behind (me) — transcoding at stop instead"), std::string::npos) << logged;
    EXPECT_EQ(info.codec, "opus");
    EXPECT_DOUBLE_EQ(info.durationS, 40.1);
    const auto decoded = test::decodeOpusCAF(info.path);
    EXPECT_EQ(decoded.samples.size(), 40.1 * 8000);
    // The part file is gone after a successful transcode.
    EXPECT_FALSE(fs::exists(dir.path() / "audio-me.part.wav"));
}

// A directory at the Opus name makes both the live stream and the transcode fail, so the WAV is
// kept.
TEST(AudioFileWriterTests, FailedLiveStreamAndTranscodeKeepTheWav) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(16000, 1);
    // Something that is not a file occupies the Opus name.
    fs::create_directories(dir.path() / "audio-me.caf" / "blocker");
    // An audio-me.wav already present before the writer is built is renamed to
    // audio-me.recovered-1.wav, out of the way of the WAV this session completes.
    std::ofstream(dir.path() / "audio-me.wav") << "stale";
    AudioFileWriter writer(Channel::me, dir.path(), format, "");
    testing::internal::CaptureStderr();
    writer.write(constant(format, 16000, 0.3f), 0.0);
    const AudioFileInfo info = writer.finalize(std::nullopt).value();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("opus stream open failed (me): "), std::string::npos) << logged;
    EXPECT_NE(logged.find(" — falling back to transcode at stop"), std::string::npos) << logged;
    EXPECT_NE(logged.find("opus transcode failed (me): "), std::string::npos) << logged;
    EXPECT_NE(logged.find(" — keeping WAV"), std::string::npos) << logged;
    const fs::path wav = dir.path() / "audio-me.wav";
    // 16000 frames at 16 kHz give 1.0 s, reported at the source rate, since no Opus rate applies
    // to a kept WAV.
    EXPECT_EQ(info, (AudioFileInfo{Channel::me, wav.string(), "pcm", "wav", 1.0, 16000, 16000}));
    EXPECT_EQ(test::readMonoFile(wav).samples.size(), 16000u);
    EXPECT_FALSE(fs::exists(dir.path() / "audio-me.part.wav"));
    EXPECT_EQ(test::readFile(dir.path() / "audio-me.recovered-1.wav"), "stale");  // an earlier file is kept
}

// The 40 s first buffer again forces a transcode at finalize; a 1024-byte file size limit during
// finalize lets the transcode start but not finish.
TEST(AudioFileWriterTests, FailedTranscodeLeavesNoPartialOpusFile) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(8000, 1);
    AudioFileWriter writer(Channel::them, dir.path(), format, "");
    testing::internal::CaptureStderr();
    writer.write(constant(format, 800, 0.25f), 40.0);  // the encoder falls behind: transcoding at stop
    AudioFileInfo info;
    {
        // The part file was written in full before the limit, so only the new Opus file hits it.
        test::ScopedFileSizeLimit limit(1024);  // the part file is complete; the new Opus file cannot grow
        info = writer.finalize(std::nullopt).value();
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("opus transcode failed (them): "), std::string::npos) << logged;
    EXPECT_EQ(info.codec, "pcm");
    EXPECT_EQ(info.path, (dir.path() / "audio-them.wav").string());
    // The partly written Opus file is removed and the WAV is reported instead, with all 40.1 *
    // 8000 samples.
    EXPECT_FALSE(fs::exists(dir.path() / "audio-them.caf"));
    EXPECT_EQ(test::readMonoFile(info.path).samples.size(), 40.1 * 8000);
}

// The part file's header is kept current while recording, so a crash leaves a readable file.
TEST(AudioFileWriterTests, PartFileHeaderFollowsTheRecording) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(16000, 1);
    const fs::path part = dir.path() / "audio-me.part.wav";
    AudioFileWriter writer(Channel::me, dir.path(), format, "");
    for (std::uint32_t b = 1; b <= 25; ++b) {
        writer.write(constant(format, 1600, 0.1f), (b - 1) * 0.1);
        // Still recording: what a crash would leave counts all but the last quarter second.
        ASSERT_GE(test::readWavHeader(part).countedBytes / 2 + 4000, b * 1600) << "after buffer " << b;
    }
    const test::WavHeader header = test::readWavHeader(part);
    EXPECT_EQ(header.formatTag, 1);  // plain PCM, which every reader opens
    // Python's wave module must open the file and find exactly the frame count the header states.
    test::expectPythonWaveReads(part, static_cast<std::int64_t>(header.countedBytes / 2));
    EXPECT_EQ(test::readMonoFile(part).sampleRate, 16000);
}

// Files of an earlier session under this channel's names are renamed to the first unused
// recovered-N of the same extension, in the order part, wav, caf: recovered-1.wav is taken, so the
// part file gets 2 and the WAV 3, while the CAF gets recovered-1.caf.
TEST(AudioFileWriterTests, KeepsWhatAnEarlierSessionLeft) {
    test::TemporaryDirectory dir;
    const std::pair<const char*, const char*> before[] = {
        {"audio-me.part.wav", "crashed"},       {"audio-me.wav", "finished"}, {"audio-me.caf", "live"},
        {"audio-me.recovered-1.wav", "older"}, {"audio-them.part.wav", "them"},
    };
    for (const auto& [name, content] : before) {
        test::writeFile(dir.path() / name, content);
    }
    testing::internal::CaptureStderr();
    AudioFileWriter writer(Channel::me, dir.path(), AudioFormat::float32(16000, 1), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tallowin-engine] kept audio-me.part.wav of an earlier session as audio-me.recovered-2.wav\n"
              "[tallowin-engine] kept audio-me.wav of an earlier session as audio-me.recovered-3.wav\n"
              "[tallowin-engine] kept audio-me.caf of an earlier session as audio-me.recovered-1.caf\n");
    const std::pair<const char*, const char*> after[] = {
        {"audio-me.recovered-2.wav", "crashed"}, {"audio-me.recovered-3.wav", "finished"},
        {"audio-me.recovered-1.caf", "live"},    {"audio-me.recovered-1.wav", "older"},
        {"audio-them.part.wav", "them"},
    };
    for (const auto& [name, content] : after) {
        EXPECT_EQ(test::readFile(dir.path() / name), content) << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "audio-me.wav"));
    EXPECT_FALSE(fs::exists(dir.path() / "audio-me.caf"));
    // The new part file has no audio data yet.
    EXPECT_EQ(test::readWavHeader(dir.path() / "audio-me.part.wav").bytesOnDisk, 0u);  // a fresh part file
}

// The callback hears only the first failure of the channel's life; stderr gets one summary per run
// of consecutive failures, written when the run ends.
TEST(AudioFileWriterTests, AFailingChannelIsToldOnceAndLoggedOncePerRunOfFailures) {
    test::TemporaryDirectory dir;
    const auto format = AudioFormat::float32(16000, 1);
    const fs::path part = dir.path() / "audio-them.part.wav";
    std::vector<std::string> told;
    AudioFileWriter writer(Channel::them, dir.path(), format, "",
                           [&](const std::string& message) { told.push_back(message); });
    int written = 0;
    const auto writeBuffers = [&](int count) {
        for (int i = 0; i < count; ++i, ++written) {
            writer.write(constant(format, 1600, 0.2f), written * 0.1);
        }
    };
    testing::internal::CaptureStderr();
    {
        // Room for the header and five buffers of 1600 16-bit samples (3200 bytes each), so
        // buffers 6 to 8 fail.
        test::ScopedFileSizeLimit full(sonoscribe::PCMFileWriter::headerBytes + 5 * 3200);
        writeBuffers(8);  // the last three find the disk full
    }
    // Buffer 9 succeeds and closes the run of three failures, which is then logged.
    writeBuffers(1);
    {
        // A limit at the current size makes buffers 10 and 11 fail; that run is still open at
        // finalize, which logs it as 2 times.
        test::ScopedFileSizeLimit full(fs::file_size(part));
        writeBuffers(2);  // failing again when the session stops
    }
    const AudioFileInfo info = writer.finalize(std::nullopt).value();
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(told, std::vector<std::string>{"audio write failed (them): File too large"});
    EXPECT_NE(logged.find("[tallowin-engine] audio write failed (them) 3 times: File too large\n"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[tallowin-engine] audio write failed (them) 2 times: File too large\n"), std::string::npos)
        << logged;
    // The first "audio write failed" in the log is the three-times summary, so no single failure
    // was logged before it.
    EXPECT_EQ(logged.find("audio write failed"), logged.rfind("audio write failed (them) 3 times")) << logged;
    // Every buffer has its place: the live stream took them all.
    EXPECT_DOUBLE_EQ(info.durationS, 1.1);
    EXPECT_EQ(test::decodeOpusCAF(info.path).samples.size(), 17600u);
}

// Root mean square of the samples; the callers never pass an empty span.
double rms(std::span<const float> samples) {
    double sum = 0;
    for (float sample : samples) {
        sum += static_cast<double>(sample) * sample;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Eleven 0.1 s buffers, each a 400 Hz tone at its own level. Each case refuses some of them to the
// part file, may block the Opus file, and may start late enough to make the live encoder fall
// behind. The test then checks which file is kept, that its reported length equals its own sample
// count, and where each buffer landed.
TEST(AudioFileWriterTests, AudioAfterFailedWritesKeepsItsTimeAndEveryFileReportsItsOwnDuration) {
    constexpr double kRate = 16000;
    constexpr int kBuffers = 11;  // 0.1 s each, at 0, 0.1, ... 1.0 s after the case's start
    constexpr std::uint32_t kFrames = 1600;
    constexpr double kStop = 1.5;
    // A tone whose level no neighbour shares, so a buffer out of place shows.
    const auto level = [](int k) { return 0.05f + 0.05f * static_cast<float>((7 * k) % kBuffers); };
    const auto sample = [&](int k, std::size_t i) {
        return level(k) * static_cast<float>(std::sin(2.0 * std::numbers::pi * 400.0 * static_cast<double>(i) / kRate));
    };
    constexpr int kThroughStop = kBuffers;
    struct Case {
        const char* name;
        int failFrom, failTo;  // buffers the part file refuses ([failFrom, failTo); kThroughStop: also at the stop)
        bool blockOpus;        // no Opus file can be made
        double start;          // of the first buffer; from 40 s on, the live encoder falls behind the padding
        const char* codec;
        bool lostInFile;  // the refused buffers are silence in the file kept (else the live stream kept them)
        double seconds;   // after the start
    };
    const Case cases[] = {
        {"only the part file fails, for a while", 5, 8, false, 0, "opus", false, kStop},
        {"only the part file fails, until the stop", 8, kThroughStop, false, 0, "opus", false, kStop},
        {"only the live stream fails", 0, 0, true, 0, "pcm", false, kStop},
        {"both fail, the part file for a while", 5, 8, true, 0, "pcm", true, kStop},
        {"both fail, Opus made at the stop", 5, 8, false, 40, "opus", true, kStop},
        {"both fail until the stop", 8, kThroughStop, true, 0, "pcm", true, 0.8},
    };
    const auto format = AudioFormat::float32(kRate, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory dir;
        if (c.blockOpus) {
            fs::create_directories(dir.path() / "audio-me.caf" / "blocker");
        }
        // Frames of silence before the first buffer: 40 s * 16000 = 640000 in the late-start case,
        // else 0.
        const auto lead = static_cast<std::size_t>(std::llround(c.start * kRate));
        AudioFileWriter writer(Channel::me, dir.path(), format, "");
        testing::internal::CaptureStderr();
        std::optional<test::ScopedFileSizeLimit> full;
        for (int k = 0; k < kBuffers; ++k) {
            if (k == c.failFrom && c.failTo > c.failFrom) {
                // The limit admits the header, the lead and exactly failFrom buffers at 2 bytes
                // per sample; for failFrom 5 with no lead that is header + 16000 bytes.
                full.emplace(sonoscribe::PCMFileWriter::headerBytes + (lead + std::size_t{kFrames} * c.failFrom) * 2);
            }
            // k never reaches kThroughStop, so in those cases the limit stays on through finalize
            // and is lifted only afterwards.
            if (k == c.failTo) {
                full.reset();
            }
            writer.write(makeBuffer(format, kFrames, [&](std::uint32_t i, std::uint32_t) { return sample(k, i); }),
                         c.start + k * 0.1);
        }
        // Finalizing 1.5 s after the start pads 0.4 s past the 1.1 s of audio, unless the file
        // cannot grow.
        const AudioFileInfo info = writer.finalize(c.start + kStop).value();
        full.reset();
        // The captured stderr is discarded; only the resulting file is checked here.
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(info.codec, c.codec);
        const test::DecodedAudio file = test::decodeAudioFile(info.path);
        ASSERT_EQ(file.sampleRate, kRate);
        EXPECT_DOUBLE_EQ(info.durationS, static_cast<double>(file.samples.size()) / kRate);
        EXPECT_NEAR(info.durationS, c.start + c.seconds, 1e-9);
        // Only buffers that lie wholly inside the kept file are checked.
        for (int k = 0; k < kBuffers && lead + (k + 1) * kFrames <= file.samples.size(); ++k) {
            const bool lost = c.lostInFile && k >= c.failFrom && k < c.failTo;
            const std::size_t first = lead + k * std::size_t{kFrames};
            if (info.codec == "pcm") {
                for (std::size_t i = 0; i < kFrames; ++i) {
                    ASSERT_NEAR(file.samples[first + i], lost ? 0.0f : sample(k, i), kInt16Step) << "buffer " << k;
                }
            } else {
                // Away from the level steps, which the codec smooths.
                const double heard = rms(std::span(file.samples).subspan(first + 200, kFrames - 400));
                EXPECT_NEAR(heard, lost ? 0.0 : level(k) / std::numbers::sqrt2, lost ? 0.01 : 0.15 * level(k))
                    << "buffer " << k;
            }
        }
        // Anything past the eleventh buffer must be the near-silent padding up to the stop.
        if (file.samples.size() > lead + kBuffers * std::size_t{kFrames}) {
            EXPECT_LT(rms(std::span(file.samples).subspan(lead + kBuffers * kFrames + 200)), 0.01);  // padded to the stop
        }
    }
}

// When audio-me.wav is blocked, the part file cannot be completed, and the part file itself is
// reported as the pcm WAV with every written sample counted.
TEST(AudioFileWriterTests, APartFileThatCannotBeCompletedIsNamedAndToldOnce) {
    const auto format = AudioFormat::float32(16000, 1);
    struct Case {
        const char* name;
        std::vector<std::string> blocked;  // final names with a folder in the way
        std::uint32_t frames;
        const char* told;  // after the folder's path
    };
    const Case cases[] = {
        // The file system refuses the live Opus file: told at once, not again when the WAV cannot be completed.
        {"with audio", {"audio-me.caf", "audio-me.wav"}, 16000, "/audio-me.caf: Is a directory"},
        // Nothing refused before the stop: told then.
        {"without audio", {"audio-me.wav"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory dir;
        for (const std::string& name : c.blocked) {
            fs::create_directories(dir.path() / name / "blocker");
        }
        std::vector<std::string> told;
        AudioFileWriter writer(Channel::me, dir.path(), format, "",
                               [&](const std::string& message) { told.push_back(message); });
        testing::internal::CaptureStderr();
        if (c.frames > 0) {
            writer.write(constant(format, c.frames, 0.3f), 0.0);
        }
        const AudioFileInfo info = writer.finalize(std::nullopt).value();
        const std::string logged = testing::internal::GetCapturedStderr();
        const fs::path part = dir.path() / "audio-me.part.wav";
        EXPECT_EQ(info, (AudioFileInfo{Channel::me, part.string(), "pcm", "wav", c.frames / 16000.0, 16000, 16000}));
        EXPECT_EQ(test::readWavHeader(part).countedBytes, c.frames * 2u);
        const std::string completion = "audio write failed (me): could not complete audio-me.wav: Is a directory";
        EXPECT_NE(logged.find(completion), std::string::npos) << logged;
        // With audio, the callback gets the Opus creation failure with the folder's full path, and
        // the later completion failure is only logged; without audio, the completion failure is
        // the one message it gets.
        EXPECT_EQ(told, std::vector<std::string>{*c.told != 0
                                                     ? "audio write failed (me): could not create " +
                                                           dir.path().string() + c.told
                                                     : completion});
    }
}

// The whole session folder is deleted after the first buffer; later writes fail with one callback
// message.
TEST(AudioFileWriterTests, AChannelWhoseFilesAreGoneIsToldAndReportsNone) {
    test::TemporaryDirectory dir;
    const fs::path folder = dir.path() / "session";
    fs::create_directory(folder);
    const auto format = AudioFormat::float32(16000, 1);
    std::vector<std::string> told;
    AudioFileWriter writer(Channel::me, folder, format, "",
                           [&](const std::string& message) { told.push_back(message); });
    testing::internal::CaptureStderr();
    writer.write(constant(format, 1600, 0.3f), 0.0);
    fs::remove_all(folder);
    for (int b = 1; b < 5; ++b) {
        writer.write(constant(format, 1600, 0.3f), b * 0.1);
    }
    EXPECT_EQ(told, std::vector<std::string>{"audio write failed (me): the file was removed"});
    // With the part file gone there is nothing to report, so finalize returns nullopt and tells
    // the callback a second time, naming the missing part file.
    EXPECT_EQ(writer.finalize(std::nullopt), std::nullopt);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "no audio file left (me): " + (folder / "audio-me.part.wav").string() + " is gone");
    // The failures are logged to stderr as a run, not through the callback.
    EXPECT_NE(logged.find("audio write failed (me) "), std::string::npos) << logged;
}

// A zero sample rate throws CaptureError at construction, and a missing directory throws
// std::runtime_error.
TEST(AudioFileWriterTests, RejectsUnusableFormatsAndDirectories) {
    test::TemporaryDirectory dir;
    EXPECT_THROW(AudioFileWriter(Channel::me, dir.path(), AudioFormat::float32(0, 1), ""), CaptureError);
    EXPECT_THROW(AudioFileWriter(Channel::me, dir.path() / "missing", AudioFormat::float32(16000, 1), ""),
                 std::runtime_error);
}

}  // namespace
}  // namespace tallowin
