/*
 * Checks that modelsBaseDirectory puts Sonoscribe/Models under XDG_DATA_HOME when that is an
 * absolute path. When the variable is unset, empty or relative, it falls back to
 * HOME/.local/share.
 */
#include "Platform/Foundation/ApplicationSupport.hpp"

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"

using tallowin::test::ScopedEnvironment;

TEST(ApplicationSupport, FollowsXdgDataHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg/Sonoscribe/Models"},
        {nullptr, "/home/u", "/home/u/.local/share/Sonoscribe/Models"},
        {"", "/home/u", "/home/u/.local/share/Sonoscribe/Models"},
        {"relative/dir", "/home/u", "/home/u/.local/share/Sonoscribe/Models"},
    };
    for (const Case& c : cases) {
        // A null value stands for an unset variable, as the trace text shows.
        ScopedEnvironment xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(sonoscribe::modelsBaseDirectory(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
}
