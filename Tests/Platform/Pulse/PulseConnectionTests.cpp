/*
 * Runs PulseConnection against test servers: one that is missing, and a PulseDaemon seeded with
 * sinks and a source. The tests cover the connect error, device and default queries, changing
 * defaults, and change notifications. The test expects the first sink listed to be the server's
 * default sink, and each sink to appear among the sources as a monitor named after it.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "Platform/Pulse/PulseConnection.hpp"
#include "Platform/Pulse/PulseError.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

TEST(PulseConnection, ConnectFailureNamesTheCall) {
    test::MissingPulseServer server;
    try {
        PulseConnection connection("test");
        // Reaching this line means the constructor returned instead of throwing.
        FAIL() << "connected to a missing server";
    } catch (const PulseError& error) {
        EXPECT_EQ(error.call(), "pa_context_connect");
        EXPECT_EQ(std::string(error.what()), "pa_context_connect failed: " + error.reason());
    }
}

TEST(PulseConnection, AnswersWithTheServersDevicesAndDefaults) {
    test::PulseDaemon daemon({{"first", 48000, 2}, {"second", 44100, 1}});
    daemon.addNullSource("mic", 16000, 1);
    PulseConnection connection("test");

    EXPECT_EQ(connection.serverInfo().defaultSinkName, "first");
    const auto sources = connection.sources();
    const auto find = [&](const std::string& name) {
        return std::find_if(sources.begin(), sources.end(), [&](const PulseSource& s) { return s.name == name; });
    };
    ASSERT_NE(find("first.monitor"), sources.end());
    EXPECT_TRUE(find("first.monitor")->isMonitor);
    ASSERT_NE(find("mic"), sources.end());
    EXPECT_FALSE(find("mic")->isMonitor);
    EXPECT_EQ(find("mic")->rate, 16000u);
    EXPECT_EQ(find("mic")->channels, 1u);

    const auto second = connection.sink("second");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->rate, 44100u);
    EXPECT_EQ(second->channels, 1u);
    EXPECT_EQ(second->monitorSourceName, "second.monitor");
    EXPECT_FALSE(connection.sink("absent").has_value());
    EXPECT_FALSE(connection.source("absent").has_value());

    connection.setDefaultSink("second");
    connection.setDefaultSource("mic");
    EXPECT_EQ(connection.serverInfo().defaultSinkName, "second");
    EXPECT_EQ(connection.serverInfo().defaultSourceName, "mic");
    // Naming a sink the server does not have throws rather than being ignored.
    EXPECT_THROW(connection.setDefaultSink("absent"), PulseError);
}

TEST(PulseConnection, ServerChangesReachTheSubscriber) {
    test::PulseDaemon daemon({{"first"}, {"second"}});
    PulseConnection connection("test");
    int changes = 0;
    // The callback counts the change and calls signal(), which is what ends the wait() below.
    connection.subscribeServerChanges([&] {
        ++changes;
        connection.signal();
    });
    daemon.setDefaultSink("second");
    // The counter is checked while holding the lock, and the loop re-checks after each wake. There
    // is no timeout, so the test ends only once the callback has run.
    PulseConnection::Lock lock(connection);
    while (changes == 0) {
        connection.wait();
    }
    SUCCEED();
}

}  // namespace
}  // namespace tallowin
