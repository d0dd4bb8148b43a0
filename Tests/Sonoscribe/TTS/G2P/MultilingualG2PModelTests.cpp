/*
 * Tests MultilingualG2PLanguage and MultilingualG2PModel. The language type gives each language a
 * charsiu code and a "<code>: " prefix, and maps a Kokoro voice name to a language. The model
 * feeds the prefixed word as bytes to CoreML encoder and decoder bundles from the kokoro folder
 * and turns the decoded byte ids back into characters. The copy bundle echoes the input bytes
 * after skipping a set number of them, so the expected characters follow from the word. Loading is
 * lazy, failures raise MultilingualG2PError, and with CI set a missing bundle gives nullopt and a
 * warning.
 */
#include "Sonoscribe/TTS/G2P/MultilingualG2PModel.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "Support/CapturedOutput.hpp"
#include "Support/G2PCopyBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {

// Builds unshared models that start unloaded and reads the private encoder_ pointer. This lets a
// test see whether loading got as far as keeping the encoder.
struct MultilingualG2PModelTestAccess {
    static std::unique_ptr<MultilingualG2PModel> make() {
        return std::unique_ptr<MultilingualG2PModel>(new MultilingualG2PModel());
    }
    static bool hasEncoder(const MultilingualG2PModel& model) { return model.encoder_ != nullptr; }
};

namespace {

namespace fs = std::filesystem;
using Access = MultilingualG2PModelTestAccess;
using Language = MultilingualG2PLanguage;
using Characters = std::optional<std::vector<std::string>>;
using test::MultilingualCopyG2P;
using tallowin::test::CapturedOutput;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
    const std::pair<Language::Case, const char*> codes[] = {
        {Language::americanEnglish, "eng-us"}, {Language::britishEnglish, "eng-uk"}, {Language::spanish, "spa"},
        {Language::french, "fra"},             {Language::hindi, "hin"},             {Language::italian, "ita"},
        {Language::japanese, "jpn"},           {Language::brazilianPortuguese, "por-bz"},
        {Language::mandarinChinese, "cmn"}};
    // allCases must list the nine languages in this table's order. The set below checks that all
    // nine are distinct.
    ASSERT_EQ(Language::allCases.size(), std::size(codes));
    std::unordered_set<Language> distinct;
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        const Language language = codes[i].first;
        EXPECT_EQ(Language::allCases[i], codes[i].first);
        EXPECT_EQ(language.charsiuCode(), codes[i].second);
        // fromRawValue inverts charsiuCode exactly and is case-sensitive, so "ENG-US" is rejected.
        EXPECT_EQ(Language::fromRawValue(codes[i].second), language);
        distinct.insert(language);
    }
    EXPECT_EQ(distinct.size(), 9u);
    EXPECT_EQ(Language(Language::brazilianPortuguese).prefix(), "<por-bz>: ");
    EXPECT_FALSE(Language::fromRawValue("ENG-US").has_value());

    // A voice's first letter picks the language only if its second letter is f or m. Both letters
    // must be present, lower case and free of combining marks; any suffix after them is allowed.
    const std::pair<const char*, std::optional<Language::Case>> voices[] = {
        {"af_heart", Language::americanEnglish}, {"am", Language::americanEnglish},
        {"bm_x", Language::britishEnglish},      {"ef", Language::spanish},
        {"fm", Language::french},                {"hf", Language::hindi},
        {"im", Language::italian},               {"jf", Language::japanese},
        {"pm", Language::brazilianPortuguese},   {"zf_001", Language::mandarinChinese},
        {"a", std::nullopt},                     {"", std::nullopt},
        {"ax_1", std::nullopt},                  {"kf_1", std::nullopt},
        {"AF_HEART", std::nullopt},              {"a\u0301f", std::nullopt},
        {"af\u0301", std::nullopt},
    };
    for (const auto& [voice, expected] : voices) {
        const auto language = Language::fromKokoroVoice(voice);
        EXPECT_EQ(language.has_value(), expected.has_value()) << voice;
        if (language && expected) {
            EXPECT_EQ(*language, *expected) << voice;
        }
    }
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    fs::path kokoro() const { return home_.path() / ".cache" / "sonoscribe" / "Models" / "kokoro"; }

    TemporaryDirectory home_;
    ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    ScopedEnvironment ci_{"CI", nullptr};
};

// The default of 10 is the length of "<eng-us>: ", the American English prefix. remap swaps chosen
// output ids, where byte b is echoed as id b + 3, so ids above 258 cannot be bytes.
MultilingualCopyG2P copyModel(std::int64_t skippedPrefix = 10, std::map<std::int64_t, std::int64_t> remap = {}) {
    MultilingualCopyG2P model;
    model.skippedPrefix = skippedPrefix;
    model.remap = std::move(remap);
    return model;
}

