/*
 * Checks SingleFlightPreparation, which runs one preparation job however many callers overlap. The
 * first caller starts the job and alone receives its progress, later callers wait on that same
 * run, a success is kept so later calls return at once, a failure is rethrown to every waiter and
 * the next call starts a new run, and a caller holding a stop token can stop waiting without
 * cancelling the job. The tests hold the job mid-run with promises and spin on waitingCallers
 * until every caller is inside before releasing it. The last test covers AsrResult equality and
 * StatelessAsrContext::reset.
 */
#include "EngineCore/ASR/SingleFlightPreparation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace tallowin {
namespace {

// A preparation job that reports progress and then waits until the test lets it finish or fail.
struct GatedJob {
    // Counts how often the job body began; a value of 1 after several callers shows they shared
    // one run.
    std::atomic<int> runs{0};
    // Set once the job has reported its first progress, so the test adds the next caller only
    // while the run is in flight. Both promises can be used only once, so a second run of this job
    // would throw; a GatedJob therefore suits tests that expect a single run.
    std::promise<void> started;
    std::promise<bool> outcome;  // true: succeed

    SingleFlightPreparation::Job job() {
        return [this](const AsrProgress& progress) {
            ++runs;
            progress(0.5, "downloading");
            started.set_value();
            // Blocks the job until the test sets outcome. Progress 1.0 is reported before a
            // failure is thrown, so even a failing run reports twice.
            const bool succeed = outcome.get_future().get();
            progress(1.0, "compiling");
            if (!succeed) {
                throw std::runtime_error("download failed");
            }
        };
    }
};

TEST(SingleFlightPreparationTests, OverlappingCallersShareOneJobAndOnlyTheStarterSeesProgress) {
    GatedJob gate;
    SingleFlightPreparation preparation(gate.job());
    std::atomic<int> firstReports{0};
    std::atomic<int> secondReports{0};
    std::atomic<bool> secondReturned{false};

    std::thread first([&] { preparation.prepare([&](double, std::string_view) { ++firstReports; }); });
    // Waiting for started ensures the second caller arrives while the first one's run is in
    // progress and not after it has finished.
    gate.started.get_future().wait();
    std::thread second([&] {
        preparation.prepare([&](double, std::string_view) { ++secondReports; });
        secondReturned = true;
    });
    while (preparation.waitingCallers() < 2) std::this_thread::yield();
    // Both callers are now counted as waiting and the gate is still closed, so the second caller
    // cannot have returned yet.
    EXPECT_FALSE(secondReturned);
    EXPECT_FALSE(preparation.isPrepared());
    gate.outcome.set_value(true);
    first.join();
    second.join();

    EXPECT_EQ(gate.runs, 1);
    // Two reports reach the starter, at 0.5 and at 1.0; the joining caller's callback is never
    // called.
    EXPECT_EQ(firstReports, 2);
    EXPECT_EQ(secondReports, 0);
    EXPECT_TRUE(preparation.isPrepared());

    // Success is permanent: later calls return at once without progress or a new job.
    preparation.prepare([&](double, std::string_view) { ++secondReports; });
    EXPECT_EQ(gate.runs, 1);
    EXPECT_EQ(secondReports, 0);
}

TEST(SingleFlightPreparationTests, AFailureReachesEveryWaiterAndTheNextCallStartsAgain) {
    std::atomic<int> runs{0};
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Only the first run blocks and throws; any later run returns at once, so the retry after the
    // failure succeeds.
    SingleFlightPreparation preparation([&](const AsrProgress&) {
        if (++runs == 1) {
            started.set_value();
            released.wait();
            throw std::runtime_error("compile failed");
        }
    });

    // Both waiters read the one exception before either lets go of it: the runtime frees it at the last catch's
    // end, counting catches with atomics that ThreadSanitizer does not see.
    std::latch bothRead(2);
    // Returns the caught message, or "no error" when prepare did not throw. The count_down on that
    // path keeps the latch from leaving the other waiter blocked.
    auto waiter = [&] {
        try {
            preparation.prepare({});
        } catch (const std::runtime_error& error) {
            std::string message = error.what();
            bothRead.arrive_and_wait();
            return message;
        }
        bothRead.count_down();
        return std::string("no error");
    };
    auto first = std::async(std::launch::async, waiter);
    started.get_future().wait();
    auto second = std::async(std::launch::async, waiter);
    while (preparation.waitingCallers() < 2) std::this_thread::yield();
    release.set_value();
    EXPECT_EQ(first.get(), "compile failed");
    EXPECT_EQ(second.get(), "compile failed");
    EXPECT_FALSE(preparation.isPrepared());

    // The failure is not kept: this call starts a second run, which succeeds.
    preparation.prepare({});
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(preparation.isPrepared());
}

TEST(SingleFlightPreparationTests, ACallerThatStopsWaitingLeavesTheJobRunning) {
    GatedJob gate;
    SingleFlightPreparation preparation(gate.job());
    std::stop_source stop;
    // This caller's wait can be cut short through the stop source; the job itself keeps waiting on
    // the gate.
    std::thread caller([&] { preparation.prepare({}, stop.get_token()); });
    gate.started.get_future().wait();
    stop.request_stop();
    caller.join();  // returns although the job is still waiting
    EXPECT_FALSE(preparation.isPrepared());

    // Opening the gate lets the first run finish; the next prepare waits for that run instead of
    // starting one, which would reuse the spent promises.
    gate.outcome.set_value(true);
    preparation.prepare({});  // joins the same job
    EXPECT_EQ(gate.runs, 1);
    EXPECT_TRUE(preparation.isPrepared());
}

TEST(AsrEngineTests, ResultsCompareFieldByFieldAndAStatelessContextIgnoresReset) {
    // AsrResult compares every field, including each token timing, so a token end of 0.4 against
    // 0.41 or a missing token list makes two results unequal. A default result has confidence -1.
    const AsrResult result{"hi", 0.5, {{" hi", 0.0, 0.4, 0.9}}};
    EXPECT_EQ(result, (AsrResult{"hi", 0.5, {{" hi", 0.0, 0.4, 0.9}}}));
    EXPECT_NE(result, (AsrResult{"hi", 0.5, {{" hi", 0.0, 0.41, 0.9}}}));
    EXPECT_NE(result, (AsrResult{"hi", 0.5, {}}));
    EXPECT_EQ(AsrResult{}.confidence, -1);
    StatelessAsrContext context;
    // reset on a stateless context must be callable; nothing about it is observable here.
    context.reset();
}

}  // namespace
}  // namespace tallowin
