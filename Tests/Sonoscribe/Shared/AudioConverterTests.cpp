/*
 * Verifies that AudioConverter reduces audio files, float arrays and PCMBuffers to mono float
 * samples at 16 kHz, or at the rate passed to its constructor. File cases write a stereo tone
 * through libsndfile, then check the output length and its peak frequency. Input already at the
 * target rate is only mixed down by averaging channels. A six-channel buffer goes through linear
 * interpolation, so its exact values can be predicted. Unreadable files and a negative source rate
 * fail with typed errors.
 */
#include "Sonoscribe/Shared/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "Platform/Audio/AudioFile.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using tallowin::test::peakFrequency;
using tallowin::test::sineWave;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeAudioFile;

namespace {

// Expects left and right to have equal length and builds L,R,L,R frames. Extra samples on the
// right are ignored.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> frames;
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames.push_back(left[i]);
        frames.push_back(right[i]);
    }
    return frames;
}

struct FileCase {
    const char* name;
    int format;
    int rate;  // Opus only comes at 48 kHz and its divisors
};

// A 2 s stereo tone at 1234 Hz written in the case's format must come back as 2 s of 16 kHz mono at that tone.
void expectTwoSecondsOfTone(const FileCase& c) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    const std::vector<float> tone = sineWave(1234.0, c.rate, 2 * static_cast<std::size_t>(c.rate));
    const auto path = folder.path() / c.name;
    writeAudioFile(path, c.format, c.rate, 2, interleave(tone, tone));
    const std::vector<float> samples = AudioConverter().resampleAudioFile(path);
    // 2 s at 16 kHz gives 32000 samples. The 16-sample tolerance allows for the resampler's edges.
    EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 16.0);
    EXPECT_NEAR(peakFrequency(samples, 16000), 1234.0, 1.0);
}

}  // namespace

