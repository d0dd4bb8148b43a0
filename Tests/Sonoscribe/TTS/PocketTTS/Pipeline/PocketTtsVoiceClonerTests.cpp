/*
 * Tests voice cloning, which turns 24 kHz samples or an audio file into a prompt of 1024-value
 * frames with a Mimi encoder bundle, and tests saving and loading voice files. The suite writes
 * two encoder bundles once, a normal one and one with 512-wide output, and keeps one loaded
 * encoder for all tests. Each test gets its own temporary folder for audio and voice files. Errors
 * are checked by their processingFailed payload.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Cloner = PocketTtsVoiceCloner;
using test::PocketTtsBundles;

std::string failure(const std::function<void()>& call) {
    return test::pocketTtsError(call, PocketTTSError::Kind::processingFailed);
}

// Sample k is (k mod 2048) / 8: exact in float16 as well.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = static_cast<float>(k % 2048) / 8.0f;
    return samples;
}

class PocketTtsVoiceClonerTest : public ::testing::Test {
protected:
    // Runs once per suite; the raw pointers keep the folder and model alive until
    // TearDownTestSuite deletes them, encoder before folder.
    static void SetUpTestSuite() {
        folder_ = new tallowin::test::TemporaryDirectory();
        PocketTtsBundles::writeMimiEncoder(folder_->path() / "encoder.mlmodelc");
        PocketTtsBundles::writeMimiEncoder(folder_->path() / "narrow.mlmodelc", 512);
        encoder_ = new std::shared_ptr<MLModel>(MLModel::load(folder_->path() / "encoder.mlmodelc"));
    }
    static void TearDownTestSuite() {
        delete encoder_;
        delete folder_;
    }

    tallowin::test::TemporaryDirectory files_;
    static tallowin::test::TemporaryDirectory* folder_;
    static std::shared_ptr<MLModel>* encoder_;
};

tallowin::test::TemporaryDirectory* PocketTtsVoiceClonerTest::folder_ = nullptr;
std::shared_ptr<MLModel>* PocketTtsVoiceClonerTest::encoder_ = nullptr;

TEST_F(PocketTtsVoiceClonerTest, KeepsOneFramePerEightyMillisecondsOfRealAudio) {
    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // One frame per 1920 samples, rounded up and capped at 125. 24000 samples give 12.5, so 13
    // frames; 60000 give 31.25, so 32; 300000 would give 157 but keep 125.
    for (const Case c : {Case{24000, 13}, Case{60000, 32}, Case{300000, 125}}) {
        const std::vector<float> samples = ramp(c.samples);
        const PocketTtsVoiceData voice = Cloner::cloneVoice(samples, **encoder_);
        EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
        EXPECT_FALSE(voice.cacheSnapshot);
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024) << c.samples;
        // The check expects prompt values to follow the input samples index for index through the
        // test encoder.
        EXPECT_EQ(voice.audioPrompt.back(), samples[voice.audioPrompt.size() - 1]) << c.samples;
    }
    // 23999 samples print as 1.0s yet fall short of the 24000 needed.
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(ramp(23999), **encoder_); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(ramp(0), **encoder_); }),
              "Audio too short for voice cloning: 0.0s (minimum 1.0s required)");
}

TEST_F(PocketTtsVoiceClonerTest, ReadsTheConditioningThroughItsStridesAndRefusesAnotherWidth) {
    auto halves = std::make_shared<test::InstrumentedModel>(*encoder_);
    // Returns the conditioning as float16; the cloner must read it through its strides and get the
    // same floats, which the ramp keeps exact.
    halves->float16Outputs = {"conditioning"};
    const std::vector<float> samples = ramp(60000);
    EXPECT_EQ(Cloner::cloneVoice(samples, *halves).audioPrompt, Cloner::cloneVoice(samples, **encoder_).audioPrompt);

    const auto narrow = MLModel::load(folder_->path() / "narrow.mlmodelc");
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(samples, *narrow); }),
              "Mimi encoder conditioning width 512, expected 1024");
}

TEST_F(PocketTtsVoiceClonerTest, DecodesARecordingTo24kHzAndExplainsUnreadableOnes) {
    const fs::path recording = files_.path() / "two-seconds.wav";
    // Two seconds at 48 kHz load as 48000 samples at 24 kHz, which makes exactly 25 frames of
    // 1920.
    tallowin::test::writeAudioFile(recording, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                                   tallowin::test::sineWave(440, 48000, 96000));
    EXPECT_EQ(Cloner::loadAudio(recording).size(), 48000u);
    EXPECT_EQ(Cloner::cloneVoice(recording, **encoder_).promptLength, 25);

    const fs::path empty = files_.path() / "empty.wav";
    tallowin::test::writeAudioFile(empty, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 24000, 1, {});
    EXPECT_EQ(failure([&] { Cloner::loadAudio(empty); }),
              "Failed to load audio file: Processing failed: Audio file contains no samples");
    EXPECT_TRUE(failure([&] { Cloner::loadAudio(files_.path() / "missing.wav"); })
                    .starts_with("Failed to load audio file: "));
}

TEST_F(PocketTtsVoiceClonerTest, SavedVoicesLoadBackAndFilesAreChecked) {
    const PocketTtsVoiceData voice = Cloner::cloneVoice(ramp(60000), **encoder_);
    const fs::path file = files_.path() / "voice.bin";
    // Saving replaces whatever the file held.
    tallowin::test::writeFile(file, "an older voice");
    Cloner::saveVoice(voice, file);
    // 32 frames x 1024 floats x 4 bytes, so 4096 bytes a frame.
    EXPECT_EQ(fs::file_size(file), 32u * 4096);
    const PocketTtsVoiceData loaded = Cloner::loadVoice(file);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 32);

    struct Case {
        std::size_t bytes;
        std::string error;  // empty: loads
    };
    // Sizes must be whole 4096-byte frames, at most 125 of them; 4100 bytes and an empty file are
    // both refused with the size message.
    const Case cases[] = {
        {4096 * 125, ""},
        {4096 * 126, "Voice file too large: 126 frames (max 125)"},
        {4100, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
        {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
    };
    for (const Case& c : cases) {
        tallowin::test::writeFile(file, std::string(c.bytes, '\0'));
        if (c.error.empty()) {
            EXPECT_EQ(Cloner::loadVoice(file).promptLength, static_cast<std::int64_t>(c.bytes / 4096));
        } else {
            EXPECT_EQ(failure([&] { Cloner::loadVoice(file); }), c.error);
        }
    }
    // Saving a voice with no prompt writes an empty file, which loading then refuses as 0 bytes.
    Cloner::saveVoice(PocketTtsVoiceData{}, file);  // a prepared voice has no prompt to save
    EXPECT_EQ(failure([&] { Cloner::loadVoice(file); }),
              "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)");
}

}  // namespace
}  // namespace sonoscribe
