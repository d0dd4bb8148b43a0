/*
 * Tests two pieces of thread timing. parseRunTimes takes the first two unsigned 64-bit fields of a
 * text as the running and waiting times and refuses anything else. ThreadRunTimes::read reports
 * those figures for the calling thread. The second test spends about 20 ms of thread CPU time
 * between two reads. It measures that time separately through clock_gettime, so the code under
 * test does not check itself.
 */
#include "Platform/CoreML/Runtime/ThreadRunTimes.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

using sonoscribe::mil::parseRunTimes;
using sonoscribe::mil::RunTimes;
using sonoscribe::mil::ThreadRunTimes;

namespace {

// Reads the calling thread's own CPU time from the POSIX per-thread clock, as seconds. For
// example, 3 s and 500000000 ns give 3.5.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

TEST(ThreadRunTimes, TheFirstTwoFieldsAreReadAndAnythingElseIsRefused) {
    struct Case {
        std::string text;
        // nullopt means the text must be refused; otherwise it holds the expected running and
        // waiting values in that order.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
    };
    // The largest uint64 value is accepted while one more is refused as overflow. A newline
    // between the first two fields, a sign, or a trailing letter on either field is also refused.
    for (const Case& c : std::vector<Case>{
             {"123 456 7\n", std::pair<std::uint64_t, std::uint64_t>{123, 456}},
             {"0 0 0", std::pair<std::uint64_t, std::uint64_t>{0, 0}},
             {"18446744073709551615 5\n", std::pair<std::uint64_t, std::uint64_t>{18446744073709551615ull, 5}},
             {"123 456", std::pair<std::uint64_t, std::uint64_t>{123, 456}},
             {"", std::nullopt},
             {"123", std::nullopt},
             {"123\n456 7", std::nullopt},
             {"-1 5 0", std::nullopt},
             {"12x 5 0", std::nullopt},
             {"12 5x 0", std::nullopt},
             {"18446744073709551616 5 0", std::nullopt},
             {"abc def", std::nullopt},
         }) {
        const std::optional<RunTimes> parsed = parseRunTimes(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        // When both sides agree that the text is refused, there are no fields to compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->running, c.expected->first) << c.text;
        EXPECT_EQ(parsed->waiting, c.expected->second) << c.text;
    }
}

TEST(ThreadRunTimes, RunningTimeGrowsWithTheThreadsOwnWork) {
    const ThreadRunTimes clock;
    const std::optional<RunTimes> before = clock.read();
    // The test skips rather than fails when the system gives no figures at all.
    if (!before) GTEST_SKIP() << "this kernel keeps no per-thread scheduler figures";
    const double start = threadCpuSeconds();
    // volatile keeps the busy loop from being optimised away, so CPU time is really spent.
    volatile std::uint64_t sink = 0;
    while (threadCpuSeconds() - start < 0.02) sink = sink + 1;
    const std::optional<RunTimes> after = clock.read();
    ASSERT_TRUE(after.has_value());
    // Only a lower bound is checked, leaving slack against the 20 ms spent. Waiting time need only
    // not go backwards, since the thread may never have waited.
    EXPECT_GE(after->running - before->running, 10'000'000u);
    EXPECT_GE(after->waiting, before->waiting);
}
