#include "Platform/Audio/PCMFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sonoscribe {

namespace {

// The ds64 chunk without a table: RIFF size, data size and frame count (64 bits each) and a table length.
constexpr std::uint32_t kDs64Bytes = 28;

// The conversion libsndfile makes with clipping on, so that files keep their exact samples: scaled to 32 bits
// in float arithmetic, then the upper 16 bits kept. Non-finite samples are silence.
std::int16_t toInt16(float sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    const float scaled = sample * 2147483648.0f;
    if (scaled >= 2147483648.0f) {
        return 32767;
    }
    if (scaled <= -2147483648.0f) {
        return -32768;
    }
    return static_cast<std::int16_t>(static_cast<std::int32_t>(std::lrint(scaled)) >> 16);
}

class HeaderBytes {
public:
    void tag(const char* text) { put(text, 4); }
    void u16(std::uint16_t value) { little(value, 2); }
    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    const std::array<std::uint8_t, PCMFileWriter::headerBytes>& bytes() const { return bytes_; }

private:
    void put(const char* text, std::size_t size) {
        std::memcpy(bytes_.data() + at_, text, size);
        at_ += size;
    }
    void little(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    std::array<std::uint8_t, PCMFileWriter::headerBytes> bytes_{};
    std::size_t at_ = 0;
};

// Writes every byte at the offset, going on after short writes and interruptions; false with errno set.
bool writeAllAt(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

std::runtime_error systemError() { return std::runtime_error(std::strerror(errno)); }

}  // namespace

PCMFileWriter::PCMFileWriter(const std::filesystem::path& path, double sampleRate, std::int64_t headerIntervalFrames,
                             std::uint64_t plainSizeLimit)
    : sampleRate_(static_cast<std::uint32_t>(std::lround(sampleRate >= 1 && sampleRate <= 1e6 ? sampleRate : 0))),
      headerInterval_(headerIntervalFrames),
      plainSizeLimit_(std::min(plainSizeLimit, riffSizeLimit)) {
    if (sampleRate_ == 0) {
        throw std::runtime_error("could not create " + path.string() + ": unsupported sample rate");
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error("could not create " + path.string() + ": " + std::strerror(errno));
    }
    try {
        updateHeader();
    } catch (const std::runtime_error& error) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("could not create " + path.string() + ": " + error.what());
    }
}

PCMFileWriter::~PCMFileWriter() {
    try {
        close();
    } catch (const std::runtime_error&) {
        // Nothing to tell anyone any more; the header is at most one interval behind.
    }
}

void PCMFileWriter::write(const float* samples, std::size_t count) {
    if (fd_ < 0) {
        throw std::runtime_error("the file is closed");
    }
    if (removed_) {
        throw std::runtime_error("the file was removed");
    }
    if (count == 0) {
        return;
    }
    bytes_.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::uint16_t>(toInt16(samples[i]));
        bytes_[2 * i] = static_cast<std::uint8_t>(value);
        bytes_[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    const auto end = static_cast<off_t>(headerBytes + dataBytes_);
    if (!writeAllAt(fd_, bytes_.data(), bytes_.size(), end)) {
        const std::runtime_error error = systemError();
        // A part of the buffer must not stay behind: the next buffer would land after it, off the sample grid.
        (void)!::ftruncate(fd_, end);
        throw error;
    }
    dataBytes_ += bytes_.size();
    sinceHeader_ += static_cast<std::int64_t>(count);
    if (sinceHeader_ + static_cast<std::int64_t>(count) > headerInterval_) {
        updateHeader();
    }
}

// One write of the whole header: the sizes change together, and a page-sized write is not torn by a crash.
void PCMFileWriter::updateHeader() {
    const std::uint64_t riffSize = headerBytes - 8 + dataBytes_;
    const bool plain = riffSize <= plainSizeLimit_;
    HeaderBytes header;
    header.tag(plain ? "RIFF" : "RF64");
    header.u32(plain ? static_cast<std::uint32_t>(riffSize) : 0xFFFFFFFF);
    header.tag("WAVE");
    header.tag(plain ? "JUNK" : "ds64");
    header.u32(kDs64Bytes);
    header.u64(plain ? 0 : riffSize);
    header.u64(plain ? 0 : dataBytes_);
    header.u64(plain ? 0 : dataBytes_ / 2);  // sample frames
    header.u32(0);                           // no table of further sizes
    header.tag("fmt ");
    header.u32(16);
    header.u16(1);  // integer PCM
    header.u16(1);  // channels
    header.u32(sampleRate_);
    header.u32(sampleRate_ * 2);  // bytes per second
    header.u16(2);                // bytes per frame
    header.u16(16);               // bits per sample
    header.tag("data");
    header.u32(plain ? static_cast<std::uint32_t>(dataBytes_) : 0xFFFFFFFF);
    sinceHeader_ = 0;
    if (!writeAllAt(fd_, header.bytes().data(), header.bytes().size(), 0)) {
        throw systemError();
    }
    // Writes to a file no folder holds any more succeed and are lost; say so instead.
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && status.st_nlink == 0) {
        removed_ = true;
        throw std::runtime_error("the file was removed");
    }
}

void PCMFileWriter::close() {
    if (fd_ < 0) {
        return;
    }
    std::string failure;
    if (!removed_) {
        try {
            updateHeader();
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
    }
    ::close(fd_);
    fd_ = -1;
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
}

}  // namespace sonoscribe
