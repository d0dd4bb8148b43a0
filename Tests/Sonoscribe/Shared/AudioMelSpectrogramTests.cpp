/*
 * Tests AudioMelSpectrogram against a NumPy reference fixture and against frame counts derived
 * from its padding modes. computeFlat lays results out band-major, at index b * numFrames + t.
 * computeFlatTransposed lays them out frame-major, at index t * nMels + b. melLength counts real
 * frames, while numFrames includes rounding up to padTo. Further tests cover a forced frame count,
 * pre-emphasis carried across calls through the previous sample, window and filterbank shapes,
 * log-floor modes, and constructor validation.
 */
#include "Sonoscribe/Shared/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using Mel = AudioMelSpectrogram;

namespace {

Mel standardMel(int padTo = 1, Mel::LogFloorMode mode = Mel::LogFloorMode::additive, float preemph = 0.97f) {
    // Arguments in order: 16 kHz, 128 bands, nFFT 512, hop 160, window 400, pre-emphasis, padTo,
    // log floor 1e-5, floor mode, and a periodic window.
    return Mel(16000, 128, 512, 160, 400, preemph, padTo, 1e-5f, mode, true);
}

std::vector<float> tone(std::size_t count, float frequency = 440.0f, float amplitude = 0.5f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // 6.2831853 is 2π, so this is a sine of the given frequency sampled at 16 kHz.
        samples[i] = amplitude * std::sin(6.2831853f * frequency * static_cast<float>(i) / 16000.0f);
    }
    return samples;
}

nlohmann::json melReference() {
    std::ifstream in(std::string(TALLOWIN_TESTS_DIR) + "/Sonoscribe/Shared/Fixtures/mel_reference.json");
    return nlohmann::json::parse(in);
}

}  // namespace

// Reference values come from Fixtures/make_mel_reference.py (NumPy, float64).
TEST(AudioMelSpectrogram, FilterbankAndLogMelMatchNumPyReference) {
    const nlohmann::json reference = melReference();
    // The loop below assumes exactly two cases, one for each layout.
    ASSERT_EQ(reference["cases"].size(), 2u);
    for (const auto& c : reference["cases"]) {
        SCOPED_TRACE("nFFT " + std::to_string(c["nFFT"].get<int>()));
        const bool clamped = c["clamped"].get<bool>();
        Mel mel(c["sampleRate"], c["nMels"], c["nFFT"], c["hopLength"], c["winLength"], c["preemph"].get<float>(), 1,
                c["logFloor"].get<float>(), clamped ? Mel::LogFloorMode::clamped : Mel::LogFloorMode::additive,
                c["periodic"].get<bool>());

        const auto& expectedBank = c["filterbank"];
        const auto& bank = mel.getFilterbank();
        ASSERT_EQ(bank.size(), expectedBank.size());
        for (std::size_t b = 0; b < bank.size(); ++b) {
            ASSERT_EQ(bank[b].size(), expectedBank[b].size());
            for (std::size_t k = 0; k < bank[b].size(); ++k) {
                const double expected = expectedBank[b][k];
                // The tolerance combines a 2e-6 absolute part with a 2e-4 relative part. Near-zero
                // filter weights need the absolute part, and large ones need the relative part.
                EXPECT_NEAR(bank[b][k], expected, 2e-6 + 2e-4 * std::abs(expected)) << "band " << b << " bin " << k;
            }
        }

        const std::vector<float> audio = c["audio"].get<std::vector<float>>();
        const float last = c["last"].get<float>();
        const auto& expectedFrames = c["logMel"];
        const int nMels = c["nMels"];
        // The first case checks the frame-major layout, the second the band-major one.
        const bool transposed = !clamped;
        const Mel::FlatResult result =
            transposed ? mel.computeFlatTransposed(audio, last) : mel.computeFlat(audio, last);
        ASSERT_EQ(result.melLength, static_cast<int>(expectedFrames.size()));
        for (int t = 0; t < result.melLength; ++t) {
            for (int b = 0; b < nMels; ++b) {
                // In band-major layout the stride is numFrames, not melLength, because padded
                // frames sit between bands.
                const std::size_t index = transposed ? static_cast<std::size_t>(t * nMels + b)
                                                     : static_cast<std::size_t>(b * result.numFrames + t);
                EXPECT_NEAR(result.mel[index], expectedFrames[t][b].get<double>(), 2e-3) << "frame " << t << " band " << b;
            }
        }
    }
}

