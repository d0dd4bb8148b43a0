/*
 * Checks writeFileContents and readFileContents. A write replaces a file's whole contents, zero
 * bytes included. Writing over a directory, writing into a missing folder, or reading an absent
 * file throws filesystem_error.
 */
#include "Platform/Foundation/FileContents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;

TEST(FoundationFileContents, WritesReplaceAFileWholeAndNeverAFolder) {
    tallowin::test::TemporaryDirectory folder;
    const fs::path file = folder.path() / "voice.bin";
    // The explicit length 12 keeps the embedded zero byte, proving contents are not cut at the
    // first zero.
    writeFileContents(file, std::string("first\0second", 12));
    EXPECT_EQ(readFileContents(file), std::string("first\0second", 12));
    // A shorter write leaves none of the earlier 12 bytes behind.
    writeFileContents(file, "new");
    EXPECT_EQ(readFileContents(file), "new");

    const fs::path occupied = folder.path() / "occupied";
    tallowin::test::writeFile(occupied / "kept.txt", "kept");
    // The directory and its file survive the refused write untouched.
    EXPECT_THROW(writeFileContents(occupied, "bytes"), fs::filesystem_error);
    EXPECT_EQ(readFileContents(occupied / "kept.txt"), "kept");
    EXPECT_THROW(writeFileContents(folder.path() / "missing" / "file", "bytes"), fs::filesystem_error);
    // The two entries expected below are voice.bin and occupied.
    EXPECT_THROW(readFileContents(folder.path() / "absent"), fs::filesystem_error);
    // Nothing temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace sonoscribe
