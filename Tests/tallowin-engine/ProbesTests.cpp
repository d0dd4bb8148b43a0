/*
 * Runs the engine binary with its probe flags against a private sound server, or an address where
 * none listens, and checks the exit code and the exact report. Each probe writes its report only
 * to standard error, so standard output must stay empty. The output-route probe exits 0 whether or
 * not a server answers, reporting the null output or unknown values. The system-audio probe passes
 * while a server runs and exits 2 when it cannot connect.
 */
#include <gtest/gtest.h>

#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

TEST(Probes, OutputRouteProbeDescribesTheDefaultOutputOnStandardError) {
    test::PulseDaemon daemon({{"speakers"}});
    const auto result = test::runProcess({TALLOWIN_ENGINE_PATH, "--probe-output-route"}, daemon.environment());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError,
              "output device : Null Output\n"
              "transport     : virtual\n"
              "route         : unknown\n"
              "→ can't tell; the UI stays quiet on purpose.\n");
}

TEST(Probes, OutputRouteProbeWithoutServerStillSucceeds) {
    test::MissingPulseServer server;
    const auto result = test::runProcess({TALLOWIN_ENGINE_PATH, "--probe-output-route"},
                                         server.environment());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError,
              "output device : Unknown\n"
              "transport     : unknown\n"
              "route         : unknown\n"
              "→ can't tell; the UI stays quiet on purpose.\n");
}

TEST(Probes, SystemAudioProbePassesWhileAServerRuns) {
    test::PulseDaemon daemon({{"speakers"}});
    // Both flags: the system-audio probe wins.
    const auto result = test::runProcess({TALLOWIN_ENGINE_PATH, "--probe-output-route", "--probe-system-audio"},
                                         daemon.environment());
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    // rfind with position 0 finds the prompt only at the very start, so this checks that the
    // report begins with it.
    EXPECT_EQ(result.standardError.rfind("probing system-audio tap — play something with sound now…\n", 0), 0u);
    EXPECT_NE(result.standardError.find("PASS: received "), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find(" frames. System audio capture works.\n"), std::string::npos);
    // A pass with zero frames would not show that capture works, so that exact text is ruled out.
    EXPECT_EQ(result.standardError.find("PASS: received 0 "), std::string::npos);
}

TEST(Probes, SystemAudioProbeFailsWithoutServer) {
    test::MissingPulseServer server;
    const auto result = test::runProcess({TALLOWIN_ENGINE_PATH, "--probe-system-audio"},
                                         server.environment());
    // Exit code 2 marks the failed probe; the FAIL line quotes the exception thrown when the tap
    // started, including the connect error.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError,
              "probing system-audio tap — play something with sound now…\n"
              "FAIL: tap.start threw: pa_context_connect failed: Connection refused\n");
}

}  // namespace
}  // namespace tallowin
