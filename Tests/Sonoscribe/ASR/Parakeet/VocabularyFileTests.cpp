/*
 * Tests reading vocab.json into a map from id to piece. An object contributes each key that parses
 * as a decimal id, sign included, and skips the other keys; an array numbers its strings from 0.
 * Any other content fails with an AsrModelsError of kind loadingFailed and one fixed message. A
 * missing file fails with a not-found message.
 */
#include "Sonoscribe/ASR/Parakeet/VocabularyFile.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

TEST(VocabularyFileTest, ObjectsByDecimalIdAndArraysByPosition) {
    struct Case {
        const char* content;
        Vocabulary expected;
    };
    const std::vector<Case> cases = {
        {R"({"0": "<unk>", "1": "▁a", "x": "skipped", "-2": "minus"})", {{0, "<unk>"}, {1, "▁a"}, {-2, "minus"}}},
        {R"({"+7": "seven", " 8": "spaced", "9223372036854775808": "too big"})", {{7, "seven"}}},
        {R"(["a", "b", "c"])", {{0, "a"}, {1, "b"}, {2, "c"}}},
        {"{}", {}},
        {"[]", {}},
    };
    tallowin::test::TemporaryDirectory folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        tallowin::test::writeFile(folder.path() / "vocab.json", c.content);
        EXPECT_EQ(VocabularyFile::read(folder.path() / "vocab.json"), c.expected);
    }
}

TEST(VocabularyFileTest, AnythingElseIsRefusedWithItsReason) {
    tallowin::test::TemporaryDirectory folder;
    const auto path = folder.path() / "vocab.json";
    // A bare number, an array or object holding a non-string, a JSON string, text that is not JSON
    // and an empty file all give the same message.
    for (const char* content : {"42", R"(["a", 1])", R"({"0": "a", "1": 2})", "\"text\"", "not json", ""}) {
        SCOPED_TRACE(content);
        tallowin::test::writeFile(path, content);
        try {
            VocabularyFile::read(path);
            ADD_FAILURE() << "read";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(std::string(error.what()),
                      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        }
    }
    try {
        VocabularyFile::read(folder.path() / "vocabulary.json");
        ADD_FAILURE() << "read a missing file";
    } catch (const AsrModelsError& error) {
        // The message quotes vocab.json and the full path that was asked for.
        EXPECT_EQ(std::string(error.what()),
                  "ASR model 'vocab.json' not found at: " + (folder.path() / "vocabulary.json").string());
    }
}

}  // namespace
}  // namespace sonoscribe
