#include "Sonoscribe/RepoFileSelection.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

struct SelectionCase {
    std::optional<std::string> subPath;
    ModelNameSet required;
    bool directory;
    std::string path;
    bool chosen;
};

// Whether a listed path is walked into (directories) or fetched (files).
TEST(RepoFileSelection, choosesTheFoldersToWalkAndTheFilesToFetch) {
    const ModelNameSet bundleAndVocabulary{"Encoder.mlmodelc", "vocab.json"};
    const ModelNameSet eou{"decoder.mlmodelc", "vocab.json"};
    const ModelNameSet lseend{"100ms/ls_eend_ami_100ms.mlmodelc"};
    const std::optional<std::string> top;
    const SelectionCase cases[] = {
        // No sub-path: bundles by their patterns, plain files by ".json" and ".txt".
        {top, bundleAndVocabulary, true, "Encoder.mlmodelc", true},
        {top, bundleAndVocabulary, true, "Encoder.mlmodelc/weights", true},
        {top, bundleAndVocabulary, true, "Encoder.mlpackage", false},
        {top, bundleAndVocabulary, true, "Encoder", false},
        {top, bundleAndVocabulary, false, "Encoder.mlmodelc/weights/weight.bin", true},
        {top, bundleAndVocabulary, false, "Decoder.mlmodelc/model.mil", false},
        {top, bundleAndVocabulary, false, "vocab.json", true},
        {top, bundleAndVocabulary, false, "other/config.json", true},
        {top, bundleAndVocabulary, false, "notes.txt", true},
        {top, bundleAndVocabulary, false, "README.md", false},
        {top, {"extra.bin"}, false, "extra.bin", false},  // a plain file of another suffix is not listed
        // Nothing required: the whole repository.
        {top, {}, true, "anything", true},
        {top, {}, false, "README.md", true},
        // A sub-path: everything below it with ".json", ".model" or ".bin", and the required bundles.
        {"160ms", eou, true, "160ms", true},
        {"160ms", eou, true, "160ms/other.mlmodelc", true},
        {"160ms", eou, true, "320ms", false},
        {"160ms", eou, true, "160msx", false},
        {"160ms", eou, false, "160ms/decoder.mlmodelc/model.mil", true},
        {"160ms", eou, false, "160ms/other.mlmodelc/metadata.json", true},
        {"160ms", eou, false, "160ms/other.mlmodelc/model.mil", false},
        {"160ms", eou, false, "160ms/tokenizer.model", true},
        {"160ms", eou, false, "160ms/notes.txt", false},
        {"160ms", eou, false, "320ms/decoder.mlmodelc/coremldata.bin", false},
        {"160ms", eou, false, "vocab.json", false},  // the root is listed only for missing plain files
        {"160ms", {}, false, "README.md", true},
        // A two-level sub-path: the folders on the way to a required bundle are walked.
        {"optimized/ami", lseend, true, "optimized", true},
        {"optimized/ami", lseend, true, "optimized/ami/100ms", true},
        {"optimized/ami", lseend, true, "optimized/ch", false},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.subPath.value_or("<top>") + " " + (c.directory ? "directory " : "file ") + c.path);
        const RepoFileSelection selection(c.subPath, c.required);
        EXPECT_EQ(c.directory ? selection.descendsInto(c.path) : selection.keepsFile(c.path), c.chosen);
    }
}

TEST(RepoFileSelection, plainRequiredFilesTheSubFolderLacksAreLookedForAtTheRoot) {
    const RepoFileSelection selection("160ms", {"decoder.mlmodelc", "model.mlpackage", "vocab.json", "sub/extra.txt"});
    EXPECT_EQ(selection.rootFilesMissingFrom({"160ms/decoder.mlmodelc/coremldata.bin"}),
              (ModelNameSet{"extra.txt", "vocab.json"}));
    EXPECT_EQ(selection.rootFilesMissingFrom({"160ms/vocab.json", "160ms/deep/extra.txt"}), ModelNameSet{});
    EXPECT_TRUE(RepoFileSelection::isMissingRootFile("vocab.json", {"vocab.json"}));
    EXPECT_TRUE(RepoFileSelection::isMissingRootFile("nested/vocab.json", {"vocab.json"}));
    EXPECT_FALSE(RepoFileSelection::isMissingRootFile("vocab.json.bak", {"vocab.json"}));
}

TEST(RepoFileSelection, localPathsLoseTheSubPathOnly) {
    const RepoFileSelection below("160ms", {});
    EXPECT_EQ(below.localPath("160ms/decoder.mlmodelc/model.mil"), "decoder.mlmodelc/model.mil");
    EXPECT_EQ(below.localPath("vocab.json"), "vocab.json");
    EXPECT_EQ(below.localPath("160msx/a.json"), "160msx/a.json");
    EXPECT_EQ(RepoFileSelection(std::nullopt, {}).localPath("160ms/a.json"), "160ms/a.json");
}

}  // namespace
}  // namespace sonoscribe
