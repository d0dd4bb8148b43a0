/*
 * Checks how AppLogger routes messages by level. Debug, info and notice never reach stderr.
 * Warning, error and fault each write one line stamped with a time and a tag under
 * "Sonoscribe.<category>", and stdout stays untouched. A logger built with Mirror::off writes only
 * to the system log. CapturedOutput must be restored before its text is read, and every test
 * follows that order. The last test covers converting raw level values and the process-wide
 * default subsystem.
 */
#include "Sonoscribe/Shared/AppLogger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "Support/CapturedOutput.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::CapturedOutput;

TEST(AppLoggerTest, warningsErrorsAndFaultsWriteOneStderrLineEach) {
    CapturedOutput captured;
    const AppLogger logger("AudioConverter");
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("careful");
    logger.error("broken\nsecond line");
    logger.fault("gone");
    captured.restore();

    // Each line has the form [HH:MM:SS.mmm] [TAG] [subsystem.category] message. A message with an
    // embedded newline is kept whole on one entry rather than being split or re-prefixed. The
    // pattern must match the whole capture, so any debug, info or notice line would make it fail.
    const std::regex expected(
        "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[WARN\\] \\[Sonoscribe\\.AudioConverter\\] careful\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[ERROR\\] \\[Sonoscribe\\.AudioConverter\\] broken\nsecond line\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[FAULT\\] \\[Sonoscribe\\.AudioConverter\\] gone\n");
    EXPECT_TRUE(std::regex_match(captured.error(), expected)) << captured.error();
    EXPECT_EQ(captured.output(), "");
}

TEST(AppLoggerTest, aFailingStderrDropsLinesAndNeverTouchesStdout) {
    CapturedOutput captured;
    // With stderr broken, nothing useful can be read back from it. The test asks only that logging
    // does not throw and does not fall back to stdout.
    captured.breakStandardError();
    const AppLogger logger("DownloadUtils");
    logger.error("lost");
    logger.warning("lost too");
    captured.restore();
    EXPECT_EQ(captured.output(), "");
}

TEST(AppLoggerTest, aLoggerWithoutMirrorWritesErrorsToTheSystemLogOnly) {
    CapturedOutput captured;
    // copySystemLog is called before the logger writes, so the system-log entry can be found in
    // captured.error().
    captured.copySystemLog();  // syslog entries reach the captured stderr through the copy alone
    const AppLogger logger("Sonoscribe", "Qwen3AsrManager", AppLogger::Mirror::off);
    logger.error("quiet failure");
    captured.restore();
    EXPECT_NE(captured.error().find("Sonoscribe [Qwen3AsrManager] quiet failure"), std::string::npos)
        << captured.error();
    // The absence of the bracketed "[Sonoscribe.Qwen3AsrManager]" line shows that the stderr
    // mirror really was skipped.
    EXPECT_EQ(captured.error().find("[Sonoscribe.Qwen3AsrManager]"), std::string::npos) << captured.error();
    EXPECT_EQ(logger.mirror(), AppLogger::Mirror::off);
    // The two-argument constructor defaults to Mirror::on.
    EXPECT_EQ(AppLogger("x.y", "C").mirror(), AppLogger::Mirror::on);
}

TEST(AppLoggerTest, levelsSubsystemsAndTags) {
    EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(5), AppLogger::Level::fault);
    // Only raw values 0 to 5 map to a level; anything outside that range yields an empty optional.
    EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
    EXPECT_EQ(AppLogger::tag(AppLogger::Level::notice), "NOTICE");
    EXPECT_EQ(AppLogger::tag(AppLogger::Level::warning), "WARN");

    const std::string original = AppLogger::defaultSubsystem();
    const AppLogger before("A");
    AppLogger::setDefaultSubsystem("org.example.test");
    const AppLogger after("B");
    // A logger copies the default subsystem when it is built, so "before" keeps the original. The
    // default is put back before the expectations run so that later tests see the usual value.
    AppLogger::setDefaultSubsystem(original);
    EXPECT_EQ(before.subsystem(), original);
    EXPECT_EQ(after.subsystem(), "org.example.test");
    EXPECT_EQ(AppLogger("x.y", "C").subsystem(), "x.y");
}

}  // namespace
}  // namespace sonoscribe
