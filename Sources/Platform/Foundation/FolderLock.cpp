/*
 * Serialises work on a folder by holding flock on a sibling lock file from construction until
 * destruction, when closing the descriptor releases the lock.
 */
#include "Platform/Foundation/FolderLock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sonoscribe {

std::filesystem::path FolderLock::lockFile(const std::filesystem::path& folder) {
    // A trailing separator leaves no filename: "data/models/" becomes "data/models", giving the
    // lock file "data/models.lock".
    const std::filesystem::path plain = folder.has_filename() ? folder : folder.parent_path();
    return plain.parent_path() / (plain.filename().string() + ".lock");
}

FolderLock::FolderLock(const std::filesystem::path& folder) {
    const std::filesystem::path file = lockFile(folder);
    std::filesystem::create_directories(file.parent_path());
    descriptor_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    }
    while (::flock(descriptor_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // errno is saved before close, which may overwrite it; a wait interrupted by a signal
            // (EINTR) is simply retried.
            const int error = errno;
            ::close(descriptor_);
            throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
        }
    }
}

FolderLock::~FolderLock() { ::close(descriptor_); }

}  // namespace sonoscribe