TEST(AudioMelSpectrogram, FrameCountsFollowPaddingMode) {
    Mel mel = standardMel();
    const std::vector<float> second = tone(16000);
    // Center padding yields 16000 / 160 + 1 = 101 frames. The other modes frame the same second
    // differently, giving 97 and 98.
    EXPECT_EQ(mel.computeFlat(second, 0).melLength, 101);
    EXPECT_EQ(mel.computeFlatTransposed(second, 0).melLength, 101);
    EXPECT_EQ(mel.computeFlatTransposed(second, 0, Mel::PaddingMode::prePadded).melLength, 97);
    EXPECT_EQ(mel.compute(second).melLength, 98);

    struct Case {
        std::size_t samples;
        Mel::PaddingMode mode;
        int frames;
    };
    for (const Case& c : {Case{1, Mel::PaddingMode::center, 1}, Case{500, Mel::PaddingMode::prePadded, 1},
                          Case{300, Mel::PaddingMode::prePadded, 0}, Case{0, Mel::PaddingMode::center, 0},
                          Case{0, Mel::PaddingMode::prePadded, 0}}) {
        SCOPED_TRACE(c.samples);
        const Mel::FlatResult r = mel.computeFlatTransposed(tone(c.samples), 0, c.mode);
        EXPECT_EQ(r.melLength, c.frames);
        // When no frame fits, the flat result still holds one frame of 128 zeros: numFrames is 1
        // and melLength is 0.
        if (c.frames == 0) {
            EXPECT_EQ(r.numFrames, 1);
            EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
        }
    }
    const Mel::FlatResult empty = mel.computeFlat({}, 0);
    EXPECT_EQ(empty.melLength, 0);
    EXPECT_EQ(empty.numFrames, 1);
    EXPECT_EQ(empty.mel.size(), 128u);

    const Mel::NestedResult shortFrame = mel.compute(tone(300));
    EXPECT_EQ(shortFrame.melLength, 1);
    ASSERT_EQ(shortFrame.mel.size(), 1u);
    ASSERT_EQ(shortFrame.mel[0].size(), 128u);
    // The nested result is shaped [1][nMels][frames], so a single frame appears as an inner vector
    // of size 1.
    EXPECT_EQ(shortFrame.mel[0][0].size(), 1u);
    const Mel::NestedResult none = mel.compute(tone(100));
    EXPECT_EQ(none.melLength, 0);
    EXPECT_TRUE(none.mel.empty());
}

TEST(AudioMelSpectrogram, PaddedFramesHoldZerosInBothLayouts) {
    // With padTo 16, the 101 real frames are rounded up to 112 (7 × 16), and frames 101 to 111
    // hold zeros.
    Mel mel = standardMel(16);
    const std::vector<float> second = tone(16000);
    const Mel::FlatResult flat = mel.computeFlat(second, 0);
    const Mel::FlatResult transposed = mel.computeFlatTransposed(second, 0);
    for (const Mel::FlatResult* r : {&flat, &transposed}) {
        EXPECT_EQ(r->melLength, 101);
        EXPECT_EQ(r->numFrames, 112);
        ASSERT_EQ(r->mel.size(), 112u * 128u);
    }
    for (int b = 0; b < 128; ++b) {
        for (int t = 0; t < 112; ++t) {
            const float a = flat.mel[static_cast<std::size_t>(b * 112 + t)];
            const float c = transposed.mel[static_cast<std::size_t>(t * 128 + b)];
            if (t >= 101) {
                EXPECT_EQ(a, 0.0f);
                EXPECT_EQ(c, 0.0f);
            } else {
                EXPECT_EQ(a, c);  // same audio, same pre-emphasis, different layout
            }
        }
    }
}

TEST(AudioMelSpectrogram, ForcedFrameCountPastTheAudioIsSilent) {
    for (Mel::LogFloorMode mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
        Mel mel = standardMel(1, mode);
        // 30 frames are forced onto 0.1 s of audio, which gives 11 frames under center padding.
        // The frames past the padded audio must come out as exactly log(1e-5) in both floor modes.
        const Mel::FlatResult r = mel.computeFlatTransposed(tone(1600), 0, Mel::PaddingMode::center, 30);
        ASSERT_EQ(r.melLength, 30);
        ASSERT_EQ(r.mel.size(), 30u * 128u);
        const auto frame5 = r.mel.begin() + 5 * 128;
        EXPECT_GT(*std::max_element(frame5, frame5 + 128), std::log(1e-5f) + 5.0f);  // inside the tone
        for (int t = 14; t < 30; ++t) {  // frame 14 starts at 14 * 160 + 56, past the 1600 + 512 padded samples
            for (int b = 0; b < 128; ++b) {
                EXPECT_EQ(r.mel[static_cast<std::size_t>(t * 128 + b)], std::log(1e-5f));
            }
        }
        // A forced count of 0 gives no frames, even though the audio would yield some.
        EXPECT_EQ(mel.computeFlatTransposed(tone(1600), 0, Mel::PaddingMode::center, 0).melLength, 0);
    }
}

