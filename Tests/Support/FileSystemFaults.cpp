/*
 * Provides scoped faults for tests: a lowered file-size limit, a private mount namespace, a small
 * in-memory file system and a read-only bind mount. Each mount is undone with a lazy unmount in
 * its destructor.
 */
#include "Support/FileSystemFaults.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tallowin::test {

namespace {

std::runtime_error mountError(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
    // Ignoring SIGXFSZ makes oversized writes fail with EFBIG instead of ending the process.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit changes; the hard limit is copied from `previous_`.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
}

bool usePrivateMounts() {
    // Without MS_PRIVATE our mounts would still reach the machine's through shared propagation.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

SmallFileSystem::SmallFileSystem(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    // The tmpfs `size` option caps its bytes, so writes past `bytes` fail with ENOSPC.
    if (::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw mountError("could not mount a file system on", path());
    }
}

SmallFileSystem::~SmallFileSystem() { ::umount2(path().c_str(), MNT_DETACH); }

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    // A read-only view mounted over the folder: files opened before it keep writing through the mount beneath.
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw mountError("could not bind", folder_);
    }
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // The error is built before umount2, because `mountError` reads errno and the unmount
        // could change it.
        const std::runtime_error error = mountError("could not make read-only", folder_);
        ::umount2(folder_.c_str(), MNT_DETACH);
        throw error;
    }
}

ReadOnlyFolder::~ReadOnlyFolder() { ::umount2(folder_.c_str(), MNT_DETACH); }

}  // namespace tallowin::test
