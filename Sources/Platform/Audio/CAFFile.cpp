/*
 * Writes and reads Core Audio Format files of variable-size packets. The writer first emits the
 * file header, 'desc', an optional 'kuki' and a 'data' chunk of size -1. It then streams packets
 * into 'data' through put() while recording their sizes. finish() appends 'pakt', seeks back to
 * patch the data size and closes the file, after which any put() throws. The reader loads the
 * whole file, walks its chunks with the bounds-checked Cursor, and slices the data payload into
 * packets using the sizes from the packet table.
 */
#include "Platform/Audio/CAFFile.hpp"

#include <bit>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sonoscribe {

namespace {

constexpr std::uint32_t kFileType = fourCC("caff");
constexpr std::uint32_t kDesc = fourCC("desc");
constexpr std::uint32_t kKuki = fourCC("kuki");
constexpr std::uint32_t kData = fourCC("data");
constexpr std::uint32_t kPakt = fourCC("pakt");
// The 'desc' payload is one 8-byte double and six 4-byte fields: 8 + 6 * 4 = 32.
constexpr std::size_t kDescSize = 32;
// The 'pakt' header holds two 8-byte counts and two 4-byte frame counts: 24 bytes before the
// varints.
constexpr std::size_t kPaktHeaderSize = 24;

// Writes the low `bytes` bytes of value, most significant first, so 0x0102 with bytes = 2 gives 01
// 02; higher bits are dropped.
void appendBE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void appendChunkHeader(std::vector<std::uint8_t>& out, std::uint32_t type, std::int64_t size) {
    appendBE(out, type, 4);
    // A size of -1 becomes eight 0xFF bytes.
    appendBE(out, static_cast<std::uint64_t>(size), 8);
}

// Packet sizes in the packet table: 7 bits per byte, most significant group first, high bit = more follows.
void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    // Ten 7-bit groups hold 70 bits, enough for any 64-bit value.
    std::uint8_t groups[10];
    int count = 0;
    // A do-while loop, so a value of 0 still emits one byte, 0x00.
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 0) {
        --count;
        // Groups are collected least significant first and emitted in reverse: 300 splits into
        // 0x2C and 0x02 and is written as 0x82 0x2C.
        out.push_back(static_cast<std::uint8_t>(groups[count] | (count > 0 ? 0x80 : 0)));
    }
}