TEST(AudioMelSpectrogram, PreEmphasisUsesTheStreamsPreviousSample) {
    Mel withPreemph = standardMel();
    Mel without = standardMel(1, Mel::LogFloorMode::additive, 0.0f);
    // A constant signal whose previous sample equals it is removed by pre-emphasis 1 - 0.97 z^-1 except for 3%.
    const std::vector<float> constant(1600, 0.5f);
    // The last argument is the sample that came before this chunk. 0.5 continues the constant
    // signal, while 0.0 makes the first sample look like a step.
    const Mel::FlatResult continued = withPreemph.computeFlatTransposed(constant, 0.5f);
    const Mel::FlatResult fresh = withPreemph.computeFlatTransposed(constant, 0.0f);
    // Frame 0 straddles the first sample: only there does lastAudioSample change the result.
    EXPECT_NE(continued.mel[0], fresh.mel[0]);
    // Frame 5 does not reach sample 0, so the two calls agree there exactly.
    EXPECT_EQ(continued.mel[5 * 128], fresh.mel[5 * 128]);
    // Without pre-emphasis the constant keeps its full energy at DC.
    const Mel::FlatResult raw = without.computeFlatTransposed(constant, 0.5f);
    // Pre-emphasis keeps only 3% of the DC amplitude. That costs about 7 in natural-log power, so
    // raw exceeds it by more than 5.
    EXPECT_GT(raw.mel[5 * 128], continued.mel[5 * 128] + 5.0f);
}

TEST(AudioMelSpectrogram, WindowsAndFilterbankShape) {
    // The symmetric window is 0 at both ends, and its peak falls between samples 199 and 200, so
    // neither reaches 1.
    const std::vector<float> symmetric = Mel::createHannWindow(400, false);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6f);
    EXPECT_LT(symmetric[199], 1.0f);
    EXPECT_NEAR(symmetric[199], symmetric[200], 1e-6f);
    EXPECT_GT(symmetric[199], 0.9999f);
    // The periodic window of length 400 reaches exactly 1 at sample 200, which is N/2.
    const std::vector<float> periodic = Mel::createHannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_EQ(periodic[200], 1.0f);
    EXPECT_LT(periodic[199], 1.0f);
    EXPECT_LT(periodic[201], 1.0f);

    Mel mel = standardMel();
    // fMax defaults to half the 16 kHz sample rate.
    EXPECT_EQ(mel.fMax(), 8000.0f);
    EXPECT_EQ(mel.getHannWindow(), periodic);
    const auto& bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    for (const auto& row : bank) {
        // 512-point FFTs have 512 / 2 + 1 = 257 bins.
        ASSERT_EQ(row.size(), 257u);
        float sum = 0;
        for (float w : row) {
            EXPECT_GE(w, 0.0f);
            sum += w;
        }
        EXPECT_GT(sum, 0.0f);  // no empty band at 512 points and 128 bands
    }
}

TEST(AudioMelSpectrogram, SilenceGivesTheLogFloorInBothModes) {
    for (Mel::LogFloorMode mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
        Mel mel = standardMel(1, mode);
        const std::vector<float> silence(4000, 0.0f);
        for (float v : mel.computeFlat(silence, 0).mel) {
            // In additive mode silence gives log(0 + floor), and in clamped mode log(max(0,
            // floor)). Both equal log(1e-5) exactly.
            EXPECT_EQ(v, std::log(1e-5f));
        }
    }
}

TEST(AudioMelSpectrogram, RefusesConfigurationsItCannotFrame) {
    using LFM = Mel::LogFloorMode;
    // Rejected: hop 0 or negative, a window longer than nFFT, nFFT 0, and sample rate 0.
    EXPECT_THROW(Mel(16000, 128, 512, 0, 400, 0.97f, 1, 1e-5f, LFM::additive, true), std::invalid_argument);
    EXPECT_THROW(Mel(16000, 128, 512, -160, 400, 0.97f, 1, 1e-5f, LFM::additive, true), std::invalid_argument);
    EXPECT_THROW(Mel(16000, 128, 512, 160, 513, 0.97f, 1, 1e-5f, LFM::additive, true), std::invalid_argument);
    EXPECT_THROW(Mel(16000, 128, 0, 160, 0, 0.97f, 1, 1e-5f, LFM::additive, true), std::invalid_argument);
    EXPECT_THROW(Mel(0, 128, 512, 160, 400, 0.97f, 1, 1e-5f, LFM::additive, true), std::invalid_argument);
    // Accepted: a window equal to nFFT, padTo 0, pre-emphasis 0, and a symmetric window.
    EXPECT_NO_THROW(Mel(16000, 80, 400, 160, 400, 0.0f, 0, 1e-5f, LFM::additive, false));
}
