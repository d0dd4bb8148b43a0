#include "Support/CapturedOutput.hpp"

#include <cstdio>
#include <fcntl.h>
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

void CapturedOutput::restore() {
    if (savedError_ >= 0) {
        ::fflush(stdout);
        ::dup2(savedError_, STDERR_FILENO);
        ::dup2(savedOutput_, STDOUT_FILENO);
        ::close(savedError_);
        ::close(savedOutput_);
        savedError_ = -1;
    }
}

}  // namespace tallowin::test
