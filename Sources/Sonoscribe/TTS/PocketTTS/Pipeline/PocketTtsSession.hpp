#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/BlockingStream.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonoscribe {

// Text that arrives over time, spoken as one continuous stream of 80 ms frames in one voice. The voice is
// conditioned once; each text is trimmed, cut into chunks of at most 50 tokens and generated on a copy of that
// conditioning, while the noise source and the Mimi state run on for the whole session. Empty texts are skipped;
// frames carry the index of their (non-empty) utterance.
//
// One generation thread per session, started by makeSession and joined when the session is cancelled or
// destroyed. Both streams are unbounded: generation never waits for the reader. enqueue() and finish() may be
// called from any thread; frames() has one reader. When the frame stream ends for any reason (drained, failed,
// or terminated by its reader) the session stops taking text.
class PocketTtsSession {
public:
    using AudioFrame = PocketTtsSynthesizer::AudioFrame;

    // Made by PocketTtsSynthesizer::makeSession, which primes the voice; starts generating at once.
    PocketTtsSession(PocketTtsSynthesizer::Generation generation, PocketTtsSynthesizer::KVCacheState voiceSnapshot);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Queues a text; dropped without notice once the session no longer takes text.
    void enqueue(std::string text);
    // No more text: queued texts are still generated, then frames() ends.
    void finish();
    // Stops generation at its next check (after a text, before a chunk or a flow-LM step), ends frames()
    // normally and returns once the generation thread has ended.
    void cancel();
    // Ends with the first error of generation.
    BlockingStream<AudioFrame>& frames() { return *frames_; }

private:
    void run(const std::stop_token& stop);

    AppLogger logger_{"PocketTtsSession"};
    PocketTtsSynthesizer::Generation generation_;            // the generation thread's alone
    const PocketTtsSynthesizer::KVCacheState voiceSnapshot_;  // never changed: each chunk starts from a copy
    std::shared_ptr<BlockingStream<std::string>> texts_ = std::make_shared<BlockingStream<std::string>>();
    std::shared_ptr<BlockingStream<AudioFrame>> frames_ = std::make_shared<BlockingStream<AudioFrame>>();
    std::mutex joinMutex_;
    std::jthread thread_;  // last: starts after everything it reads exists
};

}  // namespace sonoscribe
