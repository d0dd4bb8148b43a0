/*
 * Tests MainLoop, which runs queued work and handlers for watched POSIX signals on the thread that
 * calls run, until stop is called. async may be called from other threads. onSignal refuses a loop
 * other than the one set up here for SIGUSR1, and refuses an invalid signal number.
 */
#include "Platform/Dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace tallowin;

TEST(MainLoop, RunsWorkOnTheLoopThreadUntilStopped) {
    MainLoop loop;
    std::vector<int> order;
    std::thread::id ranOn;
    loop.async([&] { order.push_back(1); });
    loop.async([&] {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
    });
    // stop is queued from another thread behind the two earlier items, so both run before the loop
    // returns.
    std::thread other([&] { loop.async([&] { loop.stop(); }); });
    loop.run();
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainLoop, DeliversWatchedSignalsToTheirHandlersOnTheLoopThread) {
    // The loop runs on its own thread here; the signals are aimed at the test's own process.
    MainLoop loop;
    std::atomic<int> usr1{0};
    std::atomic<int> usr2{0};
    std::promise<void> ready;
    std::thread loopThread([&] {
        // The handlers are registered on the loop thread before ready is set, so no signal is sent
        // before it is watched.
        loop.onSignal(SIGUSR1, [&] { ++usr1; });
        loop.onSignal(SIGUSR2, [&] {
            ++usr2;
            loop.stop();
        });
        ready.set_value();
        loop.run();
    });
    ready.get_future().wait();
    ::kill(::getpid(), SIGUSR1);
    // Waiting for the first handler keeps SIGUSR1 from being still pending when SIGUSR2 stops the
    // loop.
    while (usr1 == 0) {
        std::this_thread::yield();
    }
    ::kill(::getpid(), SIGUSR2);
    loopThread.join();
    EXPECT_EQ(usr1, 1);
    EXPECT_EQ(usr2, 1);
    MainLoop other;
    // A second, never-run MainLoop may not watch SIGUSR1 and throws logic_error.
    EXPECT_THROW(other.onSignal(SIGUSR1, [] {}), std::logic_error);
    // Signal number 64 is refused as an invalid argument.
    EXPECT_THROW(loop.onSignal(64, [] {}), std::invalid_argument);
}
