/*
 * Tests the two stages that turn audio into LS-EEND model inputs. StreamingChunkQueue hands out
 * overlapping windows of a float stream. LSEENDFeatureProvider queues audio, computes mel frames
 * into a second queue and wraps each chunk with its decoder mask and warm-up count. emitNextChunk
 * hands out a chunk, but only commitChunk consumes it. Snapshots and rollback let a caller rerun
 * the same audio from the same model state. Expected values come from the test metadata, a NumPy
 * reference fixture and a scripted model bundle.
 */
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/StreamingChunkQueue.hpp"
#include "Support/LSEENDBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::TemporaryDirectory;

std::vector<float> values(const MLMultiArray& array) { return readFloat32Values(array, array.count()); }

// An absent slice becomes an empty vector, so results compare directly.
std::vector<float> span(std::optional<std::span<const float>> slice) {
    return slice ? std::vector<float>(slice->begin(), slice->end()) : std::vector<float>{};
}

// A 16 kHz test signal: a tone whose pitch and level change over time, so every chunk differs.
std::vector<float> signal(std::size_t count, std::size_t offset = 0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i + offset) / 16000.0;
        out[i] = static_cast<float>((0.2 + 0.1 * std::sin(3.0 * t)) * std::sin(2 * M_PI * (300.0 + 200.0 * t) * t));
    }
    return out;
}

// The input's mel frames, mask and warm-up as one comparable record.
struct Chunk {
    std::vector<float> mel;
    std::vector<float> mask;
    std::int64_t warmup = 0;
    bool operator==(const Chunk&) const = default;
};

// Each chunk is committed so the next one can come out; the loop ends when emitNextChunk returns
// nothing.
std::vector<Chunk> emitAll(LSEENDFeatureProvider& provider) {
    std::vector<Chunk> chunks;
    while (const auto input = provider.emitNextChunk()) {
        chunks.push_back({values(*input->melFeatures()), values(*input->decoderMask()), input->warmupFrames()});
        provider.commitChunk();
    }
    return chunks;
}

// MARK: - Chunk queue

