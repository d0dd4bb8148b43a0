#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace sonoscribe {

// A whole file's bytes, read-only: mapped where the system allows it (pages are read only when touched), else
// read into memory. The bytes are those of the file when it was opened; immutable, so any number of threads
// may read at once.
class MappedFile {
public:
    // Throws std::system_error naming the path when the file cannot be opened, inspected or read.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::byte* bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }

private:
    void readWhole(int fd, const std::filesystem::path& path);

    void* mapping_ = nullptr;
    const std::byte* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::vector<std::byte> copy_;
};

}  // namespace sonoscribe