// A system_error, so that callers can tell a refusal of the file system from a malformed file.
std::system_error ioError(const std::string& what, const std::filesystem::path& path) {
    // Reads errno when it is called, so it must be called right after the failing call, before
    // anything else can change errno.
    return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Bounds-checked big-endian cursor over a byte block.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t remaining() const { return size_ - at_; }
    std::size_t offset() const { return at_; }
    // Assembles `bytes` bytes big-endian; with up to 8 bytes, nothing overflows.
    std::uint64_t read(int bytes) {
        need(static_cast<std::size_t>(bytes));
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            value = (value << 8) | data_[at_++];
        }
        return value;
    }
    const std::uint8_t* take(std::size_t bytes) {
        need(bytes);
        const std::uint8_t* start = data_ + at_;
        at_ += bytes;
        return start;
    }
    std::uint64_t readVarint() {
        std::uint64_t value = 0;
        // Accepts at most 9 bytes, or 63 bits; a ninth byte with the continuation bit set throws.
        // The writer's 32-bit sizes take at most 5 bytes.
        for (int i = 0; i < 9; ++i) {
            const std::uint8_t byte = static_cast<std::uint8_t>(read(1));
            // Decoding 0x82 0x2C gives (2 << 7) | 0x2C = 300.
            value = (value << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        throw std::runtime_error("CAF: packet size too long");
    }

private:
    void need(std::size_t bytes) const {
        // Compares against size_ - at_, which cannot wrap because at_ never exceeds size_, rather
        // than computing at_ + bytes, which could overflow.
        if (bytes > size_ - at_) {
            throw std::runtime_error("CAF: truncated file");
        }
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

CAFWriter::CAFWriter(const std::filesystem::path& path, const CAFAudioDescription& description,
                     const std::vector<std::uint8_t>& magicCookie)
    : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        throw ioError("could not create", path);
    }
    std::vector<std::uint8_t> header;
    appendBE(header, kFileType, 4);
    appendBE(header, 1, 2);  // version
    appendBE(header, 0, 2);  // flags
    appendChunkHeader(header, kDesc, kDescSize);
    // The double is written as its raw IEEE bit pattern, big-endian like every other field.
    appendBE(header, std::bit_cast<std::uint64_t>(description.sampleRate), 8);
    appendBE(header, description.formatID, 4);
    appendBE(header, description.formatFlags, 4);
    appendBE(header, description.bytesPerPacket, 4);
    appendBE(header, description.framesPerPacket, 4);
    appendBE(header, description.channelsPerFrame, 4);
    appendBE(header, description.bitsPerChannel, 4);
    // The 'kuki' chunk is written only when a cookie is given.
    if (!magicCookie.empty()) {
        appendChunkHeader(header, kKuki, static_cast<std::int64_t>(magicCookie.size()));
        header.insert(header.end(), magicCookie.begin(), magicCookie.end());
    }
    // Size -1: the data runs to the end of the file until finish() knows it.
    appendChunkHeader(header, kData, -1);
    // The 8-byte size field is the last thing appended so far; its file offset is kept so that
    // finish() can overwrite it.
    dataSizeOffset_ = static_cast<long>(header.size()) - 8;
    // The edit count is the first 4 bytes of the data payload, which is why finish() adds 4 to the
    // packet bytes.
    appendBE(header, 0, 4);  // edit count
    try {
        put(header.data(), header.size());
    } catch (...) {
        std::fclose(file_);
        file_ = nullptr;
        throw;
    }
}

CAFWriter::~CAFWriter() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void CAFWriter::put(const void* bytes, std::size_t size) {
    // finish() sets file_ to null, so every put(), appendPacket or finish() after it throws here.
    if (file_ == nullptr) {
        throw std::runtime_error("CAF: the file is closed");
    }
    // Zero-size writes are skipped, but appendPacket still records a size of 0 for them.
    if (size > 0 && std::fwrite(bytes, 1, size, file_) != size) {
        throw ioError("could not write", path_);
    }
}

void CAFWriter::appendPacket(const std::uint8_t* bytes, std::size_t size) {
    put(bytes, size);
    dataBytes_ += static_cast<std::int64_t>(size);
    // Sizes are stored as 32 bits, so the packet table's varints take at most 5 bytes each.
    packetSizes_.push_back(static_cast<std::uint32_t>(size));
}

void CAFWriter::finish(std::int64_t validFrames, std::int32_t primingFrames, std::int32_t remainderFrames) {
    std::vector<std::uint8_t> table;
    std::vector<std::uint8_t> sizes;
    for (std::uint32_t size : packetSizes_) {
        appendVarint(sizes, size);
    }
    // The chunk size is the 24-byte header plus the encoded varints.
    appendChunkHeader(table, kPakt, static_cast<std::int64_t>(kPaktHeaderSize + sizes.size()));
    appendBE(table, static_cast<std::uint64_t>(packetCount()), 8);
    appendBE(table, static_cast<std::uint64_t>(validFrames), 8);
    appendBE(table, static_cast<std::uint32_t>(primingFrames), 4);
    appendBE(table, static_cast<std::uint32_t>(remainderFrames), 4);
    table.insert(table.end(), sizes.begin(), sizes.end());

    std::vector<std::uint8_t> dataSize;
    appendBE(dataSize, static_cast<std::uint64_t>(dataBytes_ + 4), 8);
    // The table is written at the current end of the file, right after the last packet, before the
    // seek back into the header.
    put(table.data(), table.size());
    if (std::fseek(file_, dataSizeOffset_, SEEK_SET) != 0) {
        throw ioError("could not write", path_);
    }
    put(dataSize.data(), dataSize.size());
    // fclose flushes buffered writes, so its failure counts as a write failure. file_ is cleared
    // first, so the destructor never closes the file a second time.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed) {
        throw ioError("could not write", path_);
    }
}

