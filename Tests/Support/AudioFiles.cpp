/*
 * Test helpers that turn recorded audio files into float samples and inspect WAV headers.
 * decodeAudioFile picks a path by extension. CAF files go through decodeOpusCAF, which reads
 * packets with CAFReader, decodes each with libopus and trims the result to the packet table's
 * valid frames. Other files go through readMonoFile and the platform AudioFile reader. Problems
 * become gtest failures in the calling test, and the functions return a possibly empty result
 * instead of throwing. readWavHeader walks RIFF/RF64 chunks in the raw bytes, and
 * expectPythonWaveReads cross-checks a file through commandOutput.
 */
#include "Support/AudioFiles.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <array>
#include <cstdio>
#include <memory>

#include "Platform/Audio/CAFFile.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin::test {

DecodedAudio decodeOpusCAF(const std::filesystem::path& path) {
    DecodedAudio result;
    try {
        const sonoscribe::CAFReader file(path);
        const auto& description = file.description();
        EXPECT_EQ(description.formatID, sonoscribe::fourCC("opus"));
        EXPECT_EQ(description.channelsPerFrame, 1u);
        // The packet table's count must agree with the packets actually read; EXPECT lets decoding
        // go on so later checks still report.
        EXPECT_EQ(file.packetTable().numberPackets, static_cast<std::int64_t>(file.packets().size()));
        // libopus accepts only 8000, 12000, 16000, 24000 or 48000 Hz here; any other rate makes
        // creation fail and ends the decode below.
        const int rate = static_cast<int>(description.sampleRate);
        int error = OPUS_OK;
        // The deleter frees the decoder on every exit, including the early returns and exceptions
        // caught below.
        std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder(opus_decoder_create(rate, 1, &error),
                                                                              &opus_decoder_destroy);
        if (error != OPUS_OK) {
            ADD_FAILURE() << "opus decoder: " << opus_strerror(error);
            return result;
        }
        // Room for the longest Opus packet, 120 ms, mono: at 48000 Hz that is 48000 * 120 / 1000 =
        // 5760 floats; multiplying first keeps 8000 Hz exact at 960.
        std::vector<float> frame(static_cast<std::size_t>(rate) * 120 / 1000);
        std::vector<float> all;
        for (const auto& packet : file.packets()) {
            // Forward error correction is off (last argument 0); the result is frames per channel,
            // or a negative libopus error code.
            const int got = opus_decode_float(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                              frame.data(), static_cast<int>(frame.size()), 0);
            if (got < 0) {
                ADD_FAILURE() << "opus decode: " << opus_strerror(got);
                return result;
            }
            // Each packet must decode to the CAF description's constant framesPerPacket.
            EXPECT_EQ(static_cast<std::uint32_t>(got), description.framesPerPacket);
            all.insert(all.end(), frame.begin(), frame.begin() + got);
        }
        const auto& table = file.packetTable();
        // Decoded frames must account exactly for priming, valid and remainder frames together.
        EXPECT_EQ(static_cast<std::int64_t>(all.size()),
                  table.primingFrames + table.validFrames + table.remainderFrames);
        // Negative table values are clamped to zero before the size_t cast so they cannot wrap.
        // For example, priming 312 and valid 48000 over 48960 decoded frames keeps indices 312
        // through 48311.
        const auto first = static_cast<std::size_t>(std::max(0, table.primingFrames));
        const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, table.validFrames));
        // Checked before building iterators so the copy never runs past the decoded frames.
        if (first + count <= all.size()) {
            result.samples.assign(all.begin() + static_cast<std::ptrdiff_t>(first),
                                  all.begin() + static_cast<std::ptrdiff_t>(first + count));
        } else {
            ADD_FAILURE() << "packet table claims more frames than the packets hold";
        }
        // Reached only when nothing returned early, so a failed decode leaves sampleRate at 0.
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
        // Capacity is the whole file length, so a single read below can take every frame.
        sonoscribe::PCMBuffer buffer(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
        file.read(buffer, buffer.frameCapacity());
        // Copies channel 0 up to the buffer's frameLength, not its capacity.
        result.samples.assign(buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
    } catch (const std::exception& error) {
        ADD_FAILURE() << path << ": " << error.what();
    }
    return result;
}

