/*
 * Checks the PocketTTS language list and the error messages against fixed expectations. Each
 * language's raw value must round-trip through fromRawValue, its layer count must follow the
 * "_24l" suffix, and its repository subdirectories must come out in a fixed order. Each
 * PocketTTSError factory must keep its kind and place its payload unmodified inside what().
 */
#include <gtest/gtest.h>

#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace sonoscribe {
namespace {

TEST(PocketTtsLanguage, RawValuesAreExactAndDecideLayersAndFolders) {
    std::vector<std::string> folders;
    // The folders are compared below as one whole vector, so the order of allCases is part of the
    // expectation; adding or reordering a case changes it.
    for (const PocketTtsLanguage language : PocketTtsLanguage::allCases()) {
        EXPECT_EQ(PocketTtsLanguage::fromRawValue(language.rawValue()), language);
        // A raw value ending in "_24l" means 24 layers and any other raw value means 6, so
        // "english" gives 6 and "german_24l" gives 24.
        EXPECT_EQ(language.transformerLayers(), language.rawValue().ends_with("_24l") ? 24 : 6);
        folders.push_back(language.repoSubdirectory());
    }
    EXPECT_EQ(folders, (std::vector<std::string>{"v2.1/english", "v2.1/french_24l", "v2.1/german", "v2.1/german_24l",
                                                 "v2.1/italian", "v2.1/italian_24l", "v2.1/portuguese",
                                                 "v2.1/portuguese_24l", "v2.1/spanish", "v2.1/spanish_24l"}));
    EXPECT_EQ(PocketTtsLanguage(PocketTtsLanguage::french24L).transformerLayers(), 24);
    // Lookup is exact: a different letter case, a missing suffix, a trailing space, an empty
    // string and a full folder path must all give an empty result.
    for (const char* text : {"French_24l", "french", "english ", "", "v2.1/english"}) {
        EXPECT_FALSE(PocketTtsLanguage::fromRawValue(text)) << text;
    }
}

TEST(PocketTtsError, DescriptionsCarryThePayloadUnchanged) {
    struct Case {
        PocketTTSError error;
        PocketTTSError::Kind kind;
        const char* description;
    };
    const Case cases[] = {
        {PocketTTSError::downloadFailed("hub down"), PocketTTSError::Kind::downloadFailed, "Download failed: hub down"},
        {PocketTTSError::corruptedModel("mimi_decoder"), PocketTTSError::Kind::corruptedModel,
         "Model mimi_decoder is corrupted"},
        {PocketTTSError::modelNotFound("PocketTTS constants not loaded"), PocketTTSError::Kind::modelNotFound,
         "Model PocketTTS constants not loaded not found"},
        {PocketTTSError::processingFailed("x"), PocketTTSError::Kind::processingFailed, "Processing failed: x"},
    };
    // what() must equal the whole description, so the wording around each payload is fixed as well
    // as the payload itself.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

}  // namespace
}  // namespace sonoscribe
