/*
 * Checks blob requests against a weight file's bytes before handing out pointers; the bytes come
 * from a read-only mapping of a file or from a caller's buffer. open and fromMemory both build the
 * object and then run checkHeader, which reads the blob count and requires storage version 2. blob
 * then validates one metadata record at a given offset and returns a view into those same bytes. A
 * Blob therefore points into memory the WeightFile owns or wraps, and the shared_ptr from the
 * factories is what keeps that memory alive.
 */
#include "Platform/CoreML/Runtime/WeightFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

namespace {

// The storage format: a 64-byte file header, then each blob behind a 64-byte metadata record that opens with
// the sentinel, so that an offset pointing anywhere else is caught.
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kMetadataSize = 64;
constexpr std::uint32_t kSentinel = 0xDEADBEEFu;

// Blob data type codes of the storage format.
int blobTypeCode(DataType type) {
    // -1 marks types with no code here; blob turns that into an error before it compares against
    // the stored code.
    switch (type) {
    case DataType::Float16: return 1;
    case DataType::Float32: return 2;
    case DataType::UInt8: return 3;
    case DataType::Int8: return 4;
    case DataType::BFloat16: return 5;
    case DataType::Int16: return 6;
    case DataType::UInt16: return 7;
    case DataType::Int4: return 8;
    case DataType::UInt1: return 9;
    case DataType::UInt2: return 10;
    case DataType::UInt4: return 11;
    case DataType::UInt3: return 12;
    case DataType::UInt6: return 13;
    case DataType::Int32: return 14;
    case DataType::UInt32: return 15;
    default: return -1;
    }
}

template <typename T>
T readLittleEndian(const std::byte* at) {
    // memcpy instead of a pointer cast, because record fields at arbitrary file offsets need not
    // be aligned for T.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

std::shared_ptr<const WeightFile> WeightFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw RuntimeError("cannot open weight file " + path.string() + ": " + std::strerror(errno));
    }
    // fstat rejects directories and devices, and supplies the size used for the mapping and the
    // identity.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw RuntimeError("weight file " + path.string() + " is not a regular file");
    }
    // The constructor is private, so the object is built with new inside this member rather than
    // through make_shared.
    std::shared_ptr<WeightFile> file(new WeightFile());
    file->name_ = path.string();
    file->size_ = static_cast<std::size_t>(status.st_size);
    // Joins device, inode, size and modification seconds and nanoseconds as
    // "dev:ino:size:sec.nsec"; rewriting or replacing the file changes at least one part.
    file->identity_ = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                      std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
                      std::to_string(status.st_mtim.tv_nsec);
    // An empty file is not mapped: bytes_ stays null and size_ zero, and checkHeader then rejects
    // it as too short.
    if (file->size_ > 0) {
        void* mapping = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw RuntimeError("cannot map weight file " + path.string() + ": " + std::strerror(error));
        }
        file->bytes_ = static_cast<const std::byte*>(mapping);
        file->mapped_ = true;
    }
    ::close(fd);
    file->checkHeader();
    return file;
}

std::shared_ptr<const WeightFile> WeightFile::fromMemory(const void* data, std::size_t size, std::string name) {
    std::shared_ptr<WeightFile> file(new WeightFile());
    file->bytes_ = static_cast<const std::byte*>(data);
    file->size_ = size;
    file->name_ = std::move(name);
    file->checkHeader();
    return file;
}

WeightFile::~WeightFile() {
    if (mapped_) ::munmap(const_cast<std::byte*>(bytes_), size_);
}

void WeightFile::checkHeader() {
    // The header holds the blob count at byte 0 and the storage version at byte 4, both 32-bit.
    if (size_ < kHeaderSize) throw RuntimeError("weight file " + name_ + " is too short for its header");
    count_ = readLittleEndian<std::uint32_t>(bytes_);
    const std::uint32_t version = readLittleEndian<std::uint32_t>(bytes_ + 4);
    if (version != 2) {
        throw RuntimeError("weight file " + name_ + " has storage version " + std::to_string(version) +
                           ", expected 2 (not an ML Program weight file)");
    }
}

