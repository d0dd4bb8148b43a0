#include "Support/AudioFiles.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <array>
#include <cstdio>
#include <memory>

#include "Platform/Audio/CAFFile.hpp"
#include "Platform/Audio/AudioFile.hpp"

namespace tallowin::test {

DecodedAudio decodeOpusCAF(const std::filesystem::path& path) {
    DecodedAudio result;
    try {
        const sonoscribe::CAFReader file(path);
        const auto& description = file.description();
        EXPECT_EQ(description.formatID, sonoscribe::fourCC("opus"));
        EXPECT_EQ(description.channelsPerFrame, 1u);
        EXPECT_EQ(file.packetTable().numberPackets, static_cast<std::int64_t>(file.packets().size()));
        const int rate = static_cast<int>(description.sampleRate);
        int error = OPUS_OK;
        std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder(opus_decoder_create(rate, 1, &error),
                                                                              &opus_decoder_destroy);
        if (error != OPUS_OK) {
            ADD_FAILURE() << "opus decoder: " << opus_strerror(error);
            return result;
        }
        std::vector<float> frame(static_cast<std::size_t>(rate) * 120 / 1000);
        std::vector<float> all;
        for (const auto& packet : file.packets()) {
            const int got = opus_decode_float(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                              frame.data(), static_cast<int>(frame.size()), 0);
            if (got < 0) {
                ADD_FAILURE() << "opus decode: " << opus_strerror(got);
                return result;
            }
            EXPECT_EQ(static_cast<std::uint32_t>(got), description.framesPerPacket);
            all.insert(all.end(), frame.begin(), frame.begin() + got);
        }
        const auto& table = file.packetTable();
        EXPECT_EQ(static_cast<std::int64_t>(all.size()),
                  table.primingFrames + table.validFrames + table.remainderFrames);
        const auto first = static_cast<std::size_t>(std::max(0, table.primingFrames));
        const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, table.validFrames));
        if (first + count <= all.size()) {
            result.samples.assign(all.begin() + static_cast<std::ptrdiff_t>(first),
                                  all.begin() + static_cast<std::ptrdiff_t>(first + count));
        } else {
            ADD_FAILURE() << "packet table claims more frames than the packets hold";
        }
        result.sampleRate = description.sampleRate;
    } catch (const std::exception& error) {
        ADD_FAILURE() << path << ": " << error.what();
    }
    return result;
}

DecodedAudio readMonoFile(const std::filesystem::path& path) {
    DecodedAudio result;
    try {
        sonoscribe::AudioFile file(path);
        EXPECT_EQ(file.processingFormat().channelCount, 1u);
        result.sampleRate = file.processingFormat().sampleRate;
        sonoscribe::PCMBuffer buffer(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
        file.read(buffer, buffer.frameCapacity());
        result.samples.assign(buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
    } catch (const std::exception& error) {
        ADD_FAILURE() << path << ": " << error.what();
    }
    return result;
}

std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string output;
    if (!pipe) {
        return output;
    }
    std::array<char, 256> chunk;
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
        output.append(chunk.data(), n);
    }
    return output;
}

}  // namespace tallowin::test
