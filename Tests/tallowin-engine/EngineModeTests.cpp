/*
 * Runs the engine binary as a child process and checks what it does over its standard streams. The
 * tests cover ping and stop_session replies, logging of unparsable or unknown lines, handling
 * order and exit on end of input, shutdown by message and by signal, a closed standard output,
 * bursts and split lines, and lines that are too long or hold a NUL byte. runToEnd feeds a whole
 * script and collects standard output, standard error lines, the exit status and the pid. Other
 * tests drive an EngineProcess directly, writing lines and reading replies one at a time.
 */
#include "Support/EngineProcess.hpp"

#include "EngineCore/IPC/StdioTransport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

using namespace tallowin::test;

namespace {

// Splits on line feeds; a last line without one is still kept, and a trailing line feed adds no
// empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// What one complete run leaves behind: standard output as one string and standard error split into
// lines.
struct Finished {
    std::string output;
    std::vector<std::string> errors;
    ExitStatus status;
    pid_t pid = 0;
};

// Feeds the whole input, closes it and collects everything until the engine exits.
Finished runToEnd(std::string_view input, const EngineProcess::Options& options = {}) {
    EngineProcess engine(options);
    engine.write(input);
    // Closing the input is the end of input after which the engine stops, once it has handled what
    // it already read.
    engine.closeInput();
    Finished run;
    run.pid = engine.pid();
    const auto status = engine.waitForExit();
    // On a hang the failure is recorded and a default ExitStatus is used, so the checks that
    // follow still run.
    EXPECT_TRUE(status.has_value()) << "engine did not exit";
    run.status = status.value_or(ExitStatus{});
    run.output = engine.allOutput();
    run.errors = lines(engine.allErrors());
    return run;
}

// The status every test expects from a clean exit.
const ExitStatus kSuccess{true, 0, 0};
const std::string kShuttingDown = "[tallowin-engine] shutting down";
// The exact reply to stop_session when no session runs; replies are compared as text, so key order
// matters.
const std::string kNoSession =
    R"({"code":"no_active_session","fatal":false,"message":"no active session to stop","type":"error","v":1})";

int countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

}  // namespace

TEST(EngineMode, PingThenEndOfInputAnswersLogsAndExitsZero) {
    const Finished run = runToEnd("{\"type\":\"ping\",\"id\":\"1\"}\n");
    EXPECT_EQ(run.output, "{\"id\":\"1\",\"type\":\"pong\",\"v\":1}\n");
    const std::vector<std::string> expected = {
        "[tallowin-engine] tallowin-engine starting (pid " + std::to_string(run.pid) + ")", kShuttingDown};
    EXPECT_EQ(run.errors, expected);
    EXPECT_EQ(run.status, kSuccess) << describe(run.status);
}

TEST(EngineMode, BadLinesAreLoggedOnceEachAndReadingGoesOn) {
    const Finished run = runToEnd(
        "not json\n"
        "{\"type\":\"ping\"}\n"
        "{\"type\":\"ping\",\"id\":5}\n"
        "[1,2]\n"
        "{\"id\":\"x\"}\n"
        "{\"type\":\"start_session\",\"id\":\"1\",\"session_id\":\"s\",\"dir\":\"/tmp\"}\n"
        "\n"
        "   \t \n"
        "{\"type\":\"ping\",\"id\":\"crlf\"}\r\n"
        "  {\"type\":\"ping\",\"id\":\"padded\"}\t\n"
        "{\"type\":\"ping\",\"id\":\"last\"}");  // no final line feed
    EXPECT_EQ(run.output,
              "{\"id\":\"crlf\",\"type\":\"pong\",\"v\":1}\n"
              "{\"id\":\"padded\",\"type\":\"pong\",\"v\":1}\n"
              "{\"id\":\"last\",\"type\":\"pong\",\"v\":1}\n");
    // The six failures are the first six lines. The empty and blank lines are skipped without a
    // log, while a CR, surrounding blanks and a missing final line feed are tolerated, as the
    // three pongs show.
    EXPECT_EQ(countStartingWith(run.errors, "[tallowin-engine] failed to parse incoming line: "), 6);
    ASSERT_EQ(run.errors.size(), 8u);  // starting, six parse failures, shutting down
    EXPECT_EQ(run.errors.back(), kShuttingDown);
    EXPECT_EQ(run.status, kSuccess) << describe(run.status);
}

