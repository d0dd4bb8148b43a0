/*
 * Checks that a consumer thread receives 1000 yielded messages in order, drains everything queued
 * before finish ends the stream, and never sees a message yielded after finish.
 */
#include "EngineCore/MessageStream.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tallowin;

TEST(MessageStream, KeepsOrderDrainsAfterFinishAndDropsLateMessages) {
    MessageStream stream;
    std::vector<CoreMessage> received;
    std::thread consumer([&] {
        // next() returns an empty optional only once the stream is finished and drained, which
        // ends this loop.
        while (auto message = stream.next()) {
            received.push_back(*message);
        }
    });
    for (int i = 0; i < 1000; ++i) {
        stream.yield(core::StopSession{std::to_string(i)});
    }
    stream.finish();
    stream.yield(core::StopSession{"late"});
    stream.finish();
    consumer.join();
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(received[static_cast<std::size_t>(i)], CoreMessage(core::StopSession{std::to_string(i)}));
    }
    EXPECT_FALSE(stream.next().has_value());
}
