/*
 * Checks UUID generation and parsing. random() must give distinct version-4 values whose text is
 * upper case, with the variant nibble between 8 and B. parse() must accept only the 36-character
 * hyphenated form, in either letter case.
 */
#include "Platform/Foundation/UUID.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace sonoscribe {
namespace {

TEST(FoundationUUIDTest, randomValuesAreCanonicalUpperCaseVersion4AndDistinct) {
    const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        const UUID uuid = UUID::random();
        EXPECT_TRUE(std::regex_match(uuid.uuidString(), canonical)) << uuid.uuidString();
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

TEST(FoundationUUIDTest, parsesEitherCaseAndRefusesOtherTexts) {
    const auto upper = UUID::parse("0123ABCD-4567-89EF-0123-456789ABCDEF");
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(upper->uuidString(), "0123ABCD-4567-89EF-0123-456789ABCDEF");
    // Lower-case input parses to the same value. The bytes follow the text in order, so the first
    // pair 01 is byte 0 and the last pair EF is byte 15.
    EXPECT_EQ(UUID::parse("0123abcd-4567-89ef-0123-456789abcdef"), upper);
    EXPECT_EQ(upper->bytes()[0], 0x01);
    EXPECT_EQ(upper->bytes()[15], 0xEF);

    for (const char* text : {"", "0123ABCD-4567-89EF-0123-456789ABCDE", "0123ABCD-4567-89EF-0123-456789ABCDEF0",
                             "0123ABCD 4567-89EF-0123-456789ABCDEF", "0123ABCG-4567-89EF-0123-456789ABCDEF",
                             "{123ABCD-4567-89EF-0123-456789ABCDE}"}) {
        EXPECT_FALSE(UUID::parse(text).has_value()) << text;
    }
    // The length is passed explicitly so the NUL stays inside the 36 characters, and parse must
    // reject it rather than stop at it.
    const std::string withNul("0123ABCD-4567-89EF-0123-456789ABC\0EF", 36);
    EXPECT_FALSE(UUID::parse(withNul).has_value());
}

}  // namespace
}  // namespace sonoscribe