TEST(EngineMode, QueuedRequestsAreHandledInOrderBeforeEndOfInputStops) {
    const Finished run = runToEnd(
        "{\"type\":\"stop_session\",\"id\":\"a\"}\n"
        "{\"type\":\"status\",\"id\":\"9\"}\n"
        "{\"type\":\"stop_session\",\"id\":\"b\"}\n");
    // The "status" line between the two stops is logged as unknown and answered with nothing, so
    // only two replies appear; errors[0] is the starting line.
    EXPECT_EQ(run.output, kNoSession + "\n" + kNoSession + "\n");
    ASSERT_EQ(run.errors.size(), 3u);
    EXPECT_EQ(run.errors[1], "[tallowin-engine] ignoring unknown message type: status");
    EXPECT_EQ(run.errors[2], kShuttingDown);
    EXPECT_EQ(run.status, kSuccess) << describe(run.status);
}

TEST(EngineMode, ShutdownLeavesLaterRequestsUnanswered) {
    const Finished run = runToEnd(
        "{\"type\":\"shutdown\",\"id\":\"x\"}\n"
        "{\"type\":\"stop_session\",\"id\":\"late\"}\n"
        "{\"type\":\"status\"}\n");
    // After shutdown, later lines get no reply and no log: standard error holds only the starting
    // and shutting-down lines.
    EXPECT_EQ(run.output, "");
    ASSERT_EQ(run.errors.size(), 2u);
    EXPECT_EQ(run.errors[1], kShuttingDown);
    EXPECT_EQ(run.status, kSuccess) << describe(run.status);
}

TEST(EngineMode, ShutdownEndsTheProcessWhileInputStaysOpen) {
    EngineProcess engine;
    engine.writeLine(R"({"type":"shutdown"})");
    const auto status = engine.waitForExit();
    ASSERT_TRUE(status.has_value());
    // The engine exits on shutdown by itself, without the test closing its input.
    EXPECT_EQ(*status, kSuccess) << describe(*status);
    EXPECT_EQ(lines(engine.allErrors()).back(), kShuttingDown);
}

TEST(EngineMode, SignalsShutDownInOrderWithStatusZero) {
    struct Case {
        const char* name;
        std::vector<int> signals;
    };
    // Repeated or mixed signals must still give one shutting-down line and a clean exit.
    const Case cases[] = {{"SIGTERM", {SIGTERM}}, {"SIGINT", {SIGINT}}, {"SIGINT twice", {SIGINT, SIGINT}},
                          {"SIGTERM then SIGINT", {SIGTERM, SIGINT}}};
    for (const auto& c : cases) {
        EngineProcess engine;
        ASSERT_TRUE(engine.waitForErrorLine("tallowin-engine starting")) << c.name;
        // A request answered before the signal; the input stays open, so only the signal ends the engine.
        engine.writeLine(R"({"type":"stop_session","id":"s"})");
        // Reading the reply first proves the engine was serving before any signal arrives.
        EXPECT_EQ(engine.readLine(), kNoSession) << c.name;
        for (int signal : c.signals) {
            engine.sendSignal(signal);
        }
        const auto status = engine.waitForExit();
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, kSuccess) << c.name << ": " << describe(*status);
        const auto rest = lines(engine.allErrors());
        ASSERT_FALSE(rest.empty()) << c.name;
        EXPECT_EQ(rest.back(), kShuttingDown) << c.name;
        // Exactly one shutting-down line appears, however many signals were sent.
        EXPECT_EQ(countStartingWith(rest, kShuttingDown), 1) << c.name;
    }
}

TEST(EngineMode, ClosedOutputIsLoggedOnceAndServingGoesOnUntilEndOfInput) {
    EngineProcess engine;
    ASSERT_TRUE(engine.waitForErrorLine("tallowin-engine starting"));
    engine.closeOutput();
    engine.writeLine(R"({"type":"ping","id":"1"})");
    engine.writeLine(R"({"type":"ping","id":"2"})");
    engine.writeLine(R"({"type":"stop_session","id":"3"})");
    engine.writeLine(R"({"type":"status"})");
    // The unknown-type log belongs to the last of the four requests, so once it appears all four
    // have been read, even though no reply could be written.
    ASSERT_TRUE(engine.waitForErrorLine("ignoring unknown message type: status"));
    // Still running: only end of input, a signal or "shutdown" ends the engine.
    EXPECT_FALSE(engine.waitForExit(std::chrono::milliseconds(50)).has_value());
    engine.closeInput();
    const auto status = engine.waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, kSuccess) << describe(*status);
    const auto errors = lines(engine.allErrors());
    // The closed output is logged once, not once per reply that could not be written.
    EXPECT_EQ(countStartingWith(errors, "[tallowin-engine] stdout closed (errno "), 1);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "[tallowin-engine] stdout closed (errno 32); stopping event writes"),
              errors.end());
    EXPECT_EQ(errors.back(), kShuttingDown);
}