TEST(AudioConverter, WavFlacAndOggBecomeSixteenKilohertzMonoAtTheirTone) {
    for (const FileCase& c : {FileCase{"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100},
                              FileCase{"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
                              FileCase{"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100}}) {
        expectTwoSecondsOfTone(c);
    }
}

TEST(AudioConverter, AiffOpusAndMp3BecomeSixteenKilohertzMonoAtTheirTone) {
    for (const FileCase& c : {FileCase{"tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100},
                              FileCase{"tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
                              FileCase{"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100}}) {
        expectTwoSecondsOfTone(c);
    }
}

TEST(AudioConverter, FileAtTheTargetRateIsOnlyMadeMono) {
    TemporaryDirectory folder;
    const std::vector<float> left = sineWave(300, 16000, 9000, 0.5f);
    const std::vector<float> right(9000, 0.25f);
    writeAudioFile(folder.path() / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, interleave(left, right));
    const std::vector<float> mono = AudioConverter().resampleAudioFile(folder.path() / "float.wav");
    ASSERT_EQ(mono.size(), 9000u);  // more than one 4096-frame block
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // No resampling happens at 16 kHz, so every output sample is exactly the mean of the two
        // channels.
        ASSERT_FLOAT_EQ(mono[i], 0.5f * (left[i] + right[i])) << i;
    }

    // An empty file gives an empty vector rather than an error.
    writeAudioFile(folder.path() / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, {});
    EXPECT_TRUE(AudioConverter().resampleAudioFile(folder.path() / "empty.wav").empty());
}

TEST(AudioConverter, UnreadableFilesFailWithTheDecodersReason) {
    TemporaryDirectory folder;
    std::ofstream(folder.path() / "notes.txt") << "not audio";
    // A non-audio file and a missing file both surface as AudioFileError.
    EXPECT_THROW(AudioConverter().resampleAudioFile(folder.path() / "notes.txt"), AudioFileError);
    EXPECT_THROW(AudioConverter().resampleAudioFile(folder.path() / "missing.wav"), AudioFileError);
}

TEST(AudioConverter, FloatArrays) {
    const AudioConverter converter;
    EXPECT_TRUE(converter.resample({}, 48000).empty());
    const std::vector<float> same = sineWave(440, 16000, 1000);
    // When the source rate already equals the target, the samples come back unchanged, bit for
    // bit.
    EXPECT_EQ(converter.resample(same, 16000), same);

    const std::vector<float> converted = converter.resample(sineWave(2000, 48000, 48000), 48000);
    // One second at 48 kHz (48000 samples) becomes about 16000 samples, a ratio of 3 to 1.
    EXPECT_NEAR(static_cast<double>(converted.size()), 16000.0, 2.0);
    EXPECT_NEAR(peakFrequency(converted, 16000), 2000.0, 1.0);

    try {
        (void)converter.resample(same, -1);
        FAIL() << "a negative source rate was accepted";
    } catch (const AudioConverterError& error) {
        // A negative rate is rejected when the source format is built, with the kind
        // failedToCreateSourceFormat.
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::failedToCreateSourceFormat);
    }
}

TEST(AudioConverter, BuffersInTheTargetFormatPassThrough) {
    const AudioConverter converter;
    std::vector<float> samples = sineWave(440, 16000, 321);
    // A 16 kHz mono float view already matches the target format, so the result equals the wrapped
    // samples.
    const PCMBuffer view = PCMBuffer::wrapping(AudioFormat::float32(16000, 1), 321, {samples.data()});
    EXPECT_EQ(converter.resampleBuffer(view), samples);
    // This buffer has room for 16 frames, but setFrameLength is never called. The empty result
    // shows that only the frame length counts, not the capacity.
    const PCMBuffer empty(AudioFormat::float32(16000, 1), 16);
    EXPECT_TRUE(converter.resampleBuffer(empty).empty());
    const PCMBuffer emptyStereo(AudioFormat::float32(48000, 2), 16);
    EXPECT_TRUE(converter.resampleBuffer(emptyStereo).empty());
}

TEST(AudioConverter, StereoAndInt16BuffersAreMixedAndResampled) {
    const AudioConverter converter;
    // Left carries the tone, right is silent: the mix keeps the tone at half amplitude.
    PCMBuffer stereo(AudioFormat::float32(48000, 2), 48000);
    // Without setFrameLength the buffer would be treated as empty, as the cases above show.
    stereo.setFrameLength(48000);
    const std::vector<float> tone = sineWave(1000, 48000, 48000, 0.8f);
    std::copy(tone.begin(), tone.end(), stereo.floatChannelData(0));
    const std::vector<float> mono = converter.resampleBuffer(stereo);
    EXPECT_NEAR(static_cast<double>(mono.size()), 16000.0, 2.0);
    EXPECT_NEAR(peakFrequency(mono, 16000), 1000.0, 1.0);
    float peak = 0;
    for (std::size_t i = 1000; i < 15000; ++i) {
        peak = std::max(peak, std::abs(mono[i]));
    }
    // The mix is (0.8 + 0) / 2 = 0.4. The peak is measured over samples 1000 to 15000 to stay
    // clear of the resampler's start and end.
    EXPECT_NEAR(peak, 0.4f, 0.01f);

    std::vector<std::int16_t> pcm(3200);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 500 * static_cast<double>(i) / 32000));
    }
    // 3200 frames at 32 kHz is 0.1 s, which should give about 1600 output samples. An amplitude of
    // 16000 is roughly half of int16 full scale.
    const PCMBuffer int16 = PCMBuffer::wrapping(AudioFormat::int16(32000, 1), 3200, {pcm.data()});
    const std::vector<float> fromInt16 = converter.resampleBuffer(int16);
    EXPECT_NEAR(static_cast<double>(fromInt16.size()), 1600.0, 2.0);
    // The tolerance is wider here because 0.1 s of audio gives a coarse frequency estimate.
    EXPECT_NEAR(peakFrequency(fromInt16, 16000), 500.0, 10.0);
}

TEST(AudioConverter, SixChannelsTakeTheLinearPath) {
    const AudioConverter converter;
    PCMBuffer surround(AudioFormat::float32(48000, 6), 100);
    surround.setFrameLength(100);
    for (std::uint32_t c = 0; c < 6; ++c) {
        for (std::uint32_t i = 0; i < 100; ++i) {
            surround.floatChannelData(c)[i] = static_cast<float>(i) + static_cast<float>(c);  // mean i + 2.5
        }
    }
    const std::vector<float> mono = converter.resampleBuffer(surround);
    // 48 kHz to 16 kHz reads every third frame: positions 0, 3, … 96, which is 33 samples. Since
    // the positions are whole numbers, each value is exactly 3i + 2.5.
    ASSERT_EQ(mono.size(), 33u);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        EXPECT_FLOAT_EQ(mono[i], static_cast<float>(3 * i) + 2.5f);
    }

    // 48 kHz to 44.1 kHz interpolates between neighbours.
    const std::vector<float> interpolated = AudioConverter(44100.0).resampleBuffer(surround);
    // 100 × 44100 / 48000 = 91.875, which gives 91 samples. Output 1 lies at input position
    // 48000/44100 ≈ 1.088, and interpolating linearly between frames 1 and 2 yields 1.088 + 2.5.
    ASSERT_EQ(interpolated.size(), 91u);
    EXPECT_NEAR(interpolated[1], 48000.0f / 44100.0f + 2.5f, 1e-4f);
}
