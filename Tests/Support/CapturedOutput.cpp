/*
 * Points standard error and standard output at files in a temporary directory, keeping duplicates
 * of the original descriptors so that restore() can put them back. restore() resets the saved
 * values to -1, so a second call, such as the one from the destructor, does nothing.
 * copySystemLog() makes the system log echo into the redirected standard error. logOf runs a body
 * between those calls and returns what reached the error file.
 */
#include "Support/CapturedOutput.hpp"

#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace tallowin::test {

namespace {

void redirect(int fd, const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd);
    ::close(file);
}

}  // namespace

CapturedOutput::CapturedOutput() : savedError_(::dup(STDERR_FILENO)), savedOutput_(::dup(STDOUT_FILENO)) {
    errorPath_ = directory_.path() / "stderr";
    outputPath_ = directory_.path() / "stdout";
    redirect(STDERR_FILENO, errorPath_);
    redirect(STDOUT_FILENO, outputPath_);
}

void CapturedOutput::breakStandardError() { redirect(STDERR_FILENO, "/dev/full"); }

void CapturedOutput::copySystemLog() {
    ::openlog("SonoscribeTests", LOG_PERROR, LOG_USER);
    savedLogMask_ = ::setlogmask(LOG_UPTO(LOG_DEBUG));
}

void CapturedOutput::restore() {
    if (savedLogMask_ >= 0) {
        ::setlogmask(savedLogMask_);
        ::openlog(nullptr, 0, LOG_USER);  // closelog() alone would keep copying to standard error
        ::closelog();
        savedLogMask_ = -1;
    }
    if (savedError_ >= 0) {
        ::fflush(stdout);
        ::dup2(savedError_, STDERR_FILENO);
        ::dup2(savedOutput_, STDOUT_FILENO);
        ::close(savedError_);
        ::close(savedOutput_);
        savedError_ = -1;
    }
}

std::string logOf(const std::function<void()>& body) {
    CapturedOutput output;
    output.copySystemLog();
    body();
    // Restoring before reading flushes stdout and ends the log echo, so error() reads the file
    // after every write has landed.
    output.restore();
    return output.error();
}

}  // namespace tallowin::test