DecodedAudio decodeAudioFile(const std::filesystem::path& path) {
    // The comparison is exact, so ".CAF" or ".Caf" is read by readMonoFile instead of being
    // Opus-decoded.
    return path.extension() == ".caf" ? decodeOpusCAF(path) : readMonoFile(path);
}

WavHeader readWavHeader(const std::filesystem::path& path) {
    const std::string bytes = readFile(path);
    // Reads `size` bytes at `at` as little-endian, going from the last byte back and shifting
    // left: bytes 0x10 0x00 give 16. Every call site first ensures that range lies inside `bytes`.
    const auto number = [&](std::size_t at, int size) {
        std::uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i) {
            value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return value;
    };
    WavHeader header;
    // Anything shorter than a RIFF header or without "WAVE" at offset 8 yields a header whose form
    // is empty.
    if (bytes.size() < 12 || bytes.compare(8, 4, "WAVE") != 0) {
        return header;
    }
    header.form = bytes.substr(0, 4);
    std::uint64_t ds64DataBytes = 0;
    // Chunks start at 12. Each one is a 4-byte id, a 4-byte little-endian size, then its body.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::uint64_t size = number(at + 4, 4);
        const std::size_t body = at + 8;
        // The data chunk ends the walk. For RF64 the 32-bit size field is not used, and the ds64
        // value read earlier counts instead, or 0 if no ds64 came first. bytesOnDisk counts what
        // is really there, so comparing the two reveals truncated or unfinished files.
        if (id == "data") {
            header.countedBytes = header.form == "RF64" ? ds64DataBytes : size;
            header.bytesOnDisk = bytes.size() - body;
            break;
        }
        // A non-data chunk running past the end stops the walk; fields parsed so far are kept and
        // both byte counts stay 0.
        if (body + size > bytes.size()) {
            break;
        }
        // A ds64 body holds the 8-byte RIFF size, then the 8-byte data size read here.
        if (id == "ds64" && size >= 16) {
            ds64DataBytes = number(body + 8, 8);
        } else if (id == "fmt " && size >= 16) {
            header.formatTag = static_cast<int>(number(body, 2));
            header.channels = static_cast<int>(number(body + 2, 2));
            header.sampleRate = static_cast<int>(number(body + 4, 4));
            header.bitsPerSample = static_cast<int>(number(body + 14, 2));
        }
        // Chunk bodies are padded to even length: a 3-byte chunk at 12 puts the next one at 12 + 8
        // + 3 + 1 = 24.
        at = body + size + (size & 1);
    }
    return header;
}

void expectPythonWaveReads(const std::filesystem::path& path, std::int64_t frames) {
    // Without that interpreter the check is skipped and the test does not fail.
    if (!std::filesystem::exists("/usr/bin/python3")) {
        return;
    }
    // stderr is merged in, so a Python traceback shows up in the failure message instead of an
    // empty string.
    const std::string output = commandOutput(
        "/usr/bin/python3 -c 'import sys, wave; print(wave.open(sys.argv[1]).getnframes())' '" + path.string() +
        "' 2>&1");
    // print() ends its output with a newline, hence the "\n" in the expected text.
    EXPECT_EQ(output, std::to_string(frames) + "\n") << "Python's wave module on " << path;
}

std::string commandOutput(const std::string& command) {
    // pclose runs through the deleter. If popen fails, the result is an empty string, the same as
    // a command that printed nothing.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string output;
    if (!pipe) {
        return output;
    }
    std::array<char, 256> chunk;
    // Reads until fread returns 0, at end of output or on error.
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
        output.append(chunk.data(), n);
    }
    return output;
}

}  // namespace tallowin::test
