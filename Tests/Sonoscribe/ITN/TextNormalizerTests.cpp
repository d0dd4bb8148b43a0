/*
 * Tests TextNormalizer against a fake native library supplied through a symbol lookup. The tests
 * cover pass-through when the library is absent or incomplete, the spacing guard in
 * normalizeSentence, how normalize treats an ASRResult, and what happens when the library returns
 * null. The fake functions record their input in a shared global, so a test can check exactly what
 * text reached the library. Entry points are handed over as void pointers keyed by the C names the
 * normalizer asks for.
 */
#include "Sonoscribe/ITN/TextNormalizer.hpp"

#include <cstdlib>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

// A stand-in library: "normalises" by bracketing the text, and records what it was given.
std::string lastInput;
// Allocates with malloc so that release, registered as nemo_free_string, frees the result with the
// matching free; the terminator is copied too.
char* bracket(const char* text) {
    lastInput = text;
    const std::string output = "[" + lastInput + "]";
    char* copy = static_cast<char*>(std::malloc(output.size() + 1));
    std::memcpy(copy, output.c_str(), output.size() + 1);
    return copy;
}
// Acts as a library that yields no output, while still recording what it was asked to normalise.
char* refuse(const char* text) {
    lastInput = text;
    return nullptr;
}
void release(char* text) { std::free(text); }
const char* libraryVersion() { return "9.9"; }

// Unknown names resolve to nullptr, which is how a test makes an entry point look absent.
TextNormalizer::SymbolLookup library(std::map<std::string, void*> symbols) {
    return [symbols = std::move(symbols)](const char* name) -> void* {
        const auto found = symbols.find(name);
        return found == symbols.end() ? nullptr : found->second;
    };
}

// The shared instance here has no library, so every call falls back: text comes back unchanged,
// rule calls do nothing, and version is empty.
TEST(TextNormalizer, WithoutTheLibraryEverythingPassesThrough) {
    const TextNormalizer& normalizer = TextNormalizer::shared();
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.normalize("twenty  dash one"), "twenty  dash one");
    EXPECT_EQ(normalizer.normalizeSentence("twenty  dash one"), "twenty  dash one");
    EXPECT_EQ(normalizer.normalizeSentence("twenty  dash one", 4), "twenty  dash one");
    ASRResult result;
    result.text = "one";
    result.performanceMetrics = ASRPerformanceMetrics{};
    EXPECT_EQ(normalizer.normalize(result), result);
    normalizer.addRule("a", "b");
    normalizer.clearRules();
    EXPECT_FALSE(normalizer.removeRule("a"));
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.version());

    // Without nemo_version, the other two symbols are not enough to enable native normalisation.
    const TextNormalizer partial(library({{"nemo_normalize", reinterpret_cast<void*>(&bracket)},
                                          {"nemo_free_string", reinterpret_cast<void*>(&release)}}));
    EXPECT_FALSE(partial.isNativeAvailable());
    EXPECT_EQ(partial.normalize("one"), "one");
}

TEST(TextNormalizer, EssentialEntryPointsNormaliseGuardedSentences) {
    const TextNormalizer normalizer(library({{"nemo_normalize", reinterpret_cast<void*>(&bracket)},
                                             {"nemo_free_string", reinterpret_cast<void*>(&release)},
                                             {"nemo_version", reinterpret_cast<void*>(&libraryVersion)}}));
    ASSERT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.version(), "9.9");
    // removeRule still reports false for a rule that was never added.
    EXPECT_FALSE(normalizer.removeRule("x"));
    // The guard collapses spacing only when a listed word (in any case) is present.
    EXPECT_EQ(normalizer.normalizeSentence(" one  dash two "), "[one dash two]");
    EXPECT_EQ(normalizer.normalizeSentence("one  two"), "[one  two]");
    EXPECT_EQ(normalizer.normalizeSentence("ten  Percent", 3), "[ten Percent]");
    EXPECT_EQ(normalizer.normalize("a  dash"), "[a  dash]") << "the plain form is not guarded";

    // Normalising a result rewrites only the text and keeps the token timings, but the returned
    // result no longer carries performance metrics, unlike the pass-through case, which returns it
    // unchanged.
    ASRResult result;
    result.text = "one";
    result.tokenTimings = std::vector<TokenTiming>{{"one", 1, 0.0, 0.08, 0.9f}};
    result.performanceMetrics = ASRPerformanceMetrics{};
    const ASRResult normalized = normalizer.normalize(result);
    EXPECT_EQ(normalized.text, "[one]");
    EXPECT_EQ(normalized.tokenTimings, result.tokenTimings);
    EXPECT_FALSE(normalized.performanceMetrics);

    const TextNormalizer refusing(library({{"nemo_normalize", reinterpret_cast<void*>(&refuse)},
                                           {"nemo_free_string", reinterpret_cast<void*>(&release)},
                                           {"nemo_version", reinterpret_cast<void*>(&libraryVersion)}}));
    EXPECT_EQ(refusing.normalizeSentence("a  slash b"), "a slash b") << "null means the guarded text";
    // lastInput confirms that the library received the already guarded, single-spaced text.
    EXPECT_EQ(lastInput, "a slash b");
}

}  // namespace
}  // namespace sonoscribe
