/*
 * Tests the helpers that feed buffered audio to a chunk decoder and that append or reset shared
 * streaming state. processRemainingAudio hands each whole chunk to a callback, then the rest
 * padded with zeros. A chunk leaves the buffer only after its callback returns, so a chunk whose
 * callback throws stays at the front, already padded, for a retry. appendAudio converts a PCM
 * buffer and appends it after the existing samples. resetSharedState empties the buffer and token
 * list and zeroes the chunk count, and decodeTokens turns ids into text through a Tokenizer.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <numeric>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"

using namespace sonoscribe;

namespace {

// Values run 1, 2, 3…, so the sample at offset s holds s + 1, and any 0 in a chunk can only be
// padding.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), 1.0f);
    return samples;
}

}  // namespace

TEST(StreamingAsrUtils, ProcessRemainingAudioDecodesWholeChunksThenThePaddedRest) {
    struct Case {
        std::size_t buffered;
        std::vector<std::size_t> chunkStarts;  // sample offset of each chunk handed on
        bool decoded;
    };
    const std::int64_t chunk = 2560;
    // An empty buffer decodes nothing and returns false. 100 samples become one padded chunk, and
    // exactly 2560 samples are one chunk with no padding. 5200 samples are two whole chunks plus
    // one chunk of 80 real samples and 2480 zeros.
    for (const Case& c : std::vector<Case>{{0, {}, false}, {100, {0}, true}, {2560, {0}, true},
                                           {5200, {0, 2560, 5120}, true}}) {
        SCOPED_TRACE(c.buffered);
        std::vector<float> buffer = ramp(c.buffered);
        std::vector<std::vector<float>> chunks;
        const auto record = [&](std::span<const float> samples) { chunks.emplace_back(samples.begin(), samples.end()); };
        const bool decoded = StreamingAsrUtils::processRemainingAudio(buffer, chunk, record);
        EXPECT_EQ(decoded, c.decoded);
        EXPECT_TRUE(buffer.empty());
        ASSERT_EQ(chunks.size(), c.chunkStarts.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            ASSERT_EQ(chunks[i].size(), 2560u);
            // Real samples in order, then zeros.
            for (std::size_t k = 0; k < chunks[i].size(); ++k) {
                const std::size_t sample = c.chunkStarts[i] + k;
                EXPECT_EQ(chunks[i][k], sample < c.buffered ? static_cast<float>(sample + 1) : 0.0f) << k;
            }
        }
    }
}

TEST(StreamingAsrUtils, AFailingChunkStaysAtTheFrontOfTheBuffer) {
    // 1.5 chunks: the whole chunk succeeds and is removed, the padded rest fails and stays.
    std::vector<float> buffer = ramp(3840);
    int calls = 0;
    const auto failSecond = [&](std::span<const float>) {
        if (++calls == 2) throw std::runtime_error("chunk failed");
    };
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 2560, failSecond), std::runtime_error);
    // The buffer now holds the padded rest: the values 2561 to 3840, then 1280 zeros.
    ASSERT_EQ(buffer.size(), 2560u);
    EXPECT_EQ(buffer.front(), 2561.0f);
    EXPECT_EQ(buffer.back(), 0.0f);
    // Retried, the same rest is decoded once.
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, failSecond));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(buffer.empty());
    // A zero chunk size is refused even though the buffer is empty.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 0, failSecond), std::invalid_argument);
}

TEST(StreamingAsrUtils, AppendResetAndDecode) {
    std::vector<float> buffer{0.5f};
    PCMBuffer audio(AudioFormat::float32(16000, 1), 3);
    audio.setFrameLength(3);
    for (int i = 0; i < 3; ++i) audio.floatChannelData(0)[i] = static_cast<float>(i);
    // The samples are appended after the existing 0.5 rather than replacing it.
    StreamingAsrUtils::appendAudio(audio, AudioConverter(), buffer);
    EXPECT_EQ(buffer, (std::vector<float>{0.5f, 0, 1, 2}));

    std::vector<std::int64_t> tokens{1, 2};
    std::int64_t chunks = 7;
    StreamingAsrUtils::resetSharedState(buffer, tokens, chunks);
    EXPECT_TRUE(buffer.empty() && tokens.empty());
    // A capacity of 0 shows that reset releases the buffer's memory, not only its contents.
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(chunks, 0);

    tallowin::test::TemporaryDirectory directory;
    tallowin::test::writeFile(directory.path() / "vocab.json", R"({"1": "\u2581hello", "2": "\u2581world"})");
    const Tokenizer tokenizer(directory.path() / "vocab.json");
    const std::vector<std::int64_t> ids{1, 5, 2};
    // Unknown id 5 is skipped, each U+2581 piece becomes a word led by a space, and the leading
    // space is dropped.
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(ids, tokenizer), "hello world");
    EXPECT_EQ(StreamingAsrUtils::decodeTokens({}, tokenizer), "");
}
