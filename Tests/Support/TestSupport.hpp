#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tallowin::test {

// How many times slower than an optimised build this build may answer: the sanitizer builds set it. It stretches
// only a wait that bounds a hang, for something that must come; a tolerance that a test is about never scales.
inline constexpr int kBuildSlowdown = TALLOWIN_TEST_SLOWDOWN;

// The longest a test waits for something that must come, given how long an optimised build may need.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> hangBound(std::chrono::duration<Rep, Period> wait) {
    return wait * kBuildSlowdown;
}

// A fresh empty folder under the system temporary directory, removed when the object goes away.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole content of a file (empty when it cannot be read).
std::string readFile(const std::filesystem::path& path);
// Writes `content` to `path`, creating the missing parent folders.
void writeFile(const std::filesystem::path& path, const std::string& content);

// The what() of the std::exception that `operation` throws, or "no error" when it returns.
std::string errorText(const std::function<void()>& operation);

// Sets an environment variable for one scope and restores the previous value after it.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const char* value);  // null value: unset
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string previous_;
};

}  // namespace tallowin::test
