/*
 * Tests the constants loader: loading a whole bundle with exact size checks on each binary file,
 * loading a voice by a sanitised name, the safetensors header parser's refusal of bad lengths,
 * types and offsets, and the building of per-layer cache snapshots from a voice file. Failures are
 * compared as whole values through failureOf: kind, message, and the expected and actual numbers
 * carried by the LoadError. Each table row therefore pins the exact error. The fixture rebuilds a
 * minimal valid bundle, and each case starts from it and breaks one thing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Loader = PocketTtsConstantsLoader;
using LoadError = Loader::LoadError;
using test::PocketTtsBundles;
using test::SafetensorsEntry;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

// Used on either side of an invalidSize failure: as the limit that a header length passes, and as
// the saturated end of a tensor whose offset sum would overflow.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// What a failing call threw, for comparing against a table.
struct Failure {
    LoadError::Kind kind;
    std::string message;
    // expected and actual stay 0 for kinds that carry no sizes, such as the malformed and
    // fileNotFound rows.
    std::int64_t expected = 0;
    std::int64_t actual = 0;

    // The defaulted comparison and the stream operator below let EXPECT_EQ compare
    // optional<Failure> values and print both sides on a mismatch.
    bool operator==(const Failure&) const = default;
};

// Prints kind as its integer value.
std::ostream& operator<<(std::ostream& out, const Failure& f) {
    return out << static_cast<int>(f.kind) << " '" << f.message << "' " << f.expected << " " << f.actual;
}

// Runs call and returns what a LoadError carried. If nothing is thrown the result is nullopt, so
// an EXPECT_EQ against a Failure then fails. Exceptions of other types are not caught and escape
// to the test body.
std::optional<Failure> failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const LoadError& error) {
        return Failure{error.kind(), error.message(), error.expected(), error.actual()};
    }
    return std::nullopt;
}

Failure invalidSize(std::string message, std::int64_t expected, std::int64_t actual) {
    return {LoadError::Kind::invalidSize, std::move(message), expected, actual};
}

Failure malformed(std::string message) { return {LoadError::Kind::malformed, std::move(message)}; }

// Raw bytes of count identical floats. For example, floats(32) is a valid bos_emb.bin.
std::string floats(std::size_t count, float value = 0.25f) {
    return PocketTtsBundles::floatBytes(std::vector<float>(count, value));
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    // Writes the smallest bundle that loads: 32 floats of BOS embedding, a 3 x 1024 text embedding
    // table and a tokenizer model. The table loop calls it again to restore whatever file the
    // previous case broke.
    void SetUp() override {
        writeFile(constants() / "bos_emb.bin", floats(32));
        writeFile(constants() / "text_embed_table.bin", floats(3 * 1024));
        writeFile(constants() / "tokenizer.model", PocketTtsBundles::tokenizerModel());
    }
    // load() takes the language folder, while the binary files sit one level deeper in
    // constants_bin.
    fs::path constants() const { return folder.path() / "english" / "constants_bin"; }
    fs::path language() const { return folder.path() / "english"; }

    TemporaryDirectory folder;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsTheBundleAndChecksEveryFileSize) {
    // Trailing bytes short of a whole float are dropped rather than refused, so 32 floats plus 2
    // bytes still yield 32 floats.
    writeFile(constants() / "bos_emb.bin", floats(32, 1.5f) + "xy");  // up to 3 trailing bytes are ignored
    writeFile(constants() / "text_embed_table.bin", floats(3 * 1024, 2) + "z");
    const PocketTtsConstantsBundle bundle = Loader::load(language());
    EXPECT_EQ(bundle.bosEmbedding, std::vector<float>(32, 1.5f));
    EXPECT_EQ(bundle.textEmbedTable.size(), 3u * 1024);
    EXPECT_EQ(bundle.tokenizer.pieces().size(), PocketTtsBundles::vocabulary().size());
    // bos_before_voice.bin is optional: when it is absent, loading still succeeds and the field
    // stays unset.
    EXPECT_FALSE(bundle.bosBeforeVoice);
    writeFile(constants() / "bos_before_voice.bin", floats(1024, 3) + "abc");
    EXPECT_EQ(Loader::load(language()).bosBeforeVoice, std::vector<float>(1024, 3));

    struct Case {
        const char* file;
        std::optional<std::string> content;  // none: removed
        Failure failure;
    };
    // Each row removes or rewrites one file of an otherwise valid bundle. For text_embed_table,
    // expected is the row width 1024 and actual is the float count. 3074 is not a multiple of
    // 1024, and an empty file (0 floats) is refused as well, so the table needs at least one row.
    // The one-byte tokenizer model fails inside the tokenizer, and that failure's message is
    // passed through.
    const Case cases[] = {
        {"bos_emb.bin", std::nullopt, {LoadError::Kind::fileNotFound, "bos_emb"}},
        {"bos_emb.bin", floats(31), invalidSize("bos_emb", 32, 31)},
        {"bos_emb.bin", floats(33), invalidSize("bos_emb", 32, 33)},
        {"text_embed_table.bin", std::nullopt, {LoadError::Kind::fileNotFound, "text_embed_table"}},
        {"text_embed_table.bin", floats(3 * 1024 + 2), invalidSize("text_embed_table", 1024, 3074)},
        {"text_embed_table.bin", "", invalidSize("text_embed_table", 1024, 0)},
        {"tokenizer.model", std::nullopt, {LoadError::Kind::fileNotFound, "tokenizer.model"}},
        {"tokenizer.model", "\x0B", {LoadError::Kind::tokenizerLoadFailed, "SentencePiece model: invalid data"}},
        {"bos_before_voice.bin", floats(1025), invalidSize("bos_before_voice", 1024, 1025)},
    };
    for (const Case& c : cases) {
        // SetUp rewrites only the three required files. bos_before_voice.bin is written valid here
        // so the optional file is present in every case, and its own row can then replace it.
        SetUp();
        writeFile(constants() / "bos_before_voice.bin", floats(1024));
        if (c.content) {
            writeFile(constants() / c.file, *c.content);
        } else {
            // A nullopt content means the file is deleted, which must give fileNotFound naming
            // that file.
            fs::remove(constants() / c.file);
        }
        EXPECT_EQ(failureOf([&] { Loader::load(language()); }), c.failure) << c.file;
    }
}

TEST_F(PocketTtsConstantsLoaderTest, LoadsAPreparedVoiceBySanitisedName) {
    // The assertions below read this voice back as two layers, a sequence length of 3 and an
    // offset of 7.
    writeFile(constants() / "alba.safetensors", PocketTtsBundles::preparedVoice(2, 3, 7));
    // Every spelling must reach alba.safetensors, so dots, slashes, spaces and punctuation are
    // dropped from the name rather than refused.
    for (const char* name : {"alba", "../al.ba/", "al ba!"}) {
        const PocketTtsVoiceData voice = Loader::loadVoice(name, language());
        ASSERT_TRUE(voice.cacheSnapshot) << name;
        // A prepared voice arrives as a cache snapshot only, with no audio prompt to prefill.
        EXPECT_TRUE(voice.audioPrompt.empty());
        EXPECT_EQ(voice.promptLength, 0);
        const PocketTtsVoiceCacheSnapshot& snapshot = *voice.cacheSnapshot;
        EXPECT_EQ(snapshot.cacheSeqLen, 3);
        ASSERT_EQ(snapshot.layers.size(), 2u);
        EXPECT_EQ(snapshot.layers[1].offset, 7);
        // Each layer's cache holds 2 x 3 x 1024 floats. Index 2 * 1024 starts row 2 of the first 3
        // x 1024 block, and 5 * 1024 + 1023 is the last value of row 2 in the second block, where
        // a value and its negation are expected.
        ASSERT_EQ(snapshot.layers[1].cache.size(), 2u * 3 * 1024);
        EXPECT_EQ(snapshot.layers[1].cache[2 * 1024], PocketTtsBundles::voiceKey(1, 2));
        EXPECT_EQ(snapshot.layers[1].cache[5 * 1024 + 1023], -PocketTtsBundles::voiceKey(1, 2));
    }
    // A name that sanitises to nothing is refused as fileNotFound, and the message quotes the raw
    // input.
    EXPECT_EQ(failureOf([&] { Loader::loadVoice("./!", language()); }),
              (Failure{LoadError::Kind::fileNotFound, "invalid voice name: ./!"}));
    // "bob/" cleans to bob, and the error names the file that was looked for.
    EXPECT_EQ(failureOf([&] { Loader::loadVoice("bob/", language()); }),
              (Failure{LoadError::Kind::fileNotFound, "bob.safetensors"}));
}

TEST(PocketTtsSafetensors, RefusesHeadersAndOffsetsOutsideTheFile) {
    // Prefixes the header with its length and appends dataBytes zero bytes. The default of 16 is
    // exactly one [2, 2] F32 tensor.
    const auto file = [](const std::string& header, std::size_t dataBytes = 16) {
        return PocketTtsBundles::safetensorsFile(header, std::string(dataBytes, '\0'));
    };
    const auto entry = [&](const std::string& fields) { return file(R"({"t": {)" + fields + "}}"); };
    const std::string headerTooLong = std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8) + "{}";
    const std::string good = R"("dtype": "F32", "shape": [2, 2])";
    struct Case {
        const char* name;
        std::string data;
        Failure failure;
    };
    // too small: five bytes cannot hold the 8-byte length prefix. past the data: the header is 65
    // characters, so the file is 8 + 65 + 16 = 89 bytes while the entry ends at 8 + 65 + 17 = 90;
    // the file size comes first, then the needed end. The 20-digit offset makes the header 83
    // characters and the file 107 bytes, and the reported end saturates at int64 max instead of
    // wrapping.
    const Case cases[] = {
        {"too small", "12345", invalidSize("v.safetensors: too small", 8, 5)},
        {"header length past Int.max", headerTooLong,
         invalidSize("v.safetensors: header length 9223372036854775808 exceeds Int.max", kInt64Max, 10)},
        {"header past the file", PocketTtsBundles::safetensorsFile("{}", "").substr(0, 9),
         invalidSize("v.safetensors: header overflow", 9, 2)},
        {"not an object", file("[1, 2]"), malformed("v.safetensors: header is not a JSON object")},
        {"no dtype", entry(R"("shape": [1], "data_offsets": [0, 4])"), malformed("v.safetensors: malformed entry 't'")},
        {"three offsets", entry(good + R"(, "data_offsets": [0, 4, 8])"),
         malformed("v.safetensors: malformed entry 't'")},
        {"text in the shape", entry(R"("dtype": "F32", "shape": ["2"], "data_offsets": [0, 4])"),
         malformed("v.safetensors: bad shape for 't'")},
        {"negative shape", entry(R"("dtype": "F32", "shape": [-2], "data_offsets": [0, 4])"),
         malformed("v.safetensors: bad shape for 't'")},
        {"fractional shape", entry(R"("dtype": "F32", "shape": [1.5], "data_offsets": [0, 4])"),
         malformed("v.safetensors: bad shape for 't'")},
        {"text offset", entry(good + R"(, "data_offsets": ["0", 16])"),
         malformed("v.safetensors: bad offsets for 't'")},
        {"negative offset", entry(good + R"(, "data_offsets": [-16, 16])"),
         malformed("v.safetensors: bad offsets for 't'")},
        {"negative span", entry(good + R"(, "data_offsets": [10, 4])"),
         invalidSize("v.safetensors: negative span for 't'", 10, 4)},
        {"past the data", entry(good + R"(, "data_offsets": [0, 17])"),
         invalidSize("v.safetensors: tensor 't' overflows file", 89, 90)},
        {"offset that overflows a sum", entry(good + R"(, "data_offsets": [0, 18446744073709551615])"),
         invalidSize("v.safetensors: tensor 't' overflows file", 107, kInt64Max)},
    };
    // Each input must throw a LoadError. A silent success would make failureOf return nullopt and
    // fail the row.
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { Loader::parseSafetensors(c.data, "v"); }), c.failure) << c.name;
    }
    // The JSON library's own error text after the prefix is not pinned, so only the kind and the
    // prefix are checked.
    const auto broken = failureOf([&] { Loader::parseSafetensors(file("{\"t\": "), "v"); });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->kind, LoadError::Kind::malformed);
    EXPECT_TRUE(broken->message.starts_with("v.safetensors: header JSON parse failed: ")) << broken->message;

    // __metadata__ and the non-object "note" are skipped, which leaves only t. Its byteOffset is
    // absolute in the file, past the 8-byte length and the header.
    const std::string header = R"({"__metadata__": {"format": "pt"}, "note": 3, "t": {)" + good +
                               R"(, "data_offsets": [0, 16]}})";
    const auto tensors = Loader::parseSafetensors(file(header), "v");
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors.at("t").byteOffset, 8 + header.size());
    EXPECT_EQ(tensors.at("t").byteCount, 16u);
    EXPECT_EQ(tensors.at("t").shape, (std::vector<std::int64_t>{2, 2}));
}

TEST_F(PocketTtsConstantsLoaderTest, AssemblesTheSnapshotOnlyFromConsistentLayers) {
    // Starts from a valid set of per-layer tensors, lets change break one thing, and serialises
    // the result. Entries alternate per layer, so index 2i is layer i's cache and 2i + 1 is its
    // offset.
    const auto voice = [](int layers, const std::function<void(std::vector<SafetensorsEntry>&)>& change) {
        std::vector<SafetensorsEntry> entries = PocketTtsBundles::voiceTensors(layers, 4, 4);
        change(entries);
        return PocketTtsBundles::safetensors(entries);
    };
    // Returns a change that renames one entry, so several renames can be combined inside another
    // change.
    const auto rename = [](std::size_t index, std::string name) {
        return [=](std::vector<SafetensorsEntry>& e) { e[index].name = name; };
    };
    const std::string p = "v.safetensors: ";
    struct Case {
        const char* name;
        std::string file;
        Failure failure;
    };
    // Renaming layer 2's pair to layer 3 leaves indices 0, 1 and 3, so the gap reports expected 2
    // and actual 3. A [2, 1, 4, 16, 64] F32 cache needs 2 * 4 * 16 * 64 * 4 = 32768 bytes. The
    // differing-shape row resizes its bytes to 16384 so that only the cross-layer check can fail.
    // An offset is one I64, which needs 8 bytes.
    const Case cases[] = {
        {"no caches", voice(0, [](auto&) {}), invalidSize(p + "no transformer.layers.*.self_attn/cache entries", 1, 0)},
        {"layer gap", voice(3, [&](auto& e) {
             rename(4, "transformer.layers.3.self_attn/cache")(e);
             rename(5, "transformer.layers.3.self_attn/offset")(e);
         }),
         invalidSize(p + "layer indices not contiguous (gap at 2)", 2, 3)},
        {"offset missing", voice(2, [](auto& e) { e.pop_back(); }),
         malformed(p + "cache/offset layer indices differ (caches: [0, 1], offsets: [0])")},
        {"cache shape", voice(1, [](auto& e) { e[0].shape = {2, 1, 8, 16, 32}; }),
         malformed(p + "unexpected cache shape [2, 1, 8, 16, 32]")},
        {"layer shapes differ", voice(2, [](auto& e) { e[2].shape = {2, 1, 2, 16, 64}; e[2].bytes.resize(16384); }),
         malformed(p + "cache shape mismatch at layer 1 ([2, 1, 2, 16, 64] vs [2, 1, 4, 16, 64])")},
        {"cache dtype", voice(1, [](auto& e) { e[0].dtype = "F16"; }),
         malformed(p + "layer 0 cache dtype F16 (want F32)")},
        {"offset shape", voice(1, [](auto& e) { e[1].shape = {2}; }),
         malformed(p + "layer 0 offset shape/dtype unexpected ([2], I64)")},
        {"cache bytes short of the shape", voice(1, [](auto& e) { e[0].bytes.resize(e[0].bytes.size() - 4); }),
         malformed(p + "tensor 'transformer.layers.0.self_attn/cache' holds 32764 bytes but its shape "
                       "[2, 1, 4, 16, 64] needs 32768")},
        {"offset of four bytes", voice(1, [](auto& e) { e[1].bytes.resize(4); }),
         malformed(p + "tensor 'transformer.layers.0.self_attn/offset' holds 4 bytes but its shape [1] needs 8")},
    };
    for (const Case& c : cases) {
        // Every case overwrites the same v.safetensors, so the rows do not depend on each other.
        writeFile(constants() / "v.safetensors", c.file);
        EXPECT_EQ(failureOf([&] { Loader::loadVoice("v", language()); }), c.failure) << c.name;
    }

    // A leading plus in the index is read as layer 1, so the second layer comes from the renamed
    // entry.
    writeFile(constants() / "v.safetensors", voice(2, rename(2, "transformer.layers.+1.self_attn/cache")));
    const PocketTtsVoiceData plus = Loader::loadVoice("v", language());
    ASSERT_EQ(plus.cacheSnapshot->layers.size(), 2u);
    EXPECT_EQ(plus.cacheSnapshot->layers[1].cache.front(), PocketTtsBundles::voiceKey(1, 0));
}

}  // namespace
}  // namespace sonoscribe
