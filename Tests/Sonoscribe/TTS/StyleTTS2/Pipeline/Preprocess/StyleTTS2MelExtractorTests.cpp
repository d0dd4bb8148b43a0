/*
 * Tests the StyleTTS2 mel extractor in its standard configuration. Its output is compared with a
 * NumPy reference fixture, and frame counts and the silence value are checked for a range of
 * lengths. The result is laid out by band: each of the 80 bands holds `frames` consecutive values.
 * The window, the flattened filterbank, reflect padding and the constructor's rejection of invalid
 * settings are tested directly.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sonoscribe {
namespace {

using Mel = StyleTTS2MelExtractor;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::FloatNear;

// Reference values come from Fixtures/make_styletts2_mel_reference.py (NumPy, float64).
TEST(StyleTTS2MelExtractorTest, matchesTheNumPyReference) {
    std::ifstream in(std::string(TALLOWIN_TESTS_DIR) +
                     "/Sonoscribe/TTS/StyleTTS2/Pipeline/Preprocess/Fixtures/styletts2_mel_reference.json");
    const nlohmann::json reference = nlohmann::json::parse(in);
    // Exactly two reference cases are required, so a shortened fixture fails instead of passing
    // with fewer checks.
    ASSERT_EQ(reference["cases"].size(), 2u);
    const Mel extractor = Mel::standard();
    for (const auto& c : reference["cases"]) {
        const auto audio = c["audio"].get<std::vector<float>>();
        const auto expected = c["mel"].get<std::vector<float>>();
        SCOPED_TRACE(audio.size());
        const Mel::Result result = extractor.compute(audio);
        EXPECT_EQ(result.frames, c["frames"].get<std::int64_t>());
        ASSERT_EQ(result.mel.size(), expected.size());
        // Each value must be within 1e-4 of the float64 reference; the index shows which element
        // failed.
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(result.mel[i], expected[i], 1e-4) << i;
    }
}

TEST(StyleTTS2MelExtractorTest, frameCountsAndSilence) {
    const Mel extractor = Mel::standard();
    // Silence takes the clamp value: (ln 1e-5 + 4) / 4 = (−11.5129 + 4) / 4 ≈ −1.87823.
    const float floor = (std::log(1e-5f) + 4.0f) / 4.0f;
    EXPECT_NEAR(floor, -1.87823f, 1e-5f);
    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // Every row fits samples / 300 + 1 in integer division: 24000 → 81, 299 → 1, 300 → 2, and
    // empty input still gives one frame.
    for (const Case c : {Case{24000, 81}, Case{299, 1}, Case{300, 2}, Case{0, 1}, Case{1, 1}}) {
        SCOPED_TRACE(c.samples);
        const Mel::Result silent = extractor.compute(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(silent.frames, c.frames);
        EXPECT_EQ(silent.mel.size(), static_cast<std::size_t>(80 * c.frames));
        EXPECT_THAT(silent.mel, Each(FloatNear(floor, 1e-6f)));
    }
    // Rows are bands: a tone lifts the band that holds it over the whole row.
    std::vector<float> tone(2400);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0f * 3.14159265f * 1000.0f * i / 24000.0f);
    const Mel::Result result = extractor.compute(tone);
    // Row b is the slice from b × frames to (b + 1) × frames, because values are stored band by
    // band.
    const auto band = [&](std::size_t b) {
        return std::vector<float>(result.mel.begin() + static_cast<std::ptrdiff_t>(b * result.frames),
                                  result.mel.begin() + static_cast<std::ptrdiff_t>((b + 1) * result.frames));
    };
    // 1 kHz at 24 kHz sits where the 16 kHz bank expects 667 Hz, mel 754: the centre of band 20 or 21.
    const auto peak = std::max_element(result.mel.begin(), result.mel.end()) - result.mel.begin();
    // Dividing the flat index of the peak by the frame count gives its band.
    const auto loudest = static_cast<std::size_t>(peak / result.frames);
    EXPECT_NEAR(static_cast<double>(loudest), 20.5, 1.0);
    const std::vector<float> peakBand = band(loudest);
    const std::vector<float> topBand = band(79);
    // Every frame of the peak band must be above every frame of the top band, not just on average.
    EXPECT_GT(*std::min_element(peakBand.begin(), peakBand.end()), *std::max_element(topBand.begin(), topBand.end()));
}

TEST(StyleTTS2MelExtractorTest, windowBankAndPaddingFollowTheirLayouts) {
    const Mel extractor = Mel::standard();
    // 2048-point transform: 2048 / 2 + 1 = 1025 bins, and 2^11 = 2048.
    EXPECT_EQ(extractor.nFreqBins(), 1025);
    EXPECT_EQ(extractor.log2N(), 11);
    const std::vector<float>& window = extractor.window();
    ASSERT_EQ(window.size(), 2048u);
    // The window fills a 2048-sample frame: zeros before 425 and after 1623, positive at both ends
    // of that span, and peaking at 1.0 at the centre, 1024.
    EXPECT_TRUE(std::all_of(window.begin(), window.begin() + 425, [](float v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(window.end() - 424, window.end(), [](float v) { return v == 0; }));
    EXPECT_GT(window[425], 0);
    EXPECT_GT(window[1623], 0);
    EXPECT_FLOAT_EQ(*std::max_element(window.begin(), window.end()), 1.0f);
    EXPECT_FLOAT_EQ(window[1024], 1.0f);

    const std::vector<float>& bank = extractor.melFilterbankFlat();
    // The bank is 80 rows of 1025 bins, so band 79, bin 1023 sits at 79 × 1025 + 1023.
    ASSERT_EQ(bank.size(), 80u * 1025u);
    EXPECT_LE(*std::max_element(bank.begin(), bank.end()), 1.0f);
    EXPECT_GE(*std::min_element(bank.begin(), bank.end()), 0.0f);
    EXPECT_EQ(bank[0], 0.0f);     // band 0 rises from 0 Hz
    EXPECT_GT(bank[1], 0.0f);
    EXPECT_GT(bank[79 * 1025 + 1023], 0.0f);  // band 79 falls to 8 kHz
    EXPECT_NEAR(bank[79 * 1025 + 1024], 0.0f, 1e-5f);  // up to float rounding of the edge

    // The edge sample is not repeated: {1,2,3,4} padded by 2 gives 3 2 | 1 2 3 4 | 3 2. The next
    // rows cover padding longer than the input, empty input (zeros) and zero padding; a single
    // sample padded by 1024 gives 1 + 2 × 1024 = 2049 copies.
    EXPECT_THAT(Mel::reflectPad(std::vector<float>{1, 2, 3, 4}, 2), ElementsAre(3, 2, 1, 2, 3, 4, 3, 2));
    EXPECT_THAT(Mel::reflectPad(std::vector<float>{1, 2}, 3), ElementsAre(2, 2, 2, 1, 2, 1, 1, 1));
    EXPECT_THAT(Mel::reflectPad(std::vector<float>{}, 2), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(Mel::reflectPad(std::vector<float>{5, 6}, 0), ElementsAre(5, 6));
    EXPECT_EQ(Mel::reflectPad(std::vector<float>{0.5f}, 1024), std::vector<float>(2049, 0.5f));

    // A first argument of 1000, a third argument of 0, and a second argument larger than the first
    // each make the constructor throw std::invalid_argument.
    EXPECT_THROW(Mel(1000, 800, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(Mel(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(Mel(1024, 1200, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
}

}  // namespace
}  // namespace sonoscribe
