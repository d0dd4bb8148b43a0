/*
 * Round-trip and failure tests for CAFWriter and CAFReader. A writer takes an audio description
 * and a magic cookie, appendPacket adds variable-sized packets, and finish writes the packet table
 * with valid, priming and remainder frame counts; the reader then returns the same description,
 * cookie, table and packets. Truncated files, files of another container type and unwritable paths
 * throw std::runtime_error.
 */
#include "Platform/Audio/CAFFile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

// Opus description at 16 kHz, mono, 320 frames per packet, shared by both tests.
CAFAudioDescription opusDescription() {
    CAFAudioDescription description;
    description.sampleRate = 16000;
    description.formatID = fourCC("opus");
    description.framesPerPacket = 320;
    description.channelsPerFrame = 1;
    return description;
}

TEST(CAFFileTests, WrittenPacketsAndTableReadBack) {
    tallowin::test::TemporaryDirectory dir;
    const auto path = dir.path() / "x.caf";
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t size : {1u, 127u, 128u, 300u, 20000u}) {  // sizes of one, two and three table bytes
        // Each packet is filled with its size cast to a byte, so packets that are mixed up also
        // differ in content.
        packets.emplace_back(size, static_cast<std::uint8_t>(size));
    }
    {
        // The enclosing braces destroy the writer before the reader opens the file.
        CAFWriter writer(path, opusDescription(), {'c', 'o', 'o', 'k'});
        for (const auto& packet : packets) {
            writer.appendPacket(packet.data(), packet.size());
        }
        // Five packets of 320 frames make 1600; with 1500 valid and 104 priming the remainder is
        // -4, and the reader must give that negative value back.
        writer.finish(1500, 104, 1600 - 1500 - 104);
    }
    const CAFReader reader(path);
    EXPECT_EQ(reader.description().sampleRate, 16000);
    EXPECT_EQ(reader.description().formatID, fourCC("opus"));
    EXPECT_EQ(reader.description().framesPerPacket, 320u);
    EXPECT_EQ(reader.magicCookie(), (std::vector<std::uint8_t>{'c', 'o', 'o', 'k'}));
    EXPECT_EQ(reader.packetTable().numberPackets, 5);
    EXPECT_EQ(reader.packetTable().validFrames, 1500);
    EXPECT_EQ(reader.packetTable().primingFrames, 104);
    EXPECT_EQ(reader.packetTable().remainderFrames, -4);
    EXPECT_EQ(reader.packets(), packets);
}

TEST(CAFFileTests, MalformedFilesAreRefused) {
    tallowin::test::TemporaryDirectory dir;
    const auto path = dir.path() / "x.caf";
    {
        CAFWriter writer(path, opusDescription(), {});
        const std::uint8_t packet[40] = {};
        writer.appendPacket(packet, sizeof packet);
        writer.finish(320, 0, 0);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cuts at 3 and 20 bytes, and at 30 bytes and 1 byte short of the end, must each throw.
    for (std::size_t cut : {std::size_t{3}, std::size_t{20}, whole.size() - 30, whole.size() - 1}) {
        std::ofstream(dir.path() / "cut.caf", std::ios::binary) << whole.substr(0, cut);
        EXPECT_THROW(CAFReader(dir.path() / "cut.caf"), std::runtime_error) << cut;
    }
    // A WAV header in place of a CAF one is refused.
    std::ofstream(dir.path() / "other.caf", std::ios::binary) << "RIFF0000WAVE";
    EXPECT_THROW(CAFReader(dir.path() / "other.caf"), std::runtime_error);
    // The writer throws when it cannot create the file.
    EXPECT_THROW(CAFWriter(dir.path() / "missing" / "x.caf", opusDescription(), {}), std::runtime_error);
}

}  // namespace
}  // namespace sonoscribe
