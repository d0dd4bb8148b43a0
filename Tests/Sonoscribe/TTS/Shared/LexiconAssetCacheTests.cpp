/*
 * Tests the lexicon cache, which reads us_lexicon_cache.json from a folder and keeps only the
 * tokens found in an allowed set. It exposes the "lower" table as `word` and the "caseSensitive"
 * table under its own name. The first test gives each JSON input its own temporary folder and a
 * fresh cache, then checks the error prefix and both resulting tables. The second test checks when
 * a call rereads the file. Once a load leaves a non-empty "caseSensitive" table, later calls leave
 * the cache as it is; while that table is empty, each call reads the file again.
 */
#include "Sonoscribe/TTS/Shared/LexiconAssetCache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "Sonoscribe/TTS/Shared/TTSError.hpp"
#include "Support/TestSupport.hpp"

namespace fs = std::filesystem;
using sonoscribe::LexiconAssetCache;
using sonoscribe::TTSError;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using Table = LexiconAssetCache::Table;

namespace {

// Writes under the one file name the cache looks for, so each case only supplies the contents.
void writeLexicon(const fs::path& folder, const std::string& json) {
    writeFile(folder / "us_lexicon_cache.json", json);
}

// The description of the TTSError the load throws; "" when it succeeds.
std::string loadError(LexiconAssetCache& cache, const fs::path& folder,
                      const std::unordered_set<std::string>& allowed) {
    // Any exception other than TTSError escapes and fails the test; every TTSError here must be of
    // kind processingFailed.
    try {
        cache.ensureLoaded(folder, allowed);
        return "";
    } catch (const TTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
        return error.what();
    }
}

}  // namespace

TEST(LexiconAssetCacheTest, FilesAndFilters) {
    // Parse and shape errors share this prefix, and the rest of the text comes from the parser, so
    // those cases compare only the prefix.
    const char* failed = "Processing failed: Failed to load lexicon cache: ";
    const char* noEntries = "Processing failed: us_lexicon_cache.json had no entries within the allowed token set";
    struct Case {
        const char* name;
        const char* json;
        std::unordered_set<std::string> allowed;
        std::string errorPrefix;  // "" for success
        // Expected tables after the call, failed ones included; a fresh cache that fails keeps
        // both empty.
        Table lower;
        Table caseSensitive;
    };
    // Worked case one, with allowed {h ə l oʊ b ɑ}: "hello" loses "x" but keeps both "l" in order.
    // "zzz" keeps its key with no tokens, and the unknown "other" key is ignored. An empty allowed
    // set still succeeds because the words stay. An empty "lower" table gives the no-entries error
    // even when "caseSensitive" has words.
    const Case cases[] = {
        {"filtered in order, duplicates kept, emptied words stay",
         R"({"lower": {"hello": ["h", "ə", "x", "l", "l", "oʊ"], "zzz": ["x"]},
             "caseSensitive": {"Bob": ["b", "ɑ", "b"]}, "other": 1})",
         {"h", "ə", "l", "oʊ", "b", "ɑ"},
         "",
         {{"hello", {"h", "ə", "l", "l", "oʊ"}}, {"zzz", {}}},
         {{"Bob", {"b", "ɑ", "b"}}}},
        {"an empty allowed set still loads", R"({"lower": {"a": ["ə"]}, "caseSensitive": {}})", {}, "",
         {{"a", {}}}, {}},
        {"empty lower table", R"({"lower": {}, "caseSensitive": {"A": ["ə"]}})", {"ə"}, noEntries, {}, {}},
        {"no caseSensitive key", R"({"lower": {"a": ["ə"]}})", {"ə"}, failed, {}, {}},
        {"a token that is no text", R"({"lower": {"a": [1]}, "caseSensitive": {}})", {"ə"}, failed, {}, {}},
        {"a word that is no array", R"({"lower": {"a": "ə"}, "caseSensitive": {}})", {"ə"}, failed, {}, {}},
        {"not JSON", "{\"lower\": ", {"ə"}, failed, {}, {}},
        {"not an object", "[]", {"ə"}, failed, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        writeLexicon(folder.path(), c.json);
        LexiconAssetCache cache;
        const std::string error = loadError(cache, folder.path(), c.allowed);
        if (c.errorPrefix.empty()) {
            EXPECT_EQ(error, "");
        } else {
            // rfind with position 0 is a starts-with test; streaming the error shows the full text
            // when it fails.
            EXPECT_EQ(error.rfind(c.errorPrefix, 0), 0u) << error;
        }
        EXPECT_EQ(cache.lexicons().word, c.lower);
        EXPECT_EQ(cache.lexicons().caseSensitive, c.caseSensitive);
    }
}

TEST(LexiconAssetCacheTest, ReloadRules) {
    TemporaryDirectory first;
    TemporaryDirectory second;
    writeLexicon(first.path(), R"({"lower": {"a": ["ə", "x"]}, "caseSensitive": {"A": ["x"]}})");

    LexiconAssetCache cache;
    // The missing folder fails without marking the cache loaded, so the next call still reads the
    // first folder.
    EXPECT_EQ(loadError(cache, first.path() / "missing", {"ə"}),
              "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    // Loads a→{ə} (the "x" is filtered out) and A→{}, which leaves the "caseSensitive" table
    // non-empty by key, although its one word has no tokens.
    ASSERT_EQ(loadError(cache, first.path(), {"ə"}), "");
    // A non-empty "caseSensitive" table: later calls touch nothing, whatever folder or tokens they pass.
    fs::remove(first.path() / "us_lexicon_cache.json");
    // Succeeds with no file in the second folder, and `word` keeps the tokens filtered by the
    // first allowed set, so the file was not read.
    EXPECT_EQ(loadError(cache, second.path(), {"x"}), "");
    EXPECT_EQ(cache.lexicons().word, (Table{{"a", {"ə"}}}));

    // An empty "caseSensitive" table: every call reads the file again, with its own allowed set.
    LexiconAssetCache rereading;
    writeLexicon(second.path(), R"({"lower": {"a": ["ə", "x"]}, "caseSensitive": {}})");
    ASSERT_EQ(loadError(rereading, second.path(), {"ə"}), "");
    ASSERT_EQ(loadError(rereading, second.path(), {"x"}), "");
    // The second call, with allowed {x}, replaced a→{ə} by a→{x}, so each reread filters with its
    // own set.
    EXPECT_EQ(rereading.lexicons().word, (Table{{"a", {"x"}}}));
    // A missing file or an empty filtered table keeps the tables; an undecodable file empties them.
    EXPECT_NE(loadError(rereading, first.path(), {"ə"}), "");
    writeLexicon(second.path(), R"({"lower": {}, "caseSensitive": {}})");
    // An empty "lower" table gives the no-entries error; the tables from the previous successful
    // load remain.
    EXPECT_NE(loadError(rereading, second.path(), {"x"}), "");
    EXPECT_EQ(rereading.lexicons().word, (Table{{"a", {"x"}}}));
    writeLexicon(second.path(), "not json");
    EXPECT_NE(loadError(rereading, second.path(), {"x"}), "");
    EXPECT_TRUE(rereading.lexicons().word.empty());
}
