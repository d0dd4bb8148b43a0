/*
 * Tests JSONDocument's depth guard and error text, then holds every reader of outside JSON in the
 * program to the same hostile shapes. parse, parseOrdered and checkDepth accept nesting up to
 * depthLimit. Past it they throw a parse_error naming the source and the byte of the first bracket
 * too deep. Errors quote only a short excerpt of a long token. HostileJSONReaders writes each
 * shape where its reader looks, under a fresh temporary directory that also serves as HOME. It
 * checks that the reader throws its own error type about the content, not about a missing file.
 */
#include "Platform/Foundation/JSONDocument.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EngineCore/IPC/Wire.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Sonoscribe/ASR/Cohere/CoherePipeline.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/ASR/Parakeet/VocabularyFile.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonoscribe/HubListing.hpp"
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieModelConfig.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieCharTokenizer.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieMandarinTokenizer.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonoscribe/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonoscribe/TTS/Shared/TTSError.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Support/G2PModelAccess.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

// Reserves once, then appends piece count times; a count of 0 gives an empty string.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// A depth of 3 gives "[[[]]]".
std::string nestedArrays(std::size_t depth) { return repeated("[", depth) + repeated("]", depth); }

// Hostile versions of a JSON file: a few hundred kilobytes nested a few hundred thousand levels deep, where a
// reader expects a flat document or a scalar.
struct Shape {
    // Label used in SCOPED_TRACE so a failure names the shape.
    const char* name;
    std::string text;
};

// Built once on first use as a function-local static and shared by both test suites, since the
// largest text is 600000 bytes. The last shape pins the boundary at exactly one level past
// depthLimit.
const std::vector<Shape>& hostileShapes() {
    static const std::vector<Shape> shapes{
        {"deep arrays, the whole file", nestedArrays(300000)},
        {"deep objects, the whole file", repeated("{\"a\":", 100000) + "0" + repeated("}", 100000)},
        {"a deep value after a key", "{\"key\": " + nestedArrays(100000) + "}"},
        {"a deep value after an element", "[1, " + nestedArrays(100000) + "]"},
        {"unclosed arrays", repeated("[", 200000)},
        {"one level past the limit", nestedArrays(JSONDocument::depthLimit + 1)},
    };
    return shapes;
}

TEST(JSONDocument, NestingIsRefusedPastTheLimitNamingTheSourceAndTheDepth) {
    const std::size_t limit = JSONDocument::depthLimit;
    // Exactly depthLimit levels parse and dump back unchanged, so the limit itself is allowed.
    EXPECT_EQ(JSONDocument::parse(nestedArrays(limit), "x.json").dump(), nestedArrays(limit));
    const nlohmann::ordered_json objects =
        JSONDocument::parseOrdered(repeated("{\"b\":1,\"a\":", limit) + "0" + repeated("}", limit), "x.json");
    // parseOrdered keeps keys in the order written, so "b" stays ahead of "a".
    EXPECT_EQ(objects.begin().key(), "b");
    // Brackets in strings, escaped quotes included, are text.
    const std::string inString = "[\"" + repeated("[{", 1000) + "\\\"\\\\" + repeated("[", 1000) + "\"]";
    // The depth check must follow string state through escaped quotes and backslashes. The 2000
    // brackets inside the string then leave a one-element array.
    EXPECT_EQ(JSONDocument::parse(inString, "x.json").size(), 1U);

    for (const Shape& shape : hostileShapes()) {
        SCOPED_TRACE(shape.name);
        // The error points at the bracket that goes one level too deep.
        std::size_t position = 0;
        // Counts opening brackets until depthLimit + 1 have been seen; position ends one past that
        // bracket, which is the 1-based byte the parser reports. With a limit of 2, "[[[" stops
        // with position 3. The scan ignores strings, which is valid because no shape has brackets
        // inside a string.
        for (std::size_t opened = 0; opened <= limit; ++position) {
            if (shape.text[position] == '[' || shape.text[position] == '{') ++opened;
        }
        // The literal 512 matches only while depthLimit is 512.
        const std::string expected = "[json.exception.parse_error.101] parse error at byte " +
                                     std::to_string(position) +
                                     ": models/x.json: arrays and objects nested deeper than 512 levels";
        using Parse = void (*)(std::string_view);
        // Static so the captureless lambdas can use it without capturing anything.
        static constexpr std::string_view source = "models/x.json";
        for (const Parse parse : {+[](std::string_view text) { (void)JSONDocument::parse(text, source); },
                                  +[](std::string_view text) { (void)JSONDocument::parseOrdered(text, source); },
                                  +[](std::string_view text) { JSONDocument::checkDepth(text, source); }}) {
            try {
                parse(shape.text);
                ADD_FAILURE() << "accepted";
            } catch (const nlohmann::json::parse_error& error) {
                // All three entry points must produce identical message text.
                EXPECT_EQ(error.what(), expected);
            }
        }
    }
}

