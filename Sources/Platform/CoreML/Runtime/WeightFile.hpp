#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/CoreML/Runtime/DataType.hpp"

namespace sonoscribe::mil {

// A read-only memory-mapped weight file in MILBlob storage format version 2. Every blob reference is
// checked against the file before any byte of its payload is handed out.
class WeightFile {
public:
    // Maps and checks the header; throws RuntimeError naming the file when it is not a version-2 blob file.
    static std::shared_ptr<const WeightFile> open(const std::filesystem::path& path);
    // Same checks over bytes in memory (the buffer must outlive the object); for tests and fuzzing.
    static std::shared_ptr<const WeightFile> fromMemory(const void* data, std::size_t size, std::string name);

    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    struct Blob {
        const void* data = nullptr;
        std::size_t sizeInBytes = 0;
        std::uint64_t paddingBits = 0;
    };

    // The payload whose metadata record sits at `offset`: the sentinel, the stored type against `type`,
    // the payload range against the file and the size against `elementCount` elements are all checked.
    Blob blob(std::uint64_t offset, DataType type, std::uint64_t elementCount) const;

    std::uint32_t blobCount() const { return count_; }
    std::size_t size() const { return size_; }
    const std::string& name() const { return name_; }
    // Names the file's contents as the system knows them (device, inode, size, modification time); empty
    // for bytes in memory. Equal identities mean equal bytes.
    const std::string& identity() const { return identity_; }

private:
    WeightFile() = default;
    void checkHeader();

    const std::byte* bytes_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::uint32_t count_ = 0;
    std::string name_;
    std::string identity_;
};

}  // namespace sonoscribe::mil
