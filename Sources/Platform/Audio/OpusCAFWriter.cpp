/*
 * Feeds mono float samples through libopus into a CAFWriter. The constructor checks the rate,
 * creates and configures the encoder, and opens the CAF file with an OpusHead cookie. write()
 * gathers samples into 20 ms frames of rate/50 samples and encodes each full frame as one packet.
 * close() pads with silence to flush the encoder's lookahead and writes the packet table; after
 * it, any further write that encodes a packet throws.
 */
#include "Platform/Audio/OpusCAFWriter.hpp"

#include <opus.h>

#include <stdexcept>
#include <string>

namespace sonoscribe {

namespace {

// Above the 1275 bytes that an Opus packet of one frame can reach, so a packet always fits.
constexpr std::size_t kMaxPacketBytes = 1500;

std::runtime_error opusError(const std::string& what, int code) {
    return std::runtime_error(what + ": " + opus_strerror(code));
}

// RFC 7845 identification header; its pre-skip counts 48 kHz samples.
std::vector<std::uint8_t> opusHead(int sampleRate, int lookahead) {
    // The magic string, then version 1 and a channel count of 1.
    std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    // The lookahead is counted at the encoder's rate, but the header wants 48 kHz samples; every
    // accepted rate divides 48000 exactly, e.g. 16000 gives a factor of 3.
    const auto preSkip = static_cast<std::uint16_t>(lookahead * (48000 / sampleRate));
    // Multi-byte fields are little-endian, unlike the CAF container around them.
    head.push_back(static_cast<std::uint8_t>(preSkip & 0xFF));
    head.push_back(static_cast<std::uint8_t>(preSkip >> 8));
    for (int i = 0; i < 4; ++i) {
        head.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(sampleRate) >> (8 * i)));
    }
    head.insert(head.end(), {0, 0, 0});  // output gain, channel mapping family 0
    return head;
}

}  // namespace

struct OpusCAFWriter::Encoder {
    OpusEncoder* opus = nullptr;
    ~Encoder() { opus_encoder_destroy(opus); }
};

OpusCAFWriter::OpusCAFWriter(const std::filesystem::path& path, int sampleRate, int bitRate, int complexity)
    : sampleRate_(sampleRate), frameSize_(static_cast<std::size_t>(sampleRate / 50)), encoder_(std::make_unique<Encoder>()) {
    if (sampleRate != 8000 && sampleRate != 12000 && sampleRate != 16000 && sampleRate != 24000 && sampleRate != 48000) {
        throw std::runtime_error("opus: unsupported sample rate " + std::to_string(sampleRate));
    }
    int error = OPUS_OK;
    encoder_->opus = opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || encoder_->opus == nullptr) {
        throw opusError("opus encoder", error);
    }
    // The chain stops at the first call that fails, and error keeps that call's code for the
    // message.
    if ((error = opus_encoder_ctl(encoder_->opus, OPUS_SET_BITRATE(bitRate))) != OPUS_OK ||
        (error = opus_encoder_ctl(encoder_->opus, OPUS_SET_COMPLEXITY(complexity))) != OPUS_OK ||
        (error = opus_encoder_ctl(encoder_->opus, OPUS_GET_LOOKAHEAD(&lookahead_))) != OPUS_OK) {
        throw opusError("opus encoder", error);
    }
    CAFAudioDescription description;
    // bytesPerPacket stays 0, marking variable-size packets, which CAFReader requires.
    description.sampleRate = sampleRate;
    description.formatID = formatID;
    description.framesPerPacket = static_cast<std::uint32_t>(frameSize_);
    description.channelsPerFrame = 1;
    file_ = std::make_unique<CAFWriter>(path, description, opusHead(sampleRate, lookahead_));
    frame_.reserve(frameSize_);
    // The buffer is sized once to the largest packet, and encodeFrame passes that size to the
    // encoder as its output limit.
    packet_.resize(kMaxPacketBytes);
}

OpusCAFWriter::~OpusCAFWriter() = default;

void OpusCAFWriter::write(const float* samples, std::size_t count) {
    // Every sample passed in counts as valid, including samples still held in frame_.
    validFrames_ += static_cast<std::int64_t>(count);
    for (std::size_t i = 0; i < count;) {
        // Fills the current frame only up to its size: with 320-sample frames, 300 already held
        // and 50 new samples, 20 complete the frame and the other 30 start the next one.
        const std::size_t take = std::min(count - i, frameSize_ - frame_.size());
        frame_.insert(frame_.end(), samples + i, samples + i + take);
        i += take;
        if (frame_.size() == frameSize_) {
            encodeFrame(frame_.data());
            frame_.clear();
        }
    }
}

void OpusCAFWriter::encodeFrame(const float* frame) {
    const opus_int32 bytes = opus_encode_float(encoder_->opus, frame, static_cast<int>(frameSize_), packet_.data(),
                                               static_cast<opus_int32>(packet_.size()));
    if (bytes < 0) {
        throw opusError("opus encode", bytes);
    }
    // Only the bytes the encoder actually produced go into the file.
    file_->appendPacket(packet_.data(), static_cast<std::size_t>(bytes));
}

void OpusCAFWriter::close() {
    // The decoder delivers `lookahead` samples of priming first, so the input is padded until every valid
    // sample has come out of a packet.
    const std::int64_t needed = validFrames_ + lookahead_;
    // Counts every sample given to the encoder so far: full packets plus the partial frame.
    std::int64_t fed = file_->packetCount() * static_cast<std::int64_t>(frameSize_) +
                       static_cast<std::int64_t>(frame_.size());
    // Keeps padding until the lookahead is covered and the last frame is full. For example, with
    // 320-sample frames, 1000 valid samples and a lookahead of 100, 1100 are needed, so 4 packets
    // (1280 samples) are encoded.
    while (fed < needed || !frame_.empty()) {
        frame_.push_back(0.0f);
        ++fed;
        if (frame_.size() == frameSize_) {
            encodeFrame(frame_.data());
            frame_.clear();
        }
    }
    const std::int64_t total = file_->packetCount() * static_cast<std::int64_t>(frameSize_);
    // In that example the remainder is 1280 - 100 - 1000 = 180 trailing padding samples, with the
    // lookahead recorded as priming.
    file_->finish(validFrames_, lookahead_, static_cast<std::int32_t>(total - lookahead_ - validFrames_));
}

}  // namespace sonoscribe