CAFReader::CAFReader(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("could not open " + path.string());
    }
    // The whole file is read into memory; every later offset indexes this vector.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Cursor file(bytes.data(), bytes.size());
    // The version is read only if the type matches, because || stops at the first true test.
    if (file.read(4) != kFileType || file.read(2) != 1) {
        throw std::runtime_error("CAF: not a CAF file");
    }
    // The flags are skipped.
    file.read(2);
    bool haveDesc = false;
    std::optional<std::pair<std::size_t, std::size_t>> data;  // offset and size of the packet bytes
    std::vector<std::uint64_t> packetSizes;
    while (file.remaining() > 0) {
        const auto type = static_cast<std::uint32_t>(file.read(4));
        const auto size = static_cast<std::int64_t>(file.read(8));
        // Only a 'data' chunk may use size -1, meaning it runs to the end of the file; any other
        // negative or oversized size is rejected.
        const bool toEnd = size == -1 && type == kData;
        if (!toEnd && (size < 0 || static_cast<std::uint64_t>(size) > file.remaining())) {
            throw std::runtime_error("CAF: chunk size out of range");
        }
        // A to-end chunk consumes everything that remains, so the loop ends after it.
        const std::size_t length = toEnd ? file.remaining() : static_cast<std::size_t>(size);
        // take() advances the outer cursor past the whole chunk, so unknown chunks are skipped.
        // The inner cursor then reads only within the chunk, throwing if its fields run past it.
        Cursor chunk(file.take(length), length);
        if (type == kDesc) {
            // A 'desc' shorter than 32 bytes throws as truncated; extra bytes are ignored.
            description_.sampleRate = std::bit_cast<double>(chunk.read(8));
            description_.formatID = static_cast<std::uint32_t>(chunk.read(4));
            description_.formatFlags = static_cast<std::uint32_t>(chunk.read(4));
            description_.bytesPerPacket = static_cast<std::uint32_t>(chunk.read(4));
            description_.framesPerPacket = static_cast<std::uint32_t>(chunk.read(4));
            description_.channelsPerFrame = static_cast<std::uint32_t>(chunk.read(4));
            description_.bitsPerChannel = static_cast<std::uint32_t>(chunk.read(4));
            haveDesc = true;
        } else if (type == kKuki) {
            const std::uint8_t* cookie = chunk.take(length);
            cookie_.assign(cookie, cookie + length);
        } else if (type == kData) {
            chunk.read(4);  // edit count
            // file.offset() is now the end of the chunk; subtracting length gives its start, and
            // the +4 skips the edit count. A chunk shorter than 4 bytes throws on the read above,
            // so length - 4 cannot wrap.
            data = {file.offset() - length + 4, length - 4};
        } else if (type == kPakt) {
            table_.numberPackets = static_cast<std::int64_t>(chunk.read(8));
            table_.validFrames = static_cast<std::int64_t>(chunk.read(8));
            table_.primingFrames = static_cast<std::int32_t>(chunk.read(4));
            table_.remainderFrames = static_cast<std::int32_t>(chunk.read(4));
            // Each varint takes at least one byte, so a count larger than the bytes left cannot be
            // satisfied and is rejected before the loop.
            if (table_.numberPackets < 0 || static_cast<std::uint64_t>(table_.numberPackets) > chunk.remaining()) {
                throw std::runtime_error("CAF: packet count out of range");
            }
            for (std::int64_t i = 0; i < table_.numberPackets; ++i) {
                packetSizes.push_back(chunk.readVarint());
            }
        }
    }
    if (!haveDesc || !data) {
        throw std::runtime_error("CAF: missing description or data");
    }
    // Packet boundaries come only from the packet table's sizes, so only variable-size packets
    // (bytesPerPacket 0) can be sliced.
    if (description_.bytesPerPacket != 0) {
        throw std::runtime_error("CAF: constant-size packets are not supported");
    }
    Cursor packets(bytes.data() + data->first, data->second);
    // Packets are cut one after another from the start of the data payload; bytes left after the
    // last one are ignored. Without a 'pakt' chunk no packets are produced.
    for (std::uint64_t size : packetSizes) {
        if (size > packets.remaining()) {
            throw std::runtime_error("CAF: packet runs past the data");
        }
        const std::uint8_t* packet = packets.take(static_cast<std::size_t>(size));
        packets_.emplace_back(packet, packet + size);
    }
}

}  // namespace sonoscribe
