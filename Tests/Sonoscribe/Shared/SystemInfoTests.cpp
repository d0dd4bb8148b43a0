/*
 * Tests for SystemInfo: the one-line host summary, the process's current and peak resident memory,
 * and logOnce, which logs the host description only once however many loggers call it, even
 * concurrently.
 */
#include "Sonoscribe/Shared/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

TEST(SystemInfoTest, summaryDescribesTheHostInOneLine) {
    const std::string summary = SystemInfo::summary();
    // Fields are separated by ", ". Memory is a number with an optional fraction and a unit, and
    // rosetta is expected to be false.
    const std::regex line(
        R"([^,\n]+, arch=[^,]+, chip=.+, cores=\d+/\d+, mem=\d+(\.\d+)? (bytes|KB|MB|GB|TB|PB), rosetta=false)");
    EXPECT_TRUE(std::regex_match(summary, line)) << summary;
}

TEST(SystemInfoTest, memoryFiguresComeFromTheProcess) {
    const auto current = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(peak.has_value());
    EXPECT_GT(*current, 0u);
    // The peak must be at least half the current figure.
    EXPECT_GE(*peak, *current / 2);
}

TEST(SystemInfoTest, concurrentLoadersLogTheHostOnce) {
    // Copy syslog entries to standard error, and standard error to a file.
    tallowin::test::TemporaryDirectory directory;
    const auto path = directory.path() / "stderr";
    // stderr is saved so that it can be restored after the capture.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    ::openlog("SonoscribeTests", LOG_PERROR, LOG_USER);
    // Debug messages are let through while capturing, and the old mask is restored afterwards.
    const int mask = ::setlogmask(LOG_UPTO(LOG_DEBUG));
    {
        const AppLogger first("LoaderA");
        const AppLogger second("LoaderB");
        // The two calls race on separate threads. Each jthread joins at the end of the block, so
        // both finish before the call for LoaderC.
        std::jthread a([&] { SystemInfo::logOnce(first); });
        std::jthread b([&] { SystemInfo::logOnce(second); });
    }
    SystemInfo::logOnce(AppLogger("LoaderC"));
    ::setlogmask(mask);
    ::closelog();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    std::ifstream captured(path);
    const std::string text((std::istreambuf_iterator<char>(captured)), std::istreambuf_iterator<char>());
    std::size_t lines = 0;
    // The host line must appear exactly once across all three calls.
    for (auto at = text.find("Host environment: "); at != std::string::npos;
         at = text.find("Host environment: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
}

}  // namespace
}  // namespace sonoscribe
