/*
 * Checks decodeBase64 against the standard alphabet with = padding. Input must come in whole
 * groups of four, with at most two padding characters and only at the end. Any other character,
 * such as a newline or space, gives nullopt unless ignoreUnknown is true, in which case it is
 * skipped.
 */
#include "Platform/Foundation/Base64.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

TEST(Base64Decoding, StandardAlphabetPaddingAndUnknownCharacters) {
    struct Case {
        const char* text;
        bool ignoreUnknown;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", false, std::string()},
        {"TWFu", false, std::string("Man")},
        {"TWE=", false, std::string("Ma")},
        {"TQ==", false, std::string("M")},
        {"+/+/", false, std::string("\xfb\xff\xbf", 3)},
        {"TW\nFu", false, std::nullopt},
        {"TW\nF u\r\n", true, std::string("Man")},
        {"TWE", false, std::nullopt},       // no padding
        {"T===", false, std::nullopt},      // too much padding
        {"TQ==TQ==", false, std::nullopt},  // data after padding
        {"TQ=", false, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        // Empty input decodes to an empty string, not to nullopt; every refusal compares equal to
        // nullopt.
        EXPECT_EQ(decodeBase64(row.text, row.ignoreUnknown), row.bytes);
    }
}

}  // namespace
}  // namespace sonoscribe
