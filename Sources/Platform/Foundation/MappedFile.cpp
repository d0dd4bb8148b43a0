/*
 * Builds a read-only view of a whole file. The constructor opens the path, takes its size from
 * fstat and maps the file privately; when mmap fails, readWhole copies the file into copy_
 * instead. bytes_ then points at whichever one holds the data. An empty file maps nothing and
 * keeps bytes_ null. The descriptor is closed when the constructor leaves because the mapping
 * stays valid without it, and the destructor unmaps only when mapping_ was set.
 */
#include "Platform/Foundation/MappedFile.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonoscribe {

namespace {

// Closes the descriptor when the constructor leaves, by return or by throw.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + path.string());
    }
    size_ = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file skips both the mapping and the copy.
    if (size_ == 0) return;
    void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (mapping != MAP_FAILED) {
        mapping_ = mapping;
        bytes_ = static_cast<const std::byte*>(mapping);
    } else {
        readWhole(file.fd, path);
    }
}

MappedFile::~MappedFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

void MappedFile::readWhole(int fd, const std::filesystem::path& path) {
    copy_.resize(size_);
    std::size_t done = 0;
    while (done < size_) {
        // pread at an explicit offset may return fewer bytes than asked, so the loop resumes at
        // `done` and retries when a signal interrupts it.
        const ssize_t got = ::pread(fd, copy_.data() + done, size_ - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A zero return before size_ bytes means the file ended early, and it is reported as EIO.
        if (got <= 0) {
            throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "cannot read " + path.string());
        }
        done += static_cast<std::size_t>(got);
    }
    bytes_ = copy_.data();
}

}  // namespace sonoscribe
