/*
 * Tests how the multilingual streaming Nemotron recogniser handles languages. It checks five
 * things: per-language tidying of terminal punctuation, reading token pieces and language tags
 * from a tokenizer file, mapping a language setting to the encoder's prompt id, reporting the
 * first decoded language tag as the detected language, and seeding the decoder with a tag when a
 * forced prefix is on. Each recogniser test writes the test bundles into a temporary folder and
 * loads a manager through the shared preload path. Every transcription runs reset, one process
 * call and finish. Test access hooks and instrumented models expose internal state and each model
 * call's inputs.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/NemotronMultilingualAccess.hpp"
#include "Support/NemotronMultilingualBundles.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using Access = StreamingNemotronMultilingualAsrManagerTestAccess;
using Bundles = sonoscribe::test::NemotronMultilingualBundles;
using Manager = StreamingNemotronMultilingualAsrManager;
using sonoscribe::test::instrument;
using tallowin::test::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<Manager> sharedRecogniser(const fs::path& folder, const Bundles::Contents& contents = {}) {
    // Written first, because preloadShared reads the models from this folder.
    Bundles::writeFolder(folder, contents);
    auto manager = std::make_unique<Manager>();
    manager->loadFromShared(Manager::preloadShared(folder, std::nullopt));
    return manager;
}

std::string transcribe(Manager& manager, const std::vector<double>& codes) {
    // Reset starts each stream afresh; without it, the detected language and decoder state of an
    // earlier stream would carry over.
    manager.reset();
    const auto samples = Bundles::samples(codes);
    manager.process(std::span<const float>(samples));
    return manager.finish();
}

}  // namespace

TEST(StreamingNemotronMultilingualLanguage, TerminalPunctuationTidy) {
    // Chinese and Japanese end with an ideographic full stop, and an unknown language ends with
    // "."; surrounding whitespace is trimmed and an existing final mark kept. A lowercase ß
    // uppercases to "SS", and whitespace-only or empty text comes back unchanged.
    const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
        {"hello world", "en", "Hello world."},
        {"hello world", "zh-CN", "Hello world\u3002"},
        {"hello world", "ja", "Hello world\u3002"},
        {"hello world", std::nullopt, "Hello world."},
        {"  why?  ", "en", "Why?"},
        {"wait\u2026", "en", "Wait\u2026"},
        {"ok\uFF01", "en", "Ok\uFF01"},
        {"\u00df", "de", "SS."},
        {"\u00e9t\u00e9\n", "fr", "\u00c9t\u00e9."},
        {" \n\t ", "en", " \n\t "},
        {"", "en", ""},
    };
    for (const auto& [text, language, expected] : cases) {
        EXPECT_EQ(Manager::tidyTerminalPunctuation(text, language), expected) << text;
    }
}

TEST(StreamingNemotronMultilingualLanguage, TokenPiecesAndLanguageTags) {
    TemporaryDirectory folder;
    tallowin::test::writeFile(folder.path() / "tokenizer.json",
                              R"({"1": "\u2581hello", "2": "\u2581", "3": "<en>", "4": "de", "5": "<>"})");
    // Ids 3 to 6 are declared language tags; id 6 has no vocabulary entry.
    const NemotronMultilingualTokenizer tokenizer(folder.path() / "tokenizer.json", {3, 4, 5, 6});
    // The leading word-boundary mark is stripped, so an entry made only of that mark (id 2) yields
    // nothing.
    EXPECT_EQ(Manager::tokenizerPiece(1, tokenizer), "hello");
    EXPECT_EQ(Manager::tokenizerPiece(2, tokenizer), std::nullopt);
    EXPECT_EQ(Manager::tokenizerPiece(3, tokenizer), "<en>");
    // A tag without angle brackets gets them added; one that already has them is kept as it is.
    EXPECT_EQ(Manager::tokenizerPiece(4, tokenizer), "<de>");
    EXPECT_EQ(Manager::tokenizerPiece(5, tokenizer), "<>");
    EXPECT_EQ(Manager::tokenizerPiece(6, tokenizer), std::nullopt);
    EXPECT_EQ(Manager::tokenizerPiece(99, tokenizer), std::nullopt);
}

TEST(StreamingNemotronMultilingualLanguage, LanguagesChooseThePromptTheEncoderGets) {
    TemporaryDirectory folder;
    auto manager = sharedRecogniser(folder.path());
    auto encoder = instrument(Access::encoder(*manager));
    std::mutex mutex;
    std::vector<int> prompts;
    // The record is locked because encoder calls can run on another thread when a chunk is
    // prefetched.
    encoder->onInput = [&](const MLFeatureProvider& input) {
        std::lock_guard lock(mutex);
        prompts.push_back(static_cast<int>(input.featureValue("prompt_id")->multiArrayValue()->value(std::size_t{0})));
    };
    // Region suffixes after "_" or "-" are dropped and case is ignored; unknown, empty, "auto" and
    // absent languages all give prompt 0.
    const std::pair<std::optional<std::string>, int> cases[] = {
        {"de", 2}, {"de_AT", 2}, {"FR", 3}, {"xx", 0}, {"ja", 4}, {std::nullopt, 0}, {"", 0}, {"auto", 0}, {"en-US", 1},
    };
    for (const auto& [language, prompt] : cases) {
        manager->setLanguage(language);
        EXPECT_EQ(manager->promptId(), prompt) << language.value_or("(none)");
        prompts.clear();
        transcribe(*manager, {1});
        EXPECT_EQ(prompts, std::vector<int>{prompt});
    }
    // Setting the prompt id directly bypasses the language mapping.
    manager->setPromptId(3);
    prompts.clear();
    transcribe(*manager, {1});
    EXPECT_EQ(prompts, std::vector<int>{3});
}

TEST(StreamingNemotronMultilingualLanguage, TheFirstLanguageTagIsTheDetectedLanguage) {
    TemporaryDirectory folder;
    auto manager = sharedRecogniser(folder.path());
    // Codes 60 and above are tags and stay out of the text; 62 comes first, so "fr" is reported
    // even though 61 ("de") follows.
    EXPECT_EQ(transcribe(*manager, {0, 62, 5, 61, 6}), "w5 w6");
    EXPECT_EQ(manager->detectedLanguage(), "fr");
    EXPECT_EQ(manager->lastDecodeStats().detectedLanguage, "fr");
    // A new stream forgets it.
    EXPECT_EQ(transcribe(*manager, {7}), "w7");
    EXPECT_EQ(manager->detectedLanguage(), std::nullopt);
    // Asked for, the final text is tidied in the detected language.
    manager->setAppendTerminalPunctuation(true);
    // The first letter is capitalised, and the ending follows the language tagged by 63, not a
    // setting.
    EXPECT_EQ(transcribe(*manager, {63, 7}), "W7\u3002");
}

TEST(StreamingNemotronMultilingualLanguage, ForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
    TemporaryDirectory folder;
    auto manager = sharedRecogniser(folder.path());
    manager->setForcedPrefix(true);
    EXPECT_TRUE(manager->forcedPrefixEnabled());
    // No language yet: nothing seeded.
    EXPECT_EQ(Access::lastToken(*manager), Bundles::kBlank);
    manager->setLanguage("fr");
    EXPECT_EQ(Access::lastToken(*manager), 62);
    EXPECT_EQ(manager->detectedLanguage(), "fr");
    EXPECT_EQ(Access::hState(*manager)->value(std::size_t{0}), 1.0);  // the decoder ran on the tag once

    // Every stream starts seeded: its first decoder step continues from the tag.
    auto decoder = instrument(Access::decoder(*manager));
    std::vector<int> tokens;
    decoder->onInput = [&](const MLFeatureProvider& input) {
        tokens.push_back(static_cast<int>(input.featureValue("token")->multiArrayValue()->value(std::size_t{0})));
    };
    EXPECT_EQ(transcribe(*manager, {5}), "w5");
    ASSERT_FALSE(tokens.empty());
    // The stream's first decoder input is the tag, because reset keeps the seeded state instead of
    // returning to the blank token.
    EXPECT_EQ(tokens.front(), 62);
    EXPECT_EQ(manager->lastDecodeStats().detectedLanguage, "fr");

    // A language without a tag seeds nothing.
    manager->setLanguage("auto");
    // "auto" has no tag, so reset leaves the blank token and no detected language.
    manager->reset();
    EXPECT_EQ(Access::lastToken(*manager), Bundles::kBlank);
    EXPECT_EQ(manager->detectedLanguage(), std::nullopt);
    // Switched off, the next stream starts from the blank token.
    manager->setLanguage("de");
    EXPECT_EQ(Access::lastToken(*manager), 61);
    manager->setForcedPrefix(false);
    tokens.clear();
    EXPECT_EQ(transcribe(*manager, {5}), "w5");
    // Although "de" seeded 61, turning the prefix off makes the stream start at blank, and since
    // code 5 carries no tag, no language is detected.
    EXPECT_EQ(tokens.front(), Bundles::kBlank);
    EXPECT_EQ(manager->lastDecodeStats().detectedLanguage, std::nullopt);
}
