#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>

#include "Support/TestSupport.hpp"

namespace tallowin::test {

// Lowers this process's file-size limit for one scope; writes past it fail with EFBIG instead of raising
// SIGXFSZ. Processes started meanwhile inherit the limit.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// Gives the calling thread, and the processes it starts from then on, mounts of their own, so that a test can
// mount file systems the rest of the machine never sees; they go with the process. False when the process may
// not (it needs CAP_SYS_ADMIN).
bool usePrivateMounts();

// A file system of `bytes` bytes in memory on a fresh folder: a disk that fills up. Needs usePrivateMounts().
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::uint64_t bytes);  // throws std::runtime_error
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    TemporaryDirectory folder_;
};

// Makes a folder read-only, for the superuser too, for whatever is reached through its path: nothing can be
// created, renamed or removed in it, while files already open stay writable, as after chmod for an ordinary
// user. Undone when the object goes. Needs usePrivateMounts().
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder);  // throws std::runtime_error
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    std::filesystem::path folder_;
};

}  // namespace tallowin::test
