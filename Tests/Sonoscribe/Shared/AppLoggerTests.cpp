#include "Sonoscribe/Shared/AppLogger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

// Points standard error (and standard output) at files for one scope.
class CapturedOutput {
public:
    CapturedOutput() : savedError_(::dup(STDERR_FILENO)), savedOutput_(::dup(STDOUT_FILENO)) {
        errorPath_ = directory_.path() / "stderr";
        outputPath_ = directory_.path() / "stdout";
        redirect(STDERR_FILENO, errorPath_);
        redirect(STDOUT_FILENO, outputPath_);
    }
    ~CapturedOutput() { restore(); }

    // Every later write to standard error fails (no space left).
    void breakStandardError() { redirect(STDERR_FILENO, "/dev/full"); }

    void restore() {
        if (savedError_ >= 0) {
            ::fflush(stdout);
            ::dup2(savedError_, STDERR_FILENO);
            ::dup2(savedOutput_, STDOUT_FILENO);
            ::close(savedError_);
            ::close(savedOutput_);
            savedError_ = -1;
        }
    }

    std::string error() const { return read(errorPath_); }
    std::string output() const { return read(outputPath_); }

private:
    static void redirect(int fd, const std::filesystem::path& path) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }
    static std::string read(const std::filesystem::path& path) {
        std::string text;
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(file);
        }
        return text;
    }

    tallowin::test::TemporaryDirectory directory_;
    std::filesystem::path errorPath_;
    std::filesystem::path outputPath_;
    int savedError_;
    int savedOutput_;
};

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

    const std::regex expected(
        "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[WARN\\] \\[Sonoscribe\\.AudioConverter\\] careful\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[ERROR\\] \\[Sonoscribe\\.AudioConverter\\] broken\nsecond line\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[FAULT\\] \\[Sonoscribe\\.AudioConverter\\] gone\n");
    EXPECT_TRUE(std::regex_match(captured.error(), expected)) << captured.error();
    EXPECT_EQ(captured.output(), "");
}

TEST(AppLoggerTest, aFailingStderrDropsLinesAndNeverTouchesStdout) {
    CapturedOutput captured;
    captured.breakStandardError();
    const AppLogger logger("DownloadUtils");
    logger.error("lost");
    logger.warning("lost too");
    captured.restore();
    EXPECT_EQ(captured.output(), "");
}

TEST(AppLoggerTest, levelsSubsystemsAndTags) {
    EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(5), AppLogger::Level::fault);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
    EXPECT_EQ(AppLogger::tag(AppLogger::Level::notice), "NOTICE");
    EXPECT_EQ(AppLogger::tag(AppLogger::Level::warning), "WARN");

    const std::string original = AppLogger::defaultSubsystem();
    const AppLogger before("A");
    AppLogger::setDefaultSubsystem("org.example.test");
    const AppLogger after("B");
    AppLogger::setDefaultSubsystem(original);
    EXPECT_EQ(before.subsystem(), original);
    EXPECT_EQ(after.subsystem(), "org.example.test");
    EXPECT_EQ(AppLogger("x.y", "C").subsystem(), "x.y");
}

}  // namespace
}  // namespace sonoscribe
