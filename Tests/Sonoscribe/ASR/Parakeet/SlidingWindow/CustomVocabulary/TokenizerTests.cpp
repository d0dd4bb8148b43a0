/*
 * Checks the BPE loader and encoder against the committed fixture tokenizer and against small
 * tokenizer.json files written into temporary folders. It then checks that CtcTokenizer, built on
 * the same file, reports each loader failure under its own error kinds and encodes with and
 * without the word-boundary mark. Table-driven tests run each case under SCOPED_TRACE so a failure
 * names its case. TokenizerFile writes the file when it is constructed, so a tokenizer must be
 * loaded from its folder while that object is alive.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/TestSupport.hpp"
#include "TokenizerFixture.hpp"

namespace sonoscribe {
namespace {

using Ids = std::vector<std::int64_t>;

TEST(BpeTokenizerTest, encodesTheCommittedTokenizer) {
    const auto tokenizer = BpeTokenizer::load(test::tokenizerFixtureDirectory());
    // For "abc", the rule (a, b) ranks before (b, c), so ab merges first into 5 and c stays 4. For
    // "aaa", (a, a) merges the leftmost pair into 7 and leaves a lone a, 2. With the boundary flag
    // set, each word gets the mark, so "Hello World" becomes ▁hello 16 and ▁world 24, and empty
    // text becomes the mark 1 alone.
    const struct {
        const char* name;
        std::string text;
        bool boundary;
        Ids ids;
    } cases[] = {
        {"rank order: (a, b) before (b, c)", "abc", false, {5, 4}},
        {"overlapping pairs merge from the left", "aaa", false, {7, 2}},
        {"words lowercased, spaces as marks", "Hello World", true, {16, 24}},
        {"full-width letters become plain", "\uFF21\uFF22", false, {5}},
        {"ligature split by NFKC, added token wins", "\uFB01", false, {30}},
        {"a tab stays its own unknown symbol", "a\tb", false, {2, 0, 3}},
        {"no-break space becomes a mark", "hello\u00A0world", true, {16, 24}},
        {"empty text with boundary", "", true, {1}},
        {"empty text without boundary", "", false, {}},
        {"unknown letters", "Q", false, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer->encode(c.text, false, c.boundary), c.ids);
        EXPECT_EQ(tokenizer->encode(c.text, true, c.boundary), c.ids);  // no special tokens are ever added
    }
    // Merge entries without two pieces are skipped; two spaces leave the second piece with a leading space.
    EXPECT_EQ(tokenizer->merges().size(), 17u);
    // The pair compares both pieces, so the leading space kept on the second piece must match
    // exactly.
    EXPECT_EQ(tokenizer->merges()[14], (std::pair<std::string, std::string>{"x", " y"}));
    EXPECT_EQ(tokenizer->addedTokens().size(), 3u);  // the entry without an id is skipped
}

// Writes a tokenizer.json whose model is `model` (and root members `extra`) into a new folder.
struct TokenizerFile {
    // The directory member is constructed before this body runs, so the folder already exists when
    // the file is written.
    explicit TokenizerFile(const std::string& content) {
        tallowin::test::writeFile(directory.path() / "tokenizer.json", content);
    }
    tallowin::test::TemporaryDirectory directory;
};

// extra is spliced in after the model object's closing brace and before the root's, so it must
// begin with a comma, as in `, "added_tokens": [...]`. With extra empty, the result is just
// {"model": {"type": "BPE", "vocab": V, "merges": M}}.
std::string bpeModel(const std::string& vocab, const std::string& merges, const std::string& extra = "") {
    return R"({"model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": )" + merges + "}" + extra + "}";
}

TEST(BpeTokenizerTest, comparesPiecesByCanonicalEquivalence) {
    // The file spells é decomposed; the text spells it precomposed.
    const TokenizerFile file(bpeModel(R"({"caf": 1, "e\u0301": 2, "cafe\u0301": 3, "<unk>": 9})",
                                      R"(["caf e\u0301"])"));
    const auto tokenizer = BpeTokenizer::load(file.directory.path());
    // Each of c, a and f falls back to <unk> 9, while the precomposed é still matches the
    // decomposed piece 2.
    EXPECT_EQ(tokenizer->encode("caf\u00E9", false, false), (Ids{9, 9, 9, 2}));  // no merges reach "caf"
    const TokenizerFile merged(bpeModel(R"({"c": 1, "a": 2, "\u00E9": 4, "ca": 5, "ca\u00E9": 6})",
                                        R"(["c a", "ca e\u0301"])"));
    // Input is lowercased first, so CA followed by É becomes c, a, é. The rule c a gives ca, and
    // the rule spelled with the decomposed é then joins ca and é into 6.
    EXPECT_EQ(BpeTokenizer::load(merged.directory.path())->encode("CA\u00C9", false, false), (Ids{6}));
}

// The unknown id comes from an added "<unk>" if one is present, then from the vocabulary's
// "<unk>", and otherwise is 0. An added_tokens array holding a non-object entry leaves the
// vocabulary's 3 in force, even though that array's first entry names <unk> as 7.
TEST(BpeTokenizerTest, unknownSymbolsFallBackInOrder) {
    const struct {
        const char* name;
        std::string content;
        Ids ids;
    } cases[] = {
        {"added <unk> first", bpeModel(R"({"<unk>": 3})", "[]", R"(, "added_tokens": [{"content": "<unk>", "id": 7}])"),
         {7}},
        {"then the vocabulary's", bpeModel(R"({"<unk>": 3})", "[]"), {3}},
        {"else 0", bpeModel(R"({"a": 5})", "[]"), {0}},
        {"added tokens of another form are ignored",
         bpeModel(R"({"<unk>": 3})", "[]", R"(, "added_tokens": [{"content": "<unk>", "id": 7}, 1])"), {3}},
        {"a later added token replaces an earlier one",
         bpeModel(R"({})", "[]",
                  R"(, "added_tokens": [{"content": "<unk>", "id": 7}, {"content": "<unk>", "id": 8}])"),
         {8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TokenizerFile file(c.content);
        // No vocabulary here holds "z", so the result is only the chosen unknown id.
        EXPECT_EQ(BpeTokenizer::load(file.directory.path())->encode("z", false, false), c.ids);
    }
}

// Each file must make load throw its Error with this exact message. The type check is
// case-sensitive. A vocab value that is a string or a fractional number counts as a missing vocab,
// and merges written as arrays of two strings count as missing merges.
TEST(BpeTokenizerTest, refusesFilesItCannotUse) {
    const struct {
        std::string content;
        std::string message;
    } cases[] = {
        {"[1, 2]", "Invalid JSON: Root is not a dictionary"},
        {"{}", "Missing required field: model"},
        {R"({"model": []})", "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": 1, "vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": "Unigram"}})", "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})",
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {bpeModel(R"({"a": "1"})", "[]"), "Missing required field: model.vocab"},
        {bpeModel(R"({"a": 1.5})", "[]"), "Missing required field: model.vocab"},
        {bpeModel(R"({"a": 1})", R"([["a", "b"]])"), "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {}}})", "Missing required field: model.merges"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const TokenizerFile file(c.content);
        try {
            BpeTokenizer::load(file.directory.path());
            ADD_FAILURE() << "loaded";
        } catch (const BpeTokenizer::Error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        // The CTC tokenizer wraps every loader failure.
        try {
            // CtcTokenizer prefixes the loader's message and reports initializationFailed.
            CtcTokenizer::load(file.directory.path());
            ADD_FAILURE() << "loaded";
        } catch (const CtcTokenizer::Error& error) {
            EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::initializationFailed);
            EXPECT_EQ(error.what(), "Failed to initialize HuggingFace tokenizer: " + c.message);
        }
    }
    // Truncated JSON is not turned into an Error; the parser's parse_error comes through
    // unchanged.
    const TokenizerFile syntax("{\"model\": ");
    EXPECT_THROW(BpeTokenizer::load(syntax.directory.path()), nlohmann::json::parse_error);

    // A folder without tokenizer.json gives fileNotFound with the file's full path, while
    // CtcTokenizer gives tokenizerNotFound.
    const tallowin::test::TemporaryDirectory empty;
    try {
        BpeTokenizer::load(empty.path());
        ADD_FAILURE() << "loaded";
    } catch (const BpeTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), BpeTokenizer::Error::Kind::fileNotFound);
        EXPECT_EQ(error.what(), "tokenizer.json not found at " + (empty.path() / "tokenizer.json").string());
    }
    try {
        CtcTokenizer::load(empty.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(error.what(), "tokenizer.json not found at " + empty.path().string());  // the folder
    }
}

// encode adds the boundary mark, so "Hello" lowercased becomes ▁hello 16, while without the mark
// it splits into he 12 and llo 14. encodeVariants lists the encoding with the mark first and the
// one without it second, and yields a single variant when both are the same.
TEST(CtcTokenizerTest, encodesWithAndWithoutBoundary) {
    const auto tokenizer = CtcTokenizer::load(test::tokenizerFixtureDirectory());
    EXPECT_EQ(tokenizer->encode("Hello"), (Ids{16}));
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("Hello"), (Ids{12, 14}));
    const struct {
        std::string text;
        std::vector<Ids> variants;
    } cases[] = {
        {"hello", {{16}, {12, 14}}},
        {"", {{1}, {}}},
        {"z", {{0}}},  // "▁z" merges into one unknown piece, as "z" alone is unknown: one variant
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer->encodeVariants(c.text), c.variants);
    }
}

// With XDG_DATA_HOME pointing at a temporary folder, load() with no argument looks in
// Sonoscribe/Models/ under that folder, inside the folder named for parakeetCtc110m. It fails
// while that folder is empty and succeeds once the fixture file is copied in.
TEST(CtcTokenizerTest, defaultFolderIsTheSmallCtcModels) {
    const tallowin::test::TemporaryDirectory data;
    const tallowin::test::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().c_str());
    const auto folder = data.path() / "Sonoscribe" / "Models" / Repo(Repo::parakeetCtc110m).folderName();
    try {
        CtcTokenizer::load();
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.what(), "tokenizer.json not found at " + folder.string());
    }
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(test::tokenizerFixtureDirectory() / "tokenizer.json", folder / "tokenizer.json");
    // With the boundary mark, "world" is the single piece ▁world, 24.
    EXPECT_EQ(CtcTokenizer::load()->encode("world"), (Ids{24}));
}

}  // namespace
}  // namespace sonoscribe
