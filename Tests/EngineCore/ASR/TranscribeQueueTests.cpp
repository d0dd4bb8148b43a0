/*
 * Checks TranscribeQueue, which runs jobs one at a time in the order they were submitted. submit
 * returns a future carrying the job's value or exception, and run hands the value straight back to
 * the calling thread. Jobs log their start and end into a mutex-guarded EventLog, or count how
 * many are running at once, so order and exclusion can be checked across threads. Destroying the
 * queue still runs the jobs already submitted.
 */
#include "EngineCore/ASR/TranscribeQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallowin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The mutex is needed because jobs append while the test thread reads; events() returns a copy so
// a caller never holds the lock while inspecting it.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> events_;
};

TEST(TranscribeQueueTests, JobsRunOneAtATimeInSubmissionOrder) {
    TranscribeQueue queue;
    EventLog log;
    auto job = [&](std::string name, std::chrono::milliseconds duration) {
        // The inner lambda copies name and duration, since the outer call's parameters are gone by
        // the time the queue runs the job; log lives until the end of the test.
        return [&log, name, duration] {
            log.add(name + " start");
            std::this_thread::sleep_for(duration);
            log.add(name + " end");
            return name;
        };
    };
    // A takes longer than B and C together.
    auto a = queue.submit(job("A", 40ms));
    // A sleeps 40 ms and B and C 5 ms each, so if jobs overlapped or changed order, B or C would
    // end before A did and the event list would differ.
    auto b = queue.submit(job("B", 5ms));
    auto c = queue.submit(job("C", 5ms));
    // Taking C's result first shows futures can be read in any order, independent of the run
    // order.
    EXPECT_EQ(c.get(), "C");
    EXPECT_EQ(a.get(), "A");
    EXPECT_EQ(b.get(), "B");
    EXPECT_THAT(log.events(), ElementsAre("A start", "A end", "B start", "B end", "C start", "C end"));
}

TEST(TranscribeQueueTests, AFailedJobReachesOnlyItsSubmitterAndTheNextStarts) {
    TranscribeQueue queue;
    auto a = queue.submit([] { return 1; });
    // The explicit int return type makes this job's future a future<int> like the others.
    auto b = queue.submit([]() -> int { throw std::runtime_error("window failed"); });
    auto c = queue.submit([] { return 3; });
    EXPECT_EQ(a.get(), 1);
    EXPECT_THROW(
        {
            try {
                b.get();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "window failed");
                // Rethrown after checking the message, so EXPECT_THROW still sees a runtime_error.
                throw;
            }
        },
        std::runtime_error);
    // C still runs after B has thrown.
    EXPECT_EQ(c.get(), 3);
}

TEST(TranscribeQueueTests, SubmittersOnManyThreadsEachGetTheirOwnResult) {
    TranscribeQueue queue;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> submitters;
    std::vector<int> results(8, -1);
    for (int i = 0; i < 8; ++i) {
        submitters.emplace_back([&, i] {
            // run blocks this submitter until its job finishes; each thread writes only its own
            // slot of results, so the vector needs no lock.
            results[static_cast<std::size_t>(i)] = queue.run([&, i] {
                // running counts the jobs inside their body at once; any count above one marks an
                // overlap.
                overlapped = overlapped || ++running > 1;
                std::this_thread::sleep_for(1ms);
                --running;
                return i * i;
            });
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_THAT(results, ElementsAre(0, 1, 4, 9, 16, 25, 36, 49));
}

TEST(TranscribeQueueTests, DestructionRunsTheJobsAlreadySubmitted) {
    std::vector<int> ran;
    {
        TranscribeQueue queue;
        for (int i = 0; i < 3; ++i) {
            // The futures are dropped at once; ran is read only after the block has destroyed the
            // queue, so all three jobs must have run by then, in order.
            queue.submit([&ran, i] { ran.push_back(i); });
        }
    }
    EXPECT_THAT(ran, ElementsAre(0, 1, 2));
}

}  // namespace
}  // namespace tallowin
