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

TEST(ThreadPool, EveryIndexRunsOnceInRangesOfAtLeastTheGrain) {
    ThreadPool pool(3);
    for (const bool dynamic : {false, true}) {
        for (const auto& [count, grain] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                 {0, 1}, {1, 1}, {7, 1}, {1000, 10}, {1001, 250}, {5, 100}, {97, 3}}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
            std::atomic<int> shortRanges{0};
            std::atomic<int> ranges{0};
            const auto body = [&](std::int64_t begin, std::int64_t end) {
                ++ranges;
                if (end - begin < grain && end != count) ++shortRanges;
                for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
            };
            if (dynamic) {
                pool.parallelForDynamic(count, grain, body);
            } else {
                pool.parallelFor(count, grain, body);
            }
            for (const auto& hit : hits) EXPECT_EQ(hit.load(), 1) << count << "/" << grain << " " << dynamic;
            EXPECT_EQ(shortRanges.load(), 0);
            // Dynamic ranges are one grain each, however many threads there are.
            if (dynamic) {
                EXPECT_EQ(ranges.load(), (count + grain - 1) / grain);
            }
        }
    }
}

TEST(ThreadPool, ExceptionsReachTheCallerAfterEveryRangeHasRun) {
    ThreadPool pool(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallelFor(8, 1,
                                  [&](std::int64_t begin, std::int64_t end) {
                                      ran += static_cast<int>(end - begin);
                                      if (begin <= 3 && 3 < end) throw std::runtime_error("range failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);
}

TEST(ThreadPool, ConcurrentAndNestedCallersAllFinish) {
    ThreadPool pool(2);
    std::atomic<std::int64_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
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

TEST(ThreadPool, ConcurrencyLimitBoundsTheThreadsOfEveryCall) {
    ThreadPool pool(3);
    EXPECT_EQ(pool.concurrency(), 4u);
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
                EXPECT_LE(threads.size(), granted) << asked << " " << dynamic;
                if (granted == 1) {
                    EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
                }
            }
            EXPECT_EQ(covered.load(), 5 * 64);
        }
    }
}
