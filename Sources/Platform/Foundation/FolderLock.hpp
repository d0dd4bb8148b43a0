#pragma once

#include <filesystem>

namespace sonoscribe {

// An exclusive advisory lock (flock) on the file "<folder>.lock" beside a folder, held for the object's life;
// the constructor blocks until the lock is free. Each lock opens its own descriptor, so it excludes other
// threads of this process as well as other processes. Locks on one folder must not nest on one thread.
class FolderLock {
public:
    // Creates the folder's parent and the lock file when missing. Throws std::system_error when either fails.
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    static std::filesystem::path lockFile(const std::filesystem::path& folder);

private:
    int descriptor_ = -1;
};

}  // namespace sonoscribe
