/*
 * Exercises WeightFile, which hands out views of blob payloads inside an in-memory weight file
 * built by BundleWriter. Before returning a pointer it checks the record at the given offset: its
 * sentinel, its type code, its size against the declared count, and whether the payload stays
 * inside the file. Each refusal is a RuntimeError naming the file and the offset. blobError turns
 * either outcome into text so exact messages can be compared. poke corrupts single fields of a
 * good file.
 */
#include "Platform/CoreML/Runtime/WeightFile.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Support/BundleWriter.hpp"

using namespace sonoscribe::mil;
using sonoscribe::test::BundleWriter;

namespace {

// A weight file with one fp32 blob of 12 values at offset 64.
std::vector<std::uint8_t> oneBlob() {
    BundleWriter writer;
    writer.constant("w", {"fp32", {12}}, std::vector<double>(12, 1.5));
    return writer.weightFile();
}

template <typename T>
void poke(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    // memcpy writes the value's raw bytes in host byte order, and it works at offsets that are not
    // aligned for T.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

std::string blobError(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, DataType type, std::uint64_t count) {
    try {
        WeightFile::fromMemory(bytes.data(), bytes.size(), "w.bin")->blob(offset, type, count);
    } catch (const RuntimeError& error) {
        return error.what();
    }
    // "accepted" stands for a record that passed every check.
    return "accepted";
}

}  // namespace

TEST(WeightFile, ViewsAPayloadAfterCheckingItsRecord) {
    const std::vector<std::uint8_t> bytes = oneBlob();
    ASSERT_EQ(bytes.size(), 128u + 48u);  // header, record, 48 payload bytes; no trailing padding
    const auto file = WeightFile::fromMemory(bytes.data(), bytes.size(), "w.bin");
    EXPECT_EQ(file->blobCount(), 1u);
    // The offset names the record, not the payload. The payload pointer lands 64 bytes later, at
    // byte 128.
    const WeightFile::Blob blob = file->blob(64, DataType::Float32, 12);
    EXPECT_EQ(blob.data, bytes.data() + 128);
    float value = 0;
    std::memcpy(&value, blob.data, sizeof value);
    EXPECT_EQ(value, 1.5f);
}

TEST(WeightFile, RefusesEveryInconsistentRecord) {
    const std::vector<std::uint8_t> good = oneBlob();
    // 11 fp32 elements need 44 bytes, but the record holds 48, so the size check fails.
    EXPECT_EQ(blobError(good, 64, DataType::Float32, 11),
              "weight file w.bin offset 64: blob holds 48 bytes but 11 elements of fp32 are declared");
    // 24 fp16 elements also make 48 bytes, so only the type code differs.
    EXPECT_EQ(blobError(good, 64, DataType::Float16, 24),
              "weight file w.bin offset 64: blob holds type code 2 but the program declares fp16");
    // Offset 96 falls inside the payload, where there is no sentinel.
    EXPECT_EQ(blobError(good, 96, DataType::Float32, 12), "weight file w.bin offset 96: missing blob sentinel");
    EXPECT_EQ(blobError(good, 4096, DataType::Float32, 12),
              "weight file w.bin offset 4096: no blob record there (file size 176)");
    // Offset 0 is the file header, which is not a blob record, so it is refused like an offset
    // past the end.
    EXPECT_EQ(blobError(good, 0, DataType::Float32, 12),
              "weight file w.bin offset 0: no blob record there (file size 176)");

    std::vector<std::uint8_t> pastEnd = good;
    // Record byte 8 holds the payload size. Setting it to 1048576 and declaring 262144 fp32
    // elements keeps the size consistent, so only the bounds check can fail.
    poke<std::uint64_t>(pastEnd, 64 + 8, 1u << 20);
    EXPECT_EQ(blobError(pastEnd, 64, DataType::Float32, 1u << 18),
              "weight file w.bin offset 64: blob payload (1048576 bytes at 128) extends past the end of the file");
    std::vector<std::uint8_t> hugeOffset = good;
    // Record byte 16 holds the payload offset. A value near 2^64 makes offset plus size wrap
    // around, and that must still count as past the end.
    poke<std::uint64_t>(hugeOffset, 64 + 16, ~std::uint64_t{0} - 8);
    EXPECT_NE(blobError(hugeOffset, 64, DataType::Float32, 12).find("extends past the end"), std::string::npos);

    std::vector<std::uint8_t> version1 = good;
    // Changing the 32-bit header field at byte 4 to 1 makes the whole file refused at load, before
    // any blob is asked for.
    poke<std::uint32_t>(version1, 4, 1);
    EXPECT_THROW(WeightFile::fromMemory(version1.data(), version1.size(), "w.bin"), RuntimeError);
    // A 10-byte prefix of a good file is also refused at load.
    EXPECT_THROW(WeightFile::fromMemory(good.data(), 10, "w.bin"), RuntimeError);
}