WeightFile::Blob WeightFile::blob(std::uint64_t offset, DataType type, std::uint64_t elementCount) const {
    const std::string where = "weight file " + name_ + " offset " + std::to_string(offset);
    // offset > size_ is tested before size_ - offset, so the subtraction cannot wrap. An offset of
    // 100 in a 120-byte file fails because only 20 bytes remain for the 64-byte record.
    if (offset < kHeaderSize || offset > size_ || size_ - offset < kMetadataSize) {
        throw RuntimeError(where + ": no blob record there (file size " + std::to_string(size_) + ")");
    }
    const std::byte* record = bytes_ + offset;
    if (readLittleEndian<std::uint32_t>(record) != kSentinel) {
        throw RuntimeError(where + ": missing blob sentinel");
    }
    const std::uint32_t storedType = readLittleEndian<std::uint32_t>(record + 4);
    // Record layout after the sentinel: type code at 4, payload size at 8, payload offset at 16,
    // padding bits at 24.
    const std::uint64_t sizeInBytes = readLittleEndian<std::uint64_t>(record + 8);
    const std::uint64_t dataOffset = readLittleEndian<std::uint64_t>(record + 16);
    const std::uint64_t paddingBits = readLittleEndian<std::uint64_t>(record + 24);
    const int expectedType = blobTypeCode(type);
    if (expectedType < 0) {
        throw RuntimeError(where + ": constants of type " + std::string(dataTypeName(type)) +
                           " cannot be stored in a weight file");
    }
    if (storedType != static_cast<std::uint32_t>(expectedType)) {
        throw RuntimeError(where + ": blob holds type code " + std::to_string(storedType) + " but the program declares " +
                           std::string(dataTypeName(type)));
    }
    // dataOffset is tested first, so size_ - dataOffset cannot wrap; the payload may lie anywhere
    // in the file after its own record.
    if (dataOffset > size_ || sizeInBytes > size_ - dataOffset) {
        throw RuntimeError(where + ": blob payload (" + std::to_string(sizeInBytes) + " bytes at " +
                           std::to_string(dataOffset) + ") extends past the end of the file");
    }
    if (dataOffset < offset + kMetadataSize) {
        throw RuntimeError(where + ": blob payload overlaps its metadata");
    }
    const unsigned bits = elementBits(type);
    // Padding counts unused trailing bits of the last byte, so it is under 8, and only types whose
    // width is not a whole number of bytes may have any.
    if (paddingBits >= 8 || (bits % 8 == 0 && paddingBits != 0)) {
        throw RuntimeError(where + ": invalid padding of " + std::to_string(paddingBits) + " bits");
    }
    // The first test keeps the subtraction from wrapping, and the bound keeps elementCount * bits
    // within 2^60. For example, 5 elements of a 4-bit type need 20 bits: a 3-byte payload with 4
    // padding bits passes, since 24 - 4 = 20.
    if (sizeInBytes * 8 < paddingBits || elementCount > (std::uint64_t{1} << 60) / bits ||
        (sizeInBytes * 8 - paddingBits) != elementCount * bits) {
        throw RuntimeError(where + ": blob holds " + std::to_string(sizeInBytes) + " bytes but " +
                           std::to_string(elementCount) + " elements of " + std::string(dataTypeName(type)) +
                           " are declared");
    }
    if (sizeInBytes > (std::uint64_t{1} << 60)) throw RuntimeError(where + ": blob too large");
    // The returned pointer lies inside the mapping or the caller's buffer; no payload bytes are
    // copied.
    return Blob{bytes_ + dataOffset, static_cast<std::size_t>(sizeInBytes), paddingBits};
}

}  // namespace sonoscribe::mil