TEST(StreamingChunkQueueTest, handsOutOverlappingChunksOneAtATimeOrAllAtOnce) {
    // Chunk 4, left context 2, right context 1, 1 float per item. The left context starts as 2
    // zeros, so they count as unread before anything is appended.
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.unreadFloats(), 2);
    EXPECT_FALSE(queue.isEmpty());
    EXPECT_FALSE(queue.popNextChunk());
    const std::vector<float> ramp{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    queue.append(ramp);
    // 12 floats are unread. Window 1 needs 2 + 4 + 1 = 7 of them, window 2 needs 11, and a third
    // would need 15.
    EXPECT_EQ(queue.readyChunks(), 2);
    StreamingChunkQueue whole = queue;

    // Peeking returns the window the next pop will, without consuming it.
    EXPECT_EQ(span(queue.peekNextChunk()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(span(queue.popNextChunk()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    // Windows advance by the chunk size of 4 and overlap by the left context of 2 and the right
    // context of 1.
    EXPECT_EQ(span(queue.popNextChunk()), (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(queue.popNextChunk());
    // 7 to 10 remain: the start of the next window.
    EXPECT_EQ(queue.unreadFloats(), 4);

    // popAllChunks returns both ready windows as one span without repeating the overlap: 2 + 2 × 4
    // + 1 = 11 floats.
    EXPECT_EQ(span(whole.popAllChunks()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(whole.unreadFloats(), 4);
    EXPECT_FALSE(whole.popAllChunks());
    // Appending past the capacity drops what was consumed, never what is unread.
    whole.append(std::vector<float>(20, 1.0f));
    EXPECT_EQ(whole.unreadFloats(), 24);
    // After the capacity is exceeded, the window still starts at 7, as it would have before.
    EXPECT_EQ(span(whole.popNextChunk()), (std::vector<float>{7, 8, 9, 10, 1, 1, 1}));

    whole.reset();
    EXPECT_EQ(whole.unreadFloats(), 2);
    EXPECT_THROW(StreamingChunkQueue(0, 1, 1, 1), std::invalid_argument);
    EXPECT_THROW(StreamingChunkQueue(4, 1, -2, 1), std::invalid_argument);
    // A negative right context is a shorter overlap (the mel queue of most LS-EEND models).
    StreamingChunkQueue mel(10, 7, -2, 3);
    // (7 + 10 − 2) × 3 = 45 and 7 × 3 = 21: the right context of −2 cuts 2 items from each window.
    EXPECT_EQ(mel.paddedChunkFloats(), 45);
    EXPECT_EQ(mel.leftContextFloats(), 21);
}

// MARK: - Feature provider

TEST(LSEENDFeatureProviderTest, audioBecomesAChunkOnlyWhenTheWindowContextIsComplete) {
    LSEENDFeatureProvider provider(test::lseendTestMetadata());
    provider.enqueueAudio({}, 8000.0, true);
    provider.enqueueAudio(signal(16000), std::nullopt, true);
    auto snapshot = provider.takeSnapshot();
    EXPECT_EQ(snapshot.audioQueue.chunkFloats(), 16000);
    EXPECT_EQ(snapshot.audioQueue.contextFloats(), 352);
    EXPECT_EQ(snapshot.melQueue.unreadFloats(), 7 * 8);  // 256 + 16,000 < 16,352: no frame yet
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_FALSE(provider.emitNextChunk());

    // The 96 samples reach the 16,352 needed. With the flag false they are only queued, and
    // emitNextChunk then computes the frames.
    provider.enqueueAudio(signal(96, 16000), std::nullopt, false);
    EXPECT_EQ(provider.readyChunks(), 0);  // queued, not yet turned into frames
    EXPECT_TRUE(provider.emitNextChunk());
    // cmnCount reaches 100, the chunk's 10 × 10 mel frames.
    EXPECT_EQ(provider.takeSnapshot().cmnCount, 100);
    EXPECT_EQ(provider.readyChunks(), 1);
}

// Reference values come from Fixtures/make_lseend_mel_reference.py (NumPy, float64).
TEST(LSEENDFeatureProviderTest, onePieceAndOneSamplePiecesGiveTheReferenceFrames) {
    std::ifstream in(std::string(TALLOWIN_TESTS_DIR) +
                     "/Sonoscribe/Diarizer/LS-EEND/Fixtures/lseend_mel_reference.json");
    const nlohmann::json reference = nlohmann::json::parse(in);
    const LSEENDMetadata metadata = LSEENDMetadata::decode(reference["config"].dump());
    const auto audio = reference["audio"].get<std::vector<float>>();
    const auto frames = reference["mel"].get<std::vector<std::vector<float>>>();

    LSEENDFeatureProvider whole(metadata);
    // Feeding the audio whole and then one sample at a time must give identical chunks, so frames
    // cannot depend on how the input is split.
    whole.enqueueAudio(audio, std::nullopt, true);
    const std::vector<Chunk> expected = emitAll(whole);
    LSEENDFeatureProvider pieces(metadata);
    for (const float sample : audio) pieces.enqueueAudio(std::span(&sample, 1), std::nullopt, true);
    EXPECT_EQ(emitAll(pieces), expected);

    // Chunk c holds mel frames 8c − 2 to 8c + 6 (two zero frames before the first).
    ASSERT_EQ(expected.size(), 3u);
    for (std::size_t c = 0; c < expected.size(); ++c) {
        for (std::size_t row = 0; row < 9; ++row) {
            // Row r of chunk c is mel frame 8c + r − 2; negative frames are the zero left context.
            const std::int64_t frame = static_cast<std::int64_t>(8 * c + row) - 2;
            for (std::size_t band = 0; band < 8; ++band) {
                const float value = expected[c].mel[row * 8 + band];
                if (frame < 0) {
                    EXPECT_EQ(value, 0.0f);
                } else {
                    // The 2e-4 tolerance allows for float32 results against the float64 reference.
                    EXPECT_NEAR(value, frames[static_cast<std::size_t>(frame)][band], 2e-4)
                        << "frame " << frame << " band " << band;
                }
            }
        }
    }
}

TEST(LSEENDFeatureProviderTest, onlyTheFirstChunksOfAStreamCarryTheWarmUpMask) {
    const std::vector<float> ones(10, 1.0f);
    std::vector<float> twoZeros = ones;
    twoZeros[0] = twoZeros[1] = 0.0f;
    struct Case {
        std::int64_t convDelay;
        std::vector<float> firstMask;
        std::int64_t firstWarmup;
    };
    // convDelay 2 masks the first 2 frames of the first chunk and counts them as warm-up;
    // convDelay 0 masks nothing.
    for (const Case& c : {Case{2, twoZeros, 2}, Case{0, ones, 0}}) {
        SCOPED_TRACE(c.convDelay);
        LSEENDMetadata metadata = test::lseendTestMetadata();
        metadata.convDelay = c.convDelay;
        LSEENDFeatureProvider provider(metadata);
        // Two chunks' worth of audio: 2 × 16,000 plus the 96 samples of context.
        provider.enqueueAudio(signal(2 * 16000 + 96), std::nullopt, true);

        // Emitting does not consume: until committed, the same chunk comes back.
        const Chunk first{{}, c.firstMask, c.firstWarmup};
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto input = provider.emitNextChunk();
            ASSERT_TRUE(input);
            EXPECT_EQ(values(*input->decoderMask()), first.mask);
            EXPECT_EQ(input->warmupFrames(), first.warmup);
        }
        const std::vector<Chunk> chunks = emitAll(provider);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].mask, first.mask);
        EXPECT_EQ(chunks[1].mask, ones);
        EXPECT_EQ(chunks[1].warmup, 0);
        EXPECT_FALSE(provider.emitNextChunk());
        provider.commitChunk();  // nothing pending: no effect
        EXPECT_EQ(provider.takeSnapshot().decoderMaskEnd, 10 + c.convDelay);

        // After reset the stream starts over: the same first chunk, warm-up mask included, comes
        // out again.
        provider.reset();
        EXPECT_EQ(provider.takeSnapshot().cmnCount, 0);
        provider.enqueueAudio(signal(16000 + 96), std::nullopt, true);
        const std::vector<Chunk> again = emitAll(provider);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0], chunks[0]);
    }
}

TEST(LSEENDFeatureProviderTest, trailingSilenceLeavesOnlyTheWindowContextUnread) {
    LSEENDFeatureProvider provider(test::lseendTestMetadata());
    provider.drainRightContextWithSilence(false);
    // 256 + 4,576 zeros, padded to a whole chunk beyond the 352 of context.
    EXPECT_EQ(provider.takeSnapshot().audioQueue.unreadFloats(), 16000 + 352);
    EXPECT_EQ(provider.takeSnapshot().melQueue.unreadFloats(), 7 * 8);

    provider.enqueueAudio(signal(20000), std::nullopt, true);
    // 20,000 samples plus silence become 3 whole chunks, 300 mel frames beyond the 7 of context,
    // and only the audio queue's context stays unread.
    provider.drainRightContextWithSilence(true);
    const auto snapshot = provider.takeSnapshot();
    EXPECT_EQ(snapshot.audioQueue.unreadFloats(), snapshot.audioQueue.contextFloats());
    EXPECT_EQ(snapshot.melQueue.unreadFloats(), (7 + 300) * 8);
    EXPECT_EQ(provider.readyChunks(), 3);
}

TEST(LSEENDFeatureProviderTest, rollingBackAndQueuingTheSameAudioRepeatsChunksAndState) {
    TemporaryDirectory directory;
    const LSEENDMetadata metadata = test::lseendTestMetadata();
    std::vector<std::vector<float>> script;
    // Row r makes slot r % 2 speak over frames [0, r + 1), so every step's output differs.
    for (std::int64_t r = 0; r < 6; ++r) script.push_back(test::lseendScriptRow(metadata, r % 2, 0, r + 1));
    const LSEENDModel model(test::lseendTestProgram(metadata, script).writeBundle(directory.path() / "M.mlmodelc"),
                            MLComputeUnits::cpuOnly);
    // Runs each ready chunk through the model, committing it, and collects the probabilities.
    const auto run = [&](LSEENDFeatureProvider& provider) {
        std::vector<std::vector<float>> out;
        while (const auto input = provider.emitNextChunk()) {
            out.push_back(model.predict(*input));
            provider.commitChunk();
        }
        return out;
    };
    const std::vector<float> before = signal(16096);
    const std::vector<float> after = signal(32000, 16096);

    LSEENDFeatureProvider provider(metadata);
    provider.enqueueAudio(before, std::nullopt, true);
    ASSERT_EQ(run(provider).size(), 1u);
    // Two snapshots at the same point: one is consumed by the rollback, the other later seeds a
    // new provider.
    LSEENDFeatureProvider::Snapshot snapshot = provider.takeSnapshot();
    LSEENDFeatureProvider::Snapshot second = provider.takeSnapshot();
    provider.enqueueAudio(after, std::nullopt, true);
    const auto expected = run(provider);
    ASSERT_EQ(expected.size(), 2u);
    // encRetScale reads 3.0 after the three steps so far, and 1.0 after the first one alone.
    EXPECT_EQ(values(*provider.takeSnapshot().state.encRetScale)[0], 3.0f);

    // Rolling back without keeping state restores both the queues and the model state, so the same
    // audio gives the same outputs.
    provider.rollback(std::move(snapshot), false);
    EXPECT_EQ(values(*provider.takeSnapshot().state.encRetScale)[0], 1.0f);
    provider.enqueueAudio(after, std::nullopt, true);
    EXPECT_EQ(run(provider), expected);
    EXPECT_EQ(values(*provider.takeSnapshot().state.encRetKv), std::vector<float>(8, 3.0f));

    // Keeping the state: the stream goes back, the model state does not.
    LSEENDFeatureProvider::Snapshot kept = provider.takeSnapshot();
    const std::int64_t unread = kept.melQueue.unreadFloats();
    provider.enqueueAudio(signal(16000, 48096), std::nullopt, true);
    ASSERT_EQ(run(provider).size(), 1u);
    // Keeping the state rewinds the queues to the snapshot, while the model state keeps the fourth
    // step: 4.0.
    provider.rollback(std::move(kept), true);
    EXPECT_EQ(values(*provider.takeSnapshot().state.encRetScale)[0], 4.0f);
    EXPECT_EQ(provider.takeSnapshot().melQueue.unreadFloats(), unread);

    // A provider built from a snapshot continues that stream.
    LSEENDFeatureProvider restored(metadata, std::move(second));
    EXPECT_EQ(values(*restored.takeSnapshot().state.encRetScale)[0], 1.0f);
    restored.enqueueAudio(after, std::nullopt, true);
    EXPECT_EQ(run(restored), expected);
}

}  // namespace
}  // namespace sonoscribe
