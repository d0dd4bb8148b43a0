#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace sonoscribe {

// Core Audio Format ('caff') container for a compressed stream: variable-size packets of a constant frame
// count, a magic cookie and a packet table. All fields are big-endian on disk.
struct CAFAudioDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
};

struct CAFPacketTableHeader {
    std::int64_t numberPackets = 0;
    std::int64_t validFrames = 0;
    std::int32_t primingFrames = 0;
    std::int32_t remainderFrames = 0;
};

constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// Writes header, 'desc', 'kuki' and an open-ended 'data' chunk at once; packets stream into 'data'; finish()
// sizes 'data' and appends the packet table. Errors throw std::runtime_error; those of the file system
// std::system_error.
class CAFWriter {
public:
    CAFWriter(const std::filesystem::path& path, const CAFAudioDescription& description,
              const std::vector<std::uint8_t>& magicCookie);
    ~CAFWriter();
    CAFWriter(const CAFWriter&) = delete;
    CAFWriter& operator=(const CAFWriter&) = delete;

    void appendPacket(const std::uint8_t* bytes, std::size_t size);
    std::int64_t packetCount() const { return static_cast<std::int64_t>(packetSizes_.size()); }

    // validFrames, primingFrames and remainderFrames go to the packet table; the file is closed after it.
    void finish(std::int64_t validFrames, std::int32_t primingFrames, std::int32_t remainderFrames);

private:
    void put(const void* bytes, std::size_t size);

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    long dataSizeOffset_ = 0;
    std::int64_t dataBytes_ = 0;
    std::vector<std::uint32_t> packetSizes_;
};

// Reads a whole CAF file of variable-size packets. Throws std::runtime_error on anything malformed.
class CAFReader {
public:
    explicit CAFReader(const std::filesystem::path& path);

    const CAFAudioDescription& description() const { return description_; }
    const std::vector<std::uint8_t>& magicCookie() const { return cookie_; }
    const CAFPacketTableHeader& packetTable() const { return table_; }
    const std::vector<std::vector<std::uint8_t>>& packets() const { return packets_; }

private:
    CAFAudioDescription description_;
    std::vector<std::uint8_t> cookie_;
    CAFPacketTableHeader table_;
    std::vector<std::vector<std::uint8_t>> packets_;
};

}  // namespace sonoscribe
