#include "Sonoscribe/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

TEST(StringUtilsTest, distanceCountsUserPerceivedCharacters) {
    const struct {
        const char* a;
        const char* b;
        std::size_t distance;
    } cases[] = {
        {"flaw", "lawn", 2},
        {"", "abc", 3},
        {"héllo", "", 5},
        {"caf\u00e9", "cafe\u0301", 0},                       // canonical equivalence
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "", 1},  // one family emoji
        {"ab", "ba", 2},                                      // no transposition
        {"kitten", "sitting", 3},
        {"na\u00efve", "naive", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.a), std::string_view(c.b)), c.distance);
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.b), std::string_view(c.a)), c.distance);
    }
}

TEST(StringUtilsTest, distanceOverAnyComparableElements) {
    const std::vector<int> a{1, 2, 3, 4};
    const std::vector<int> b{1, 3, 4, 5};
    EXPECT_EQ(StringUtils::levenshteinDistance(a, b), 2u);
    EXPECT_EQ(StringUtils::levenshteinDistance(a, std::vector<int>{}), 4u);
}

}  // namespace
}  // namespace sonoscribe
