#include "Platform/Dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include <pthread.h>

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
    std::thread other([&] { loop.async([&] { loop.stop(); }); });
    loop.run();
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainLoop, DeliversWatchedSignalsToTheirHandlersOnTheLoopThread) {
    // The loop runs on its own thread here; the signal is aimed at that thread, which blocks it.
    MainLoop loop;
    std::atomic<int> usr1{0};
    std::atomic<int> usr2{0};
    std::promise<pthread_t> ready;
    std::thread loopThread([&] {
        loop.onSignal(SIGUSR1, [&] { ++usr1; });
        loop.onSignal(SIGUSR2, [&] {
            ++usr2;
            loop.stop();
        });
        ready.set_value(::pthread_self());
        loop.run();
    });
    const pthread_t target = ready.get_future().get();
    ::pthread_kill(target, SIGUSR1);
    while (usr1 == 0) {
        std::this_thread::yield();
    }
    ::pthread_kill(target, SIGUSR2);
    loopThread.join();
    EXPECT_EQ(usr1, 1);
    EXPECT_EQ(usr2, 1);
    struct sigaction current {};
    ::sigaction(SIGUSR1, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}
