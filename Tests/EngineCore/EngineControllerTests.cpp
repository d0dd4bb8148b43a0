/*
 * Drives an EngineController over two pipes: the test writes request lines into one pipe and reads
 * the replies from the other. A shutdown line ends the loop without handling the lines after it.
 * requestShutdown, even when called twice, still lets lines already read be answered. Destroying
 * the controller stops its loop without calling the exit function. Each wait on the exit promise
 * is bounded by test::hangBound, so a hang fails the test instead of blocking it.
 */
#include "EngineCore/EngineController.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "Support/TestSupport.hpp"

using namespace tallowin;

namespace {

// The controller over two pipes, with an exit function that records the status instead of ending the test.
struct Harness {
    // Each end stays -1 until pipe2 succeeds, so the destructor closes only ends that were opened.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    // Fulfilled by the exit callback with the status; a second set_value would throw
    // std::future_error.
    std::promise<int> exited;
    std::unique_ptr<EngineController> controller;

    Harness() {
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        // The transport reads input[0] and writes output[1]; the test keeps input[1] to send and
        // output[0] to read.
        controller = std::make_unique<EngineController>(std::make_shared<StdioTransport>(input[0], output[1]),
                                                        [this](int status) { exited.set_value(status); });
    }
    ~Harness() {
        // The controller is destroyed before any descriptor it holds is closed.
        controller.reset();
        for (int fd : {input[0], input[1], output[0], output[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void put(std::string_view text) { ASSERT_EQ(::write(input[1], text.data(), text.size()), ssize_t(text.size())); }
    // Everything written so far; call once the controller is done writing.
    std::string written() {
        ::fcntl(output[0], F_SETFL, O_NONBLOCK);
        std::string all;
        char buffer[4096];
        for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }
};

const std::string kNoSession =
    R"({"code":"no_active_session","fatal":false,"message":"no active session to stop","type":"error","v":1})" "\n";

}  // namespace

TEST(EngineController, ShutdownEndsTheLoopAtOnceAndExitsWithZero) {
    Harness harness;
    harness.controller->run();
    // A single write carries three lines: the first stop_session gets the no-session error,
    // shutdown ends the loop, and the second stop_session must get no reply, so the output is
    // exactly one kNoSession.
    harness.put(R"({"type":"stop_session","id":"1"})" "\n" R"({"type":"shutdown"})" "\n"
                R"({"type":"stop_session","id":"2"})" "\n");
    auto exited = harness.exited.get_future();
    ASSERT_EQ(exited.wait_for(test::hangBound(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_EQ(exited.get(), 0);
    EXPECT_EQ(harness.written(), kNoSession);
}

TEST(EngineController, RequestShutdownStillHandlesWhatIsQueued) {
    Harness harness;
    harness.controller->run();
    harness.put(R"({"type":"stop_session","id":"1"})" "\n");
    // The reader needs the line before the stream finishes; a pong shows it has been read.
    harness.put(R"({"type":"ping","id":"p"})" "\n");
    char buffer[256];
    std::string seen;
    // Blocking reads continue until the pong arrives, which proves the reader has taken the
    // stop_session line before shutdown is requested.
    while (seen.find("pong") == std::string::npos) {
        const ssize_t got = ::read(harness.output[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    harness.controller->requestShutdown();
    harness.controller->requestShutdown();
    auto exited = harness.exited.get_future();
    ASSERT_EQ(exited.wait_for(test::hangBound(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_EQ(exited.get(), 0);
    seen += harness.written();
    // The error may arrive before or after the pong, so the search covers the bytes read in the
    // loop as well as what remains.
    EXPECT_NE(seen.find(kNoSession), std::string::npos);
}

TEST(EngineController, DestroyedControllerEndsItsLoopWithoutCleanup) {
    {
        // A controller that never ran must still be destroyed without hanging.
        Harness idle;  // never run
    }
    Harness harness;
    harness.controller->run();
    harness.controller.reset();
    // A zero-length wait proves that destruction did not call the exit function.
    EXPECT_EQ(harness.exited.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}
