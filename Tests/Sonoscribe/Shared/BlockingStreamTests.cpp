/*
 * Tests for BlockingStream, a queue between a producer and a consumer. The producer calls yield,
 * and the consumer's next blocks until a value arrives or the stream ends. The stream ends by
 * finish, optionally with an error, or by terminate. A termination handler reports which kind of
 * end came first.
 */
#include "Sonoscribe/Shared/BlockingStream.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using Stream = BlockingStream<std::string>;

TEST(BlockingStream, DeliversInOrderAcrossThreadsThenTheEndOrTheError) {
    Stream stream;
    std::vector<std::string> received;
    std::thread consumer([&] {
        while (auto value = stream.next()) received.push_back(*value);
    });
    for (int i = 0; i < 100; ++i) EXPECT_EQ(stream.yield(std::to_string(i)), Stream::YieldResult::enqueued);
    stream.finish();
    consumer.join();
    ASSERT_EQ(received.size(), 100u);
    EXPECT_EQ(received.front(), "0");
    EXPECT_EQ(received.back(), "99");
    // yield after the end reports terminated instead of queueing.
    EXPECT_EQ(stream.yield("late"), Stream::YieldResult::terminated);
    EXPECT_FALSE(stream.next());

    Stream failing;
    failing.yield("kept");
    failing.finish(std::make_exception_ptr(std::runtime_error("broken")));
    failing.finish();  // a second finish changes nothing
    // Values queued before an error finish are still delivered. After them, next rethrows the
    // stored exception.
    EXPECT_EQ(failing.next(), "kept");
    EXPECT_THROW(failing.next(), std::runtime_error);
}

TEST(BlockingStream, AConsumerThatLeavesStopsTheProducerAndTimeoutsKeepTheStreamOpen) {
    Stream stream;
    bool ended = true;
    // When next times out, ended is set to false, so a timeout can be told apart from the end.
    EXPECT_FALSE(stream.next(std::chrono::milliseconds(1), &ended));
    EXPECT_FALSE(ended);
    stream.yield("dropped");
    // terminate discards the queued "dropped", so the next call below returns nothing and sets
    // ended to true.
    stream.terminate();
    EXPECT_TRUE(stream.isFinished());
    EXPECT_EQ(stream.yield("refused"), Stream::YieldResult::terminated);
    EXPECT_FALSE(stream.next(std::chrono::milliseconds(1), &ended));
    EXPECT_TRUE(ended);
}

TEST(BlockingStream, TheTerminationHandlerRunsOnceForTheFirstEndEitherWay) {
    std::vector<Stream::Termination> seen;
    const auto record = [&](Stream::Termination how) { seen.push_back(how); };

    Stream finished;
    finished.setTerminationHandler(record);
    finished.finish();
    finished.terminate();
    Stream cancelled;
    cancelled.setTerminationHandler(record);
    cancelled.terminate();
    cancelled.finish();
    Stream late;  // already ended: the handler runs at once
    late.finish();
    late.setTerminationHandler(record);
    // The handler runs once, with the kind of the first end. The later finish or terminate is
    // ignored, and a handler set after the end runs at once.
    EXPECT_EQ(seen, (std::vector{Stream::Termination::finished, Stream::Termination::cancelled,
                                 Stream::Termination::finished}));
}

}  // namespace
}  // namespace sonoscribe