TEST_F(MultilingualG2PModelTest, ByteDecoding) {
    // 126 'a' plus the two-byte é make exactly 128 bytes, the step limit. 127 'a' plus é would
    // need 129, so the é is cut in half.
    const std::string a127(127, 'a');
    const std::string a126(126, 'a');
    std::vector<std::string> a128(128, "a");
    std::vector<std::string> a126e(126, "a");
    a126e.push_back("\u00e9");
    struct Case {
        const char* name;
        MultilingualCopyG2P model;
        Language::Case language;
        std::string word;
        Characters expected;
    };
    const Case cases[] = {
        {"a word's characters", copyModel(), Language::americanEnglish, "h\u00e9llo",
         std::vector<std::string>{"h", "\u00e9", "l", "l", "o"}},
        {"another prefix length", copyModel(7), Language::spanish, "s\u00ed", std::vector<std::string>{"s", "\u00ed"}},
        {"the whole tagged word goes in", copyModel(0), Language::brazilianPortuguese, "",
         std::vector<std::string>{"<", "p", "o", "r", "-", "b", "z", ">", ":"}},
        {"blanks and tabs dropped, a line break kept", copyModel(), Language::americanEnglish, "a b\tc\nd",
         std::vector<std::string>{"a", "b", "c", "\n", "d"}},
        {"blanks only: empty, not absent", copyModel(), Language::americanEnglish, " \t \u00a0",
         std::vector<std::string>{}},
        {"the end id first", copyModel(), Language::americanEnglish, "", std::nullopt},
        {"ids 0, 2 and above 258 dropped", copyModel(10, {{'x' + 3, 0}, {'y' + 3, 2}, {'z' + 3, 300}}),
         Language::americanEnglish, "axbyczd", std::vector<std::string>{"a", "b", "c", "d"}},
        {"only ids 0 to 2: no bytes", copyModel(10, {{'x' + 3, 0}, {'y' + 3, 2}}), Language::americanEnglish, "xy",
         std::nullopt},
        {"128 steps at most", copyModel(), Language::americanEnglish, std::string(140, 'a'), a128},
        {"128 bytes ending on a character boundary", copyModel(), Language::americanEnglish, a126 + "\u00e9", a126e},
        {"a character cut by the step limit", copyModel(), Language::americanEnglish, a127 + "\u00e9", std::nullopt},
    };
    // "<spa>: " is seven characters, hence copyModel(7). With 0, the whole prefix is echoed minus
    // its space. Dropped blanks alone give an empty list, while an immediate end id or only ids 0
    // to 2 give nullopt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.model.write(kokoro());
        const auto model = Access::make();
        EXPECT_EQ(model->phonemize(c.word, c.language), c.expected);
    }
}

TEST_F(MultilingualG2PModelTest, LoadingAndFailures) {
    // Returns the MultilingualG2PError text that phonemize throws, or "no error" if it throws
    // nothing.
    const auto describe = [](MultilingualG2PModel& model) -> std::string {
        try {
            model.phonemize("hi", Language::french);
            return "no error";
        } catch (const MultilingualG2PError& error) {
            return error.what();
        }
    };
    const auto model = Access::make();
    // With no files present, the encoder is the one reported.
    EXPECT_EQ(describe(*model), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not "
                                "found at " +
                                    (kokoro() / "MultilingualG2PEncoder.mlmodelc").string());
    MultilingualCopyG2P{}.write(kokoro());
    fs::remove_all(kokoro() / "MultilingualG2PDecoder.mlmodelc");
    EXPECT_EQ(describe(*model), "Failed to load multilingual G2P CoreML model: MultilingualG2PDecoder.mlmodelc not "
                                "found at " +
                                    (kokoro() / "MultilingualG2PDecoder.mlmodelc").string());
    // A missing decoder keeps the encoder from being loaded either.
    EXPECT_FALSE(Access::hasEncoder(*model));
    {
        // With CI set to "1", the missing decoder gives nullopt and a warning instead of an error.
        ScopedEnvironment ci("CI", "1");
        CapturedOutput captured;
        EXPECT_EQ(model->phonemize("hi", Language::french), std::nullopt);
        captured.restore();
        EXPECT_NE(captured.error().find("[WARN] [Sonoscribe.MultilingualG2PModel] Multilingual G2P unavailable in CI, "
                                        "returning nil for word: hi"),
                  std::string::npos)
            << captured.error();
    }

    // Models whose features do not fit: the English copy pair under the multilingual names.
    test::EnglishCopyG2P{}.write(kokoro());
    fs::copy(kokoro() / "G2PDecoder.mlmodelc", kokoro() / "MultilingualG2PDecoder.mlmodelc",
             fs::copy_options::recursive);
    // Loads the mixed pair. The multilingual encoder runs, but the English decoder's features do
    // not fit.
    model->ensureModelsAvailable();
    EXPECT_EQ(describe(*model), "Multilingual G2P decoder prediction failed.");
    // A fresh model loads the English encoder swapped in below, and that encoder fails first.
    const auto other = Access::make();
    fs::remove_all(kokoro() / "MultilingualG2PEncoder.mlmodelc");
    fs::copy(kokoro() / "G2PEncoder.mlmodelc", kokoro() / "MultilingualG2PEncoder.mlmodelc",
             fs::copy_options::recursive);
    EXPECT_EQ(describe(*other), "Multilingual G2P encoder prediction failed.");
}

}  // namespace
}  // namespace sonoscribe
