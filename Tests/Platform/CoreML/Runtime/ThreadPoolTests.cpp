/*
 * Tests ThreadPool's parallelFor and parallelForDynamic. It checks that every index is covered
 * exactly once, how ranges are sized, how exceptions propagate, nested and concurrent callers, and
 * the concurrency limit. It also tests the static widthAfter rule, by which a pool that follows
 * contention narrows or widens itself from RunTimes figures. A pool is built with a thread count
 * and an optional follow-contention flag. A pool of 3 reports a concurrency of 4, counting the
 * caller.
 */
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using sonoscribe::mil::ThreadPool;

// A pool following contention starts at its full width, where its threads look for work before they sleep.
TEST(ThreadPool, EveryIndexRunsOnceInRangesOfAtLeastTheGrain) {
    // Both kinds of pool run every case, since a following pool starts at its full width.
    for (const bool follow : {false, true}) {
        ThreadPool pool(3, follow);
        for (const bool dynamic : {false, true}) {
            for (const auto& [count, grain] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                     {0, 1}, {1, 1}, {7, 1}, {1000, 10}, {1001, 250}, {5, 100}, {97, 3}}) {
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
                std::atomic<int> shortRanges{0};
                std::atomic<int> ranges{0};
                const auto body = [&](std::int64_t begin, std::int64_t end) {
                    ++ranges;
                    // Only the range ending at count may be shorter than the grain.
                    if (end - begin < grain && end != count) ++shortRanges;
                    for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
                };
                if (dynamic) {
                    pool.parallelForDynamic(count, grain, body);
                } else {
                    pool.parallelFor(count, grain, body);
                }
                for (const auto& hit : hits) EXPECT_EQ(hit.load(), 1) << count << "/" << grain << " " << dynamic << " " << follow;
                EXPECT_EQ(shortRanges.load(), 0);
                // Dynamic ranges are one grain each, however many threads there are.
                if (dynamic) {
                    // For example, 1001 with a grain of 250 gives 5 ranges, the last holding one
                    // index. A count of 0 gives no ranges.
                    EXPECT_EQ(ranges.load(), (count + grain - 1) / grain);
                }
            }
        }
    }
}

TEST(ThreadPool, ExceptionsReachTheCallerAfterEveryRangeHasRun) {
    ThreadPool pool(3);
    std::atomic<int> ran{0};
    // With a grain of 1 over 8 indices, one range throws, yet all 8 indices run before the
    // exception reaches the caller.
    EXPECT_THROW(pool.parallelFor(8, 1,
                                  [&](std::int64_t begin, std::int64_t end) {
                                      ran += static_cast<int>(end - begin);
                                      if (begin <= 3 && 3 < end) throw std::runtime_error("range failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);
}

TEST(ThreadPool, ConcurrentAndNestedCallersAllFinish) {
    for (const bool follow : {false, true}) {
        ThreadPool pool(2, follow);
        std::atomic<std::int64_t> total{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                for (int round = 0; round < 50; ++round) {
                    // Each body makes a nested call on the same pool from a worker. Four callers ×
                    // 50 rounds × 6 outer indices × 10 inner indices = 12000, and the test must
                    // finish without deadlock.
                    pool.parallelFor(6, 1, [&](std::int64_t begin, std::int64_t end) {
                        for (std::int64_t i = begin; i < end; ++i) {
                            pool.parallelFor(10, 1, [&](std::int64_t b, std::int64_t e) { total += e - b; });
                        }
                    });
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(total.load(), 4 * 50 * 6 * 10);
    }
}

TEST(ThreadPool, ConcurrencyLimitBoundsTheThreadsOfEveryCall) {
    ThreadPool pool(3);
    EXPECT_EQ(pool.concurrency(), 4u);
    // Asking for 0 grants 1 (the caller alone), and 9 is capped at the pool's 4.
    for (const auto& [asked, granted] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}, {2, 2}, {9, 4}}) {
        pool.setConcurrency(asked);
        EXPECT_EQ(pool.concurrency(), granted);
        for (const bool dynamic : {false, true}) {
            std::mutex mutex;
            std::set<std::thread::id> threads;
            std::atomic<std::int64_t> covered{0};
            const auto body = [&](std::int64_t begin, std::int64_t end) {
                {
                    const std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                covered += end - begin;
                // Long enough that idle workers would come to help if they were allowed to.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            };
            for (int round = 0; round < 5; ++round) {
                threads.clear();
                if (dynamic) {
                    pool.parallelForDynamic(64, 1, body);
                } else {
                    pool.parallelFor(64, 1, body);
                }
                // Counts the distinct thread ids that ran a body. When only one is granted, that
                // thread must be the caller's.
                EXPECT_LE(threads.size(), granted) << asked << " " << dynamic;
                if (granted == 1) {
                    EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
                }
            }
            EXPECT_EQ(covered.load(), 5 * 64);
        }
    }
}

TEST(ThreadPool, WidthHalvesWhenThreadsWaitForProcessorsAndGrowsWhenTheyDoNot) {
    using sonoscribe::mil::RunTimes;
    struct Case {
        std::size_t width;
        std::size_t most;
        RunTimes times;
        std::size_t after;
    };
    // RunTimes is {running, waiting}. A waiting share of 30 % halves the width, 10 % adds one, and
    // 20 % keeps it. For {5, 8, {100, 900}}, 90 % waiting gives 5 / 2 = 2. A most of 0 keeps the
    // width at one.
    for (const Case& c : std::vector<Case>{
             {8, 8, {700, 300}, 4},     // waiting 30 %: crowded
             {5, 8, {100, 900}, 2},     // halves, rounding down
             {1, 8, {100, 900}, 1},     // never below one
             {4, 8, {900, 100}, 5},     // waiting 10 %: room for one more
             {8, 8, {1000, 0}, 8},      // never beyond the most
             {4, 8, {800, 200}, 4},     // in between: stays
             {4, 8, {0, 0}, 4},         // nothing ran: stays
             {12, 8, {800, 200}, 8},    // a width beyond the most is brought within it
             {3, 0, {1000, 0}, 1},      // a pool of one thread stays one
             {2, 8, {~0ull, ~0ull}, 1}, // huge figures do not overflow
         }) {
        EXPECT_EQ(ThreadPool::widthAfter(c.width, c.most, c.times), c.after)
            << c.width << " of " << c.most << ": ran " << c.times.running << ", waited " << c.times.waiting;
    }
}

TEST(ThreadPool, APoolFollowingContentionRunsEveryIndexOnceWithinItsLimit) {
    ThreadPool pool(3, true);
    EXPECT_TRUE(pool.followsContention());
    pool.setConcurrency(3);
    std::vector<std::atomic<int>> hits(5000);
    // Enough calls, long enough apart, for the pool to look at its threads' figures several times.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int calls = 0;
    // Runs until 400 ms have passed and at least 4 calls have been made, whichever comes later.
    while (std::chrono::steady_clock::now() < deadline || calls < 4) {
        pool.parallelFor(5000, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
        });
        EXPECT_GE(pool.concurrency(), 1u);
        EXPECT_LE(pool.concurrency(), 3u);
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each call covers every index once, so each hit count equals the number of calls.
    for (const auto& hit : hits) EXPECT_EQ(hit.load(), calls);
    // Once it stops following contention, the pool reports the set limit of 3 again.
    pool.setFollowsContention(false);
    EXPECT_EQ(pool.concurrency(), 3u);
}
