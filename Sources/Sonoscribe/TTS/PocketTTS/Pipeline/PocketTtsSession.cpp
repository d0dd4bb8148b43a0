/*
 * Runs a streaming PocketTTS session on its own jthread. Texts queued through enqueue are trimmed,
 * chunked with the tokenizer, and synthesised chunk by chunk into the frames stream. Each chunk
 * starts from a fresh copy of the voice KV-cache snapshot. finish ends input once queued texts are
 * done. cancel, or termination of the frame stream, requests stop and closes the text queue so
 * that run's wait for the next text ends.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonoscribe {

using Synth = PocketTtsSynthesizer;

PocketTtsSession::PocketTtsSession(Synth::Generation generation, Synth::KVCacheState voiceSnapshot)
    : generation_(std::move(generation)),
      voiceSnapshot_(std::move(voiceSnapshot)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {
    frames_->setTerminationHandler(
        [texts = texts_, source = thread_.get_stop_source()](BlockingStream<AudioFrame>::Termination) mutable {
            source.request_stop();
            texts->finish();
        });
}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::enqueue(std::string text) { texts_->yield(std::move(text)); }

void PocketTtsSession::finish() { texts_->finish(); }

void PocketTtsSession::cancel() {
    thread_.request_stop();
    texts_->finish();
    // joinMutex_ keeps two concurrent cancel calls, such as the destructor and another thread,
    // from joining at once; a later call finds the thread no longer joinable.
    const std::lock_guard lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
}

void PocketTtsSession::run(const std::stop_token& stop) {
    try {
        int utterance = 0;
        while (const auto text = texts_->next()) {
            // Stop is checked after each dequeue, so a text taken after a stop request is dropped
            // unsynthesised.
            if (stop.stop_requested()) break;
            const std::string trimmed(UnicodeText::trimmed(*text, UnicodeText::isWhiteSpace));
            if (trimmed.empty()) continue;
            const auto chunks = Synth::chunkTextWithMetadata(trimmed, generation_.models.constants->tokenizer,
                                                             PocketTtsConstants::maxTokensPerChunk,
                                                             generation_.language);
            const int count = static_cast<int>(chunks.size());
            logger_.info("Session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
            for (int i = 0; i < count && !stop.stop_requested(); ++i) {
                // Every chunk gets its own clone, so the snapshot stays unchanged across chunks
                // and texts. A false return abandons the rest of this text, but the next queued
                // text still runs.
                if (!Synth::generateChunk(generation_, chunks[static_cast<std::size_t>(i)],
                                          Synth::cloneKVCacheState(voiceSnapshot_), i, count, utterance, *frames_,
                                          stop, Synth::LogStyle::session)) {
                    break;
                }
            }
            // Counts every non-empty text, including one whose chunks were cut short.
            ++utterance;
        }
        frames_->finish();
    } catch (...) {
        // Any exception ends the frame stream carrying the exception instead of finishing it
        // normally.
        frames_->finish(std::current_exception());
    }
}

}  // namespace sonoscribe