TEST(EngineMode, PongsMayOvertakeQueuedRequests) {
    EngineProcess engine;
    // Both requests go in one write, so the engine has both queued before it answers either.
    engine.write(R"({"type":"stop_session","id":"a"})" "\n" R"({"type":"ping","id":"p"})" "\n");
    std::vector<std::string> replies;
    for (int i = 0; i < 2; ++i) {
        const auto line = engine.readLine();
        ASSERT_TRUE(line.has_value());
        replies.push_back(*line);
    }
    std::sort(replies.begin(), replies.end());  // either order is allowed; both arrive whole
    EXPECT_EQ(replies[0], kNoSession);
    EXPECT_EQ(replies[1], R"({"id":"p","type":"pong","v":1})");
    engine.closeInput();
    EXPECT_EQ(engine.waitForExit(), kSuccess);
}

TEST(EngineMode, ExtraArgumentsAreIgnored) {
    EngineProcess::Options options;
    options.arguments = {"--verbose", "engine", "-x"};
    const Finished run = runToEnd("{\"type\":\"ping\",\"id\":\"1\"}\n", options);
    EXPECT_EQ(run.output, "{\"id\":\"1\",\"type\":\"pong\",\"v\":1}\n");
    EXPECT_EQ(run.status, kSuccess) << describe(run.status);
}

TEST(EngineMode, BurstsAndLinesSplitAcrossWritesAreAllRead) {
    EngineProcess engine;
    std::string burst;
    // 2000 pings in a single write test reading a burst; the replies must come back in input
    // order.
    for (int i = 0; i < 2000; ++i) {
        burst += R"({"type":"ping","id":")" + std::to_string(i) + "\"}\n";
    }
    engine.write(burst);
    engine.write(R"({"type":"ping",)");
    // The pause makes it likely that the engine reads the first half alone, so it has to hold the
    // partial line until its line feed arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine.write(R"("id":"split"})" "\n");
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(engine.readLine(), R"({"id":")" + std::to_string(i) + R"(","type":"pong","v":1})");
    }
    EXPECT_EQ(engine.readLine(), R"({"id":"split","type":"pong","v":1})");
    engine.closeInput();
    EXPECT_EQ(engine.waitForExit(), kSuccess);
}

TEST(EngineMode, HostileLinesCostOneShortLogLineAndThePingBehindThemIsAnsweredAtOnce) {
    // The cases sit on both sides of this limit: limit + 1 bytes is dropped unparsed, and a line
    // of exactly limit bytes is parsed.
    constexpr std::size_t limit = tallowin::StdioTransport::maxLineLength;
    struct Case {
        std::string name;
        std::string line;
        std::string logged;  // the start of the one log line
    };
    // The unterminated case is `{"type":"` (9 bytes) plus limit - 9 letters, exactly limit bytes,
    // so it reaches the parser and fails as invalid JSON rather than being dropped.
    const std::vector<Case> cases = {
        {"over the limit", std::string(limit + 1, '{'),
         "[tallowin-engine] dropped an input line of " + std::to_string(limit + 1) +
             " bytes, longer than the limit of " + std::to_string(limit)},
        {"NUL byte", std::string(R"({"type":"ping","id":"nul"})") + '\0',
         "[tallowin-engine] failed to parse incoming line: the line holds a NUL byte"},
        {"unterminated string at the limit", R"({"type":")" + std::string(limit - 9, 'a'),
         "[tallowin-engine] failed to parse incoming line: invalid JSON: "},
        {"long unknown type", R"({"type":")" + std::string(1 << 20, 't') + R"("})",
         "[tallowin-engine] ignoring unknown message type: ttt"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EngineProcess engine;
        ASSERT_TRUE(engine.write(test.line + "\n" + R"({"type":"ping","id":"after"})" + "\n"));
        // The ping behind each hostile line must still be answered, so one bad line neither stops
        // reading nor swallows the next line.
        EXPECT_EQ(engine.readLine(hangBound(std::chrono::seconds(30))), R"({"id":"after","type":"pong","v":1})");
        engine.closeInput();
        EXPECT_EQ(engine.waitForExit(hangBound(std::chrono::seconds(30))), kSuccess);
        const std::string errors = engine.allErrors();
        const std::vector<std::string> logged = lines(errors);
        ASSERT_EQ(logged.size(), 3u) << errors.substr(0, 2000);  // starting, the hostile line, shutting down
        EXPECT_TRUE(logged[1].starts_with(test.logged)) << logged[1].substr(0, 300);
        // All of standard error stays under 1024 bytes, so neither the oversized line nor the 1
        // MiB type name may be echoed whole into the log.
        EXPECT_LT(errors.size(), 1024u);
    }
}
