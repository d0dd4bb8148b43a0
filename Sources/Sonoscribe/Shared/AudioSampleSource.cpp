#include "Sonoscribe/Shared/AudioSampleSource.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonoscribe {

namespace {

// The run of samples a request may copy: nothing, or [first, first + count).
void copyClamped(const float* samples, std::int64_t available, std::span<float> destination, std::int64_t offset,
                 std::int64_t count) {
    if (count <= 0 || available <= 0) {
        return;
    }
    const std::int64_t first = std::max<std::int64_t>(offset, 0);
    if (first >= available) {
        return;
    }
    const std::int64_t n =
        std::min({available - first, count, static_cast<std::int64_t>(destination.size())});
    if (n > 0) {
        std::memmove(destination.data(), samples + first, static_cast<std::size_t>(n) * sizeof(float));
    }
}

}  // namespace

void ArrayAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                         std::int64_t count) const {
    copyClamped(samples_.data(), sampleCount(), destination, offset, count);
}

class DiskBackedAudioSampleSource::MappedData {
public:
    explicit MappedData(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot inspect " + path.string());
        }
        size_ = static_cast<std::size_t>(status.st_size);
        if (size_ > 0) {
            void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapping != MAP_FAILED) {
                mapping_ = mapping;
                bytes_ = static_cast<const std::byte*>(mapping);
            } else {
                readWhole(fd, path);
            }
        }
        ::close(fd);
    }
    ~MappedData() {
        if (mapping_ != nullptr) {
            ::munmap(mapping_, size_);
        }
    }
    MappedData(const MappedData&) = delete;
    MappedData& operator=(const MappedData&) = delete;

    const std::byte* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    void readWhole(int fd, const std::filesystem::path& path) {
        copy_.resize(size_);
        std::size_t done = 0;
        while (done < size_) {
            const ssize_t got = ::pread(fd, copy_.data() + done, size_ - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                const int error = got < 0 ? errno : EIO;
                ::close(fd);
                throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
            }
            done += static_cast<std::size_t>(got);
        }
        bytes_ = copy_.data();
    }

    void* mapping_ = nullptr;
    const std::byte* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::vector<std::byte> copy_;
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL)
    : mappedData_(std::make_shared<const MappedData>(fileURL)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<std::int64_t>(mappedData_->size() / sizeof(float))) {}

void DiskBackedAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                              std::int64_t count) const {
    // The file was written with native floats; memmove copes with any alignment of the mapping.
    copyClamped(reinterpret_cast<const float*>(mappedData_->bytes()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const noexcept {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace sonoscribe
