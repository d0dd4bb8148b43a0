/*
 * Checks HubListing::walk, which takes a starting folder path, a reader that lists one folder's
 * items, a filter that decides which directories to enter, and a visitor called for each file. The
 * tests trace which folders get read and which files get visited, and in what order.
 */
#include "Sonoscribe/HubListing.hpp"

#include <map>

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

// Builds an item from a path and a type, with the remaining two fields fixed at 1 and empty.
HubListingItem item(std::string path, std::string type) { return {std::move(path), std::move(type), 1, {}}; }

TEST(HubListing, walkGoesDepthFirstInListingOrderIntoTheFoldersItIsLetInto) {
    // folders.at throws for any path not listed, so reading "skipped" would fail the test; the
    // symlink "a/link" is neither read nor visited.
    const std::map<std::string, std::vector<HubListingItem>> folders{
        {"", {item("a", "directory"), item("top.json", "file"), item("skipped", "directory"), item("b", "directory")}},
        {"a", {item("a/inner", "directory"), item("a/one.bin", "file"), item("a/link", "symlink")}},
        {"a/inner", {item("a/inner/two.bin", "file")}},
        {"b", {item("b/three.bin", "file")}},
    };
    std::vector<std::string> read;
    std::vector<std::string> visited;
    HubListing::walk(
        "",
        [&](const std::string& path) {
            read.push_back(path);
            return folders.at(path);
        },
        [](const HubListingItem& directory) { return directory.path != "skipped"; },
        [&](const HubListingItem& file) { visited.push_back(file.path); });

    // Each directory is read in full before the items after it: "a/inner" finishes before
    // "a/one.bin", and "b" comes after "top.json".
    EXPECT_EQ(read, (std::vector<std::string>{"", "a", "a/inner", "b"}));
    EXPECT_EQ(visited, (std::vector<std::string>{"a/inner/two.bin", "a/one.bin", "top.json", "b/three.bin"}));
}

TEST(HubListing, walkStartsAtTheFolderItIsGiven) {
    std::vector<std::string> read;
    HubListing::walk(
        "sub/folder",
        [&](const std::string& path) {
            read.push_back(path);
            return std::vector<HubListingItem>{};
        },
        [](const HubListingItem&) { return true; }, [](const HubListingItem&) { FAIL(); });
    EXPECT_EQ(read, std::vector<std::string>{"sub/folder"});
}

}  // namespace
}  // namespace sonoscribe
