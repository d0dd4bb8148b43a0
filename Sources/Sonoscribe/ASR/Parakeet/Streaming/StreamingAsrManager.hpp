#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"

namespace sonoscribe {

// The contract of the chunk-by-chunk streaming recognisers: push audio, decode what has accumulated, read the
// partial text while the stream runs and the final text when it ends.
//
// Conformers serialise every operation on their own lock, so any thread may call any operation; the long ones
// block their caller while models run. The partial callback runs synchronously on the decoding thread with
// the recogniser's lock held: it must not call back into the recogniser.
class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    // The model and its chunk length, e.g. "Nemotron 0.6B (2240ms)".
    virtual std::string displayName() const = 0;
    // Finds the model folder in its default place, downloads it when incomplete, loads it and resets the state.
    virtual void loadModels() = 0;
    // Converts to 16 kHz mono float and buffers; decodes nothing. A conversion error appends nothing.
    virtual void appendAudio(const PCMBuffer& buffer) = 0;
    // Decodes every complete chunk buffered, in order, leaving an incomplete tail.
    virtual void processBufferedAudio() = 0;
    // Decodes what is left (zero-padded to a chunk), empties the buffer and returns the text of every token
    // since the last reset or finish, clearing them.
    virtual std::string finish() = 0;
    // A new stream with the models kept.
    virtual void reset() = 0;
    // Resets and releases models, tokenizer and caches; loadModels() must run again before further use.
    virtual void cleanup() noexcept = 0;
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // The text of the tokens since the last reset or finish; empty while no tokenizer is loaded.
    virtual std::string getPartialTranscript() const = 0;
};

// Per-token and end-of-utterance detail that only some streaming recognisers record. Like the contract above,
// conformers serialise these reads on their own lock; none of them fails. Times are whole milliseconds from the
// start of the current stream.

// One time per token decoded since the last reset or finish, in emission order.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

// One raw vocabulary piece per token decoded since the last reset or finish, in emission order.
class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

// The times at which an end of utterance was confirmed since the last reset or finish.
class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonoscribe
