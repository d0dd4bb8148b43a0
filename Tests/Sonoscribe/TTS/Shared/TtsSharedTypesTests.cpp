/*
 * Tests shared TTS value types. These are the compute-unit preset with its stored spelling, its
 * command-line spelling and its mapping to ML compute units, plus the TTSError message texts, the
 * recommended voice constant and the creation of the cache folder. The preset rows are kept in
 * `allCases` order and round-trip through both parsers. The spelling test shows that the
 * command-line parser ignores letter case and accepts aliases, while the stored-spelling parser
 * takes exact text only. The cache folder tests point HOME at a temporary folder through
 * ScopedEnvironment, so the folder is made there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Sonoscribe/TTS/Shared/TTSError.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonoscribe/TTS/Shared/TtsComputeUnitPreset.hpp"
#include "Sonoscribe/TTS/TtsConstants.hpp"
#include "Support/TestSupport.hpp"

namespace fs = std::filesystem;
using sonoscribe::MLComputeUnits;
using sonoscribe::TtsComputeUnitPreset;
using sonoscribe::TTSError;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

TEST(TtsSharedTypes, PresetTextsAndUnits) {
    struct Row {
        TtsComputeUnitPreset::Case preset;
        const char* raw;
        const char* cli;
        std::optional<MLComputeUnits> units;
    };
    // `default_` sets no uniform unit, so its expected units are std::nullopt; the other three map
    // to one unit setting each.
    const Row rows[] = {
        {TtsComputeUnitPreset::default_, "default", "default", std::nullopt},
        {TtsComputeUnitPreset::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
    };
    // ASSERT stops the test before `allCases[i]` could be read out of range if the counts differ.
    ASSERT_EQ(TtsComputeUnitPreset::allCases.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const TtsComputeUnitPreset preset = rows[i].preset;
        EXPECT_EQ(TtsComputeUnitPreset::allCases[i], rows[i].preset);
        EXPECT_EQ(preset.rawValue(), rows[i].raw);
        EXPECT_EQ(preset.cliValue(), rows[i].cli);
        EXPECT_EQ(preset.uniformUnits(), rows[i].units) << rows[i].raw;
        EXPECT_EQ(TtsComputeUnitPreset::fromRawValue(rows[i].raw), preset);
        EXPECT_EQ(TtsComputeUnitPreset::fromCliValue(rows[i].cli), preset);
    }
}

TEST(TtsSharedTypes, PresetSpellings) {
    using P = TtsComputeUnitPreset;
    // Letter case is ignored ("CpU", "DEFAULT"), while spaces and underscores are not. "cpuAndGpu"
    // lower-cases to the accepted "cpuandgpu", but "allAne" lower-cases to "allane", which is no
    // accepted spelling, so it is rejected.
    const std::pair<const char*, std::optional<P::Case>> cli[] = {
        {"ane", P::allAne},        {"ANE", P::allAne},         {"Neural-Engine", P::allAne},
        {"neural-engine", P::allAne}, {"cpuandgpu", P::cpuAndGpu}, {"GPU", P::cpuAndGpu},
        {"cpuAndGpu", P::cpuAndGpu}, {"cpuOnly", P::cpuOnly},  {"CpU", P::cpuOnly},
        {"cpuonly", P::cpuOnly},   {"DEFAULT", P::default_},   {" cpu", std::nullopt},
        {"cpu ", std::nullopt},    {"all_ane", std::nullopt},  {"allAne", std::nullopt},
        {"all", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& [text, expected] : cli) {
        const auto preset = P::fromCliValue(text);
        // Presence is compared first; the quotes in the message make leading or trailing spaces
        // visible.
        EXPECT_EQ(preset.has_value(), expected.has_value()) << '"' << text << '"';
        if (preset && expected) {
            EXPECT_EQ(*preset, *expected) << text;
        }
    }
    // The stored-spelling parser is case-sensitive and takes neither command-line forms nor empty
    // text.
    for (const char* text : {"cpuonly", "CPUONLY", "all-ane", "Default", ""}) {
        EXPECT_FALSE(P::fromRawValue(text).has_value()) << text;
    }
}

TEST(TtsSharedTypes, ErrorTexts) {
    const std::pair<TTSError, const char*> rows[] = {
        {TTSError::downloadFailed(""), "Download failed: "},
        {TTSError::downloadFailed("no network"), "Download failed: no network"},
        {TTSError::corruptedModel("KokoroTail"), "Model KokoroTail is corrupted"},
        {TTSError::modelNotFound("G2PEncoder"), "Model G2PEncoder not found"},
        {TTSError::processingFailed("bad input"), "Processing failed: bad input"},
    };
    for (const auto& [error, text] : rows) EXPECT_STREQ(error.what(), text);
    EXPECT_EQ(TTSError::modelNotFound("x").kind(), TTSError::Kind::modelNotFound);
    EXPECT_EQ(TTSError::corruptedModel("x").payload(), "x");
    EXPECT_EQ(sonoscribe::TtsConstants::recommendedVoice, "af_heart");
}

// The first call creates HOME/.cache/sonoscribe; the second returns the same path and leaves the
// file written in between.
TEST(TtsSharedTypes, CacheFolderIsMadeOnceUnderHome) {
    TemporaryDirectory home;
    ScopedEnvironment homeVariable("HOME", home.path().c_str());
    const fs::path expected = home.path() / ".cache" / "sonoscribe";

    EXPECT_EQ(sonoscribe::TtsCacheDirectory::ensure(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    tallowin::test::writeFile(expected / "kept", "x");
    EXPECT_EQ(sonoscribe::TtsCacheDirectory::ensure(), expected);
    EXPECT_TRUE(fs::exists(expected / "kept"));
}

TEST(TtsSharedTypes, CacheFolderRefusesWhatIsNotAFolder) {
    TemporaryDirectory home;
    ScopedEnvironment homeVariable("HOME", home.path().c_str());
    // A plain file at the folder's path makes ensure throw instead of reusing the path.
    tallowin::test::writeFile(home.path() / ".cache" / "sonoscribe", "a file");
    EXPECT_THROW(sonoscribe::TtsCacheDirectory::ensure(), fs::filesystem_error);
    // A parent that is a file: the file system's own error.
    fs::remove_all(home.path() / ".cache");
    tallowin::test::writeFile(home.path() / ".cache", "a file");
    EXPECT_THROW(sonoscribe::TtsCacheDirectory::ensure(), fs::filesystem_error);
}