TEST(JSONDocument, ErrorsKeepTheirKindAndQuoteOnlyAnExcerpt) {
    // The unclosed string token is a quote plus 100000 letters, 100001 bytes in all. The message
    // reports that length instead of quoting the token.
    const std::string longToken = "{\"a\": \"" + std::string(100000, 't');  // a string never closed
    const std::string longNumber = "[1" + std::string(100000, '0') + "]";
    try {
        (void)JSONDocument::parse(longToken, "x.json");
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& error) {
        EXPECT_LT(std::strlen(error.what()), 400U) << error.what();
        EXPECT_NE(std::string(error.what()).find("(100001 bytes)"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("missing closing quote"), std::string::npos) << error.what();
        // errorText gives the message from "parse error at byte" onward, without the exception tag
        // that what() starts with, and also keeps it short.
        EXPECT_LT(JSONDocument::errorText(error).size(), 400U);
        const std::string text = JSONDocument::errorText(error);
        EXPECT_TRUE(text.starts_with("parse error at byte")) << text;
    }
    try {
        (void)JSONDocument::parseOrdered(longNumber, "x.json");
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::out_of_range& error) {
        EXPECT_LT(std::strlen(error.what()), 400U) << error.what();
    }
    // A short quote stays exactly as the parser wrote it.
    EXPECT_EQ(tallowin::test::errorText([] { (void)JSONDocument::parse("{\"a\": tru}", "x.json"); }),
              tallowin::test::errorText([] {
                  // The reference text comes from plain nlohmann::json::parse. For this short
                  // syntax error JSONDocument must add nothing and cut nothing.
                  const nlohmann::json value = nlohmann::json::parse("{\"a\": tru}");
                  (void)value;
              }));
}

// Every reader of outside JSON refuses each hostile shape with its own error, whole and under the sanitizers.
class HostileJSONReaders : public ::testing::Test {
protected:
    // Runs read and requires it to throw Error. Accepting the text, or throwing any other
    // std::exception, is reported as a failure with the message.
    template <typename Error>
    static void expectRefused(const std::function<void()>& read) {
        try {
            read();
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            // Refused for what the file holds, not for want of one.
            const std::string text = error.what();
            // These words would mean the reader failed to find its file rather than refusing what
            // was in it.
            EXPECT_EQ(text.find("not found"), std::string::npos) << text;
            EXPECT_EQ(text.find("Missing"), std::string::npos) << text;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "refused with another error: " << error.what();
        }
    }

    // Writes text at a path relative to this test's temporary directory and returns the full path.
    fs::path file(const fs::path& relative, const std::string& text) const {
        const fs::path path = directory_.path() / relative;
        writeFile(path, text);
        return path;
    }

    // gtest builds a fresh fixture for each test, so every test gets an empty directory.
    TemporaryDirectory directory_;
};

TEST_F(HostileJSONReaders, EachRefusesDeepNestingWithItsOwnError) {
    using ParseError = nlohmann::json::parse_error;
    const fs::path folder = directory_.path();
    // HOME points into the temporary directory, so readers that look under HOME find the files
    // written below and nothing else.
    ScopedEnvironment home("HOME", folder.c_str());
    ScopedEnvironment ci("CI", nullptr);
    // The G2P vocabulary and lexicon cache readers find their files here, under the redirected
    // HOME.
    const fs::path kokoro = folder / ".cache" / "sonoscribe" / "Models" / "kokoro";
    // The Mandarin tokenizer reads three small dictionaries before its token map.
    file("mandarin/mandarin_phoneme_pinyin_dict.json", "{}");
    file("mandarin/mandarin_phoneme_tone_dict.json", "{}");
    file("mandarin/mandarin_phoneme_ascii_letter_dict.json", "{}");

    struct Reader {
        const char* name;
        // Feeds one text to one or more readers, each checked by expectRefused with the error type
        // that reader throws.
        std::function<void(const std::string&)> refuses;
    };
    const std::vector<Reader> readers{
        {"host line", [](const std::string& text) {
             // The same host line is decoded both as a core message and as an engine message.
             expectRefused<tallowin::WireError>([&] { tallowin::Wire::decodeCore(text); });
             expectRefused<tallowin::WireError>([&] { tallowin::Wire::decodeEngine(text); });
         }},
        {"hub listing", [](const std::string& text) {
             expectRefused<ParseError>([&] { HubListing::parse(text, "api/models/x/tree/main"); });
         }},
        {"bundle metadata.json", [](const std::string& text) {
             expectRefused<mil::RuntimeError>([&] { mil::ModelBundle::parseMetadata(text, "M"); });
         }},
        {"package Manifest.json", [&](const std::string& text) {
             const fs::path manifest = file("P.mlpackage/Manifest.json", text);
             // An empty model.mlmodel completes the package, so compileModel fails on the manifest
             // rather than on a missing part.
             file("P.mlpackage/Data/com.apple.CoreML/model.mlmodel", "");
             expectRefused<MLModelError>([&] { MLModel::compileModel(manifest.parent_path()); });
         }},
        {"streaming metadata.json", [&](const std::string& text) {
             const fs::path metadata = file("metadata.json", text);
             expectRefused<ParseError>([&] { NemotronStreamingConfig::fromFile(metadata); });
             expectRefused<ParseError>([&] { NemotronMultilingualStreamingConfig::fromFile(metadata); });
         }},
        {"transducer vocabularies", [&](const std::string& text) {
             const fs::path vocabulary = file("parakeet-tdt-0.6b-v3/parakeet_vocab.json", text);
             expectRefused<AsrModelsError>([&] { VocabularyFile::read(vocabulary); });
             expectRefused<AsrModelsError>(
                 [&] { AsrModels::loadVocabulary(vocabulary.parent_path(), AsrModelVersion::v3); });
         }},
        {"streaming tokenizer", [&](const std::string& text) {
             // Constructing the tokenizer is what reads the file; the temporary is then discarded.
             expectRefused<ParseError>([&] { Tokenizer(file("tokenizer.json", text)); });
         }},
        {"BPE tokenizer.json", [&](const std::string& text) {
             const fs::path tokenizer = file("bpe/tokenizer.json", text);
             expectRefused<ParseError>([&] { BpeTokenizer::load(tokenizer.parent_path()); });
         }},
        {"Qwen3 vocabulary", [&](const std::string& text) {
             file(fs::path("qwen3") / Qwen3AsrModels::vocabularyFileName, text);
             expectRefused<ParseError>([&] { Qwen3AsrModels::loadVocabulary(folder / "qwen3"); });
         }},
        {"Cohere vocab.json", [&](const std::string& text) {
             const fs::path vocabulary = file("cohere/vocab.json", text);
             expectRefused<ParseError>([&] { CoherePipeline::loadVocabulary(vocabulary.parent_path()); });
         }},
        {"Paraformer vocab.json", [&](const std::string& text) {
             expectRefused<ASRError>(
                 [&] { ParaformerModels::loadVocabulary(file("paraformer/vocab.json", text).parent_path()); });
         }},
        {"custom vocabulary", [&](const std::string& text) {
             expectRefused<ParseError>([&] { CustomVocabularyContext::load(file("terms.json", text)); });
         }},
        {"PLDA parameters", [&](const std::string& text) {
             expectRefused<ParseError>(
                 [&] { OfflineDiarizerModels::loadPLDAPsi(file("plda/plda-parameters.json", text).parent_path()); });
         }},
        {"LS-EEND metadata", [](const std::string& text) {
             expectRefused<ParseError>([&] { LSEENDMetadata::decode(text); });
         }},
        {"Kokoro vocab.json", [&](const std::string& text) {
             expectRefused<ParseError>([&] { KokoroAneVocab::load(file("kokoro/vocab.json", text)); });
         }},
        {"G2P vocabulary", [&](const std::string& text) {
             writeFile(kokoro / "g2p_vocab.json", text);
             // make builds the model through test access, and loadIfNeeded reads the vocabulary
             // just written under HOME.
             expectRefused<ParseError>([&] { G2PModelTestAccess::make()->loadIfNeeded(); });
         }},
        {"lexicon cache", [&](const std::string& text) {
             writeFile(kokoro / "us_lexicon_cache.json", text);
             // ensureLoaded reads the cache file from the kokoro folder and must wrap the parse
             // failure in TTSError.
             expectRefused<TTSError>([&] { LexiconAssetCache().ensureLoaded(kokoro, {}); });
         }},
        {"Magpie constants.json", [](const std::string& text) {
             expectRefused<ParseError>([&] { MagpieModelConfig::decode(text); });
         }},
        {"Magpie token maps and dictionaries", [&](const std::string& text) {
             file("magpie/french_chartokenizer_token2id.json", text);
             file("magpie/spanish_phoneme_token2id.json", text);
             // Both token maps are written before either tokenizer is built, so each reads a
             // hostile file.
             expectRefused<ParseError>([&] { MagpieCharTokenizer(MagpieLanguage::french, folder / "magpie"); });
             expectRefused<ParseError>([&] { MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder / "magpie"); });
             file("mandarin/mandarin_phoneme_token2id.json", text);
             // Its token map is read after the three small dictionaries written at the start,
             // which hold {} and so pass.
             expectRefused<ParseError>([&] { MagpieMandarinTokenizer(folder / "mandarin"); });
         }},
        {"PocketTTS safetensors header", [](const std::string& text) {
             std::string data;  // the header's length in 8 little-endian bytes, then the header
             // Writes the text's length as 8 little-endian bytes ahead of the text. For the
             // 600000-byte shape, that is C0 27 09 followed by five zeros.
             for (int byte = 0; byte < 8; ++byte) data += static_cast<char>((text.size() >> (8 * byte)) & 0xFF);
             expectRefused<PocketTtsConstantsLoader::LoadError>(
                 [&] { PocketTtsConstantsLoader::parseSafetensors(data + text, "voice"); });
         }},
        {"Supertonic3 tts.json", [](const std::string& text) {
             expectRefused<ParseError>([&] { Supertonic3Config::decode(text); });
         }},
        {"Supertonic3 voice style", [&](const std::string& text) {
             const fs::path style = file("voice_styles/M1.json", text);
             expectRefused<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(style); });
         }},
    };
    // Every shape goes to every reader. Each reader writes its file again before reading, so no
    // shape sees a leftover from the one before.
    for (const Shape& shape : hostileShapes()) {
        for (const Reader& reader : readers) {
            // The trace names both the reader and the shape, so a failure points at the pair.
            SCOPED_TRACE(std::string(reader.name) + ": " + shape.name);
            reader.refuses(shape.text);
        }
    }
}

// Readers that wrap the parse error in their own type must keep the depth message in the wrapped
// text.
TEST_F(HostileJSONReaders, ErrorsThatCarryTheirCauseNameTheDepth) {
    const std::string deep = nestedArrays(100000);
    const std::string depth = "nested deeper than 512 levels";
    EXPECT_NE(tallowin::test::errorText([&] { tallowin::Wire::decodeCore(deep); }).find(depth), std::string::npos);
    EXPECT_NE(tallowin::test::errorText([&] { mil::ModelBundle::parseMetadata(deep, "M"); }).find(depth),
              std::string::npos);
    const std::string styleError =
        tallowin::test::errorText([&] { Supertonic3VoiceStyle::load(file("voice_styles/F1.json", deep)); });
    EXPECT_NE(styleError.find(depth), std::string::npos) << styleError;
    // The depth message names the file by a path ending in voice_styles/F1.json, not by a bare
    // file name.
    EXPECT_NE(styleError.find("voice_styles/F1.json: arrays and objects"), std::string::npos) << styleError;
}

}  // namespace
}  // namespace sonoscribe
