/*
 * Checks ModelCache's filesystem rules for a model folder: when a folder counts as complete for a
 * version, how the ready marker is written, replaced and matched, how a repair removes the marker
 * and the named sentinel files, and how the base directory is built. Every case works on real
 * files under a TemporaryDirectory, written with writeFile and read back with readFile. The
 * classification test first builds a complete folder and then spoils it in one way per case, so
 * each case differs from a passing folder by exactly one change.
 */
#include "EngineCore/ASR/ModelCache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates any missing parent folders first, so one call can write a file deep inside a bundle
// folder. Binary mode keeps bytes such as a line end exactly as given, which the marker cases rely
// on.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file as raw bytes through stream-buffer iterators. Binary mode means a marker is
// compared byte for byte, with no line-end translation.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The entries handed to complete(): one plain file and two bundle folders, the same three that
// writeCompleteFolder creates.
const std::vector<std::string> kEntries = {"vocab.json", "Encoder.mlmodelc", "Decoder.mlmodelc"};

// A model folder with every entry complete; each case then spoils it in one way.
void writeCompleteFolder(const fs::path& folder) {
    writeFile(folder / "vocab.json", "{}");
    writeFile(folder / "Encoder.mlmodelc" / "coremldata.bin", "x");
    // The decoder's coremldata.bin is left empty and the folder still counts as complete, while an
    // empty vocab.json in the cases below makes it incomplete.
    writeFile(folder / "Decoder.mlmodelc" / "coremldata.bin", "");
}

TEST(ModelCacheTests, ClassifiesCompleteIncompleteAndWrongVersionFolders) {
    struct Case {
        const char* name;
        // Applied after the complete folder is written; an empty lambda leaves the folder as it
        // is.
        std::function<void(const fs::path&)> change;
        bool complete;
    };
    // Worked cases against version "0.15.2": a marker "0.15.2\n" still matches, so a trailing line
    // end is ignored; "0.15.1" fails; a marker the case treats as unreadable does not make the
    // folder incomplete; and a bundle folder that exists and holds other files but lacks
    // coremldata.bin fails.
    const std::vector<Case> cases = {
        {"complete without a marker", [](const fs::path&) {}, true},
        {"marker with a line end", [](const fs::path& f) { writeFile(f / ".tallowin-models-ready", "0.15.2\n"); }, true},
        {"marker of another version",
         [](const fs::path& f) { writeFile(f / ".tallowin-models-ready", "0.15.1"); }, false},
        {"unreadable marker", [](const fs::path& f) { writeFile(f / ".tallowin-models-ready", "\xff\xfe"); }, true},
        {"bundle without coremldata.bin",
         [](const fs::path& f) {
             fs::remove(f / "Decoder.mlmodelc" / "coremldata.bin");
             writeFile(f / "Decoder.mlmodelc" / "model.mil", "program");
         },
         false},
        {"empty vocabulary", [](const fs::path& f) { writeFile(f / "vocab.json", ""); }, false},
        {"missing vocabulary", [](const fs::path& f) { fs::remove(f / "vocab.json"); }, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh directory for each case, so no file written by one case is seen by the next;
        // SCOPED_TRACE names the failing case.
        test::TemporaryDirectory folder;
        writeCompleteFolder(folder.path());
        test.change(folder.path());
        EXPECT_EQ(ModelCache::complete(folder.path(), kEntries, "0.15.2"), test.complete);
    }
}

TEST(ModelCacheTests, MarkReadyWritesTheVersionOnlyIntoAnExistingFolder) {
    test::TemporaryDirectory root;
    // The marker holds the bare version with no line end, as the exact comparison below shows.
    ModelCache::markReady(root.path(), "0.15.2");
    EXPECT_EQ(readFile(root.path() / ".tallowin-models-ready"), "0.15.2");
    ModelCache::markReady(root.path(), "0.16.0");  // replaces the old marker
    EXPECT_EQ(readFile(root.path() / ".tallowin-models-ready"), "0.16.0");
    // markerMatches reads the current marker, so after the replacement the earlier version no
    // longer matches.
    EXPECT_FALSE(ModelCache::markerMatches(root.path(), "0.15.2"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);  // no leftovers

    // markReady on a folder that does not exist must not create it.
    ModelCache::markReady(root.path() / "absent", "0.15.2");
    EXPECT_FALSE(fs::exists(root.path() / "absent"));
    // With no folder at all, markReady must simply return; the test only checks that this call
    // does not throw.
    ModelCache::markReady(std::nullopt, "0.15.2");
}

TEST(ModelCacheTests, RepairRemovesMarkerAndSentinelsOfAnExistingFolderOnly) {
    test::TemporaryDirectory root;
    writeFile(root.path() / ".tallowin-models-ready", "0.15.2");
    writeFile(root.path() / "config.json", "{}");
    writeFile(root.path() / "vocab.json", "{}");

    ::testing::internal::CaptureStderr();
    // Two sentinel names are given but only config.json exists, and the missing metadata.json must
    // not stop the repair. vocab.json is not named, so it must survive. The last argument is only
    // the label shown in the log line.
    ModelCache::repairIncomplete(root.path(), {"config.json", "metadata.json"}, "parakeet-tdt-0.6b-v3");
    ModelCache::repairIncomplete(root.path() / "absent", {"config.json"}, "absent");
    ModelCache::repairIncomplete(std::nullopt, {"config.json"}, "none");
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(fs::exists(root.path() / ".tallowin-models-ready"));
    EXPECT_FALSE(fs::exists(root.path() / "config.json"));
    EXPECT_TRUE(fs::exists(root.path() / "vocab.json"));
    // The log holds exactly one line, so the absent folder and the empty optional were skipped
    // without any message.
    EXPECT_EQ(log,
              "[tallowin-engine] ASR model cache at parakeet-tdt-0.6b-v3 is incomplete — refetching missing files\n");

    // A folder with neither marker nor sentinels is still repaired (and logged) without complaint.
    ::testing::internal::CaptureStderr();
    // Even with nothing left to delete, an existing folder is still logged as incomplete.
    ModelCache::repairIncomplete(root.path(), {"config.json"}, "again");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("at again is incomplete"));
}

TEST(ModelCacheTests, TheBaseDirectoryFollowsXdgDataHome) {
    test::ScopedEnvironment xdg("XDG_DATA_HOME", "/srv/data");
    // The base directory is the Models folder of the application's directory under XDG_DATA_HOME.
    EXPECT_EQ(ModelCache::modelsBaseDirectory(), fs::path("/srv/data/Sonoscribe/Models"));
    EXPECT_EQ(ModelCache::readyMarkerName, ".tallowin-models-ready");
}

}  // namespace
}  // namespace tallowin
