#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "Support/TestSupport.hpp"

namespace tallowin::test {

// Points standard error (and standard output) at files for one scope.
class CapturedOutput {
public:
    CapturedOutput();
    ~CapturedOutput() { restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Every later write to standard error fails (no space left).
    void breakStandardError();
    // Also copies system-log entries of every level to the captured standard error until restore().
    void copySystemLog();
    void restore();

    std::string error() const { return readFile(errorPath_); }
    std::string output() const { return readFile(outputPath_); }

private:
    TemporaryDirectory directory_;
    std::filesystem::path errorPath_;
    std::filesystem::path outputPath_;
    int savedError_;
    int savedOutput_;
    int savedLogMask_ = -1;
};

// What `body` writes to standard error and logs at any level (system-log entries copied in).
std::string logOf(const std::function<void()>& body);

}  // namespace tallowin::test
