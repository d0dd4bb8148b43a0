#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/Foundation/Date.hpp"

namespace sonoscribe {

// Why text was committed.
class CommitReason {
public:
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    // Everything through this mark (one character) was committed.
    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The mark of a punctuation commit; empty otherwise.
    const std::string& mark() const noexcept { return mark_; }

    bool operator==(const CommitReason&) const = default;

private:
    CommitReason(Kind kind, std::string mark) : kind_(kind), mark_(std::move(mark)) {}

    Kind kind_;
    std::string mark_;
};

// One report of the commit layer.
struct CommitLayerUpdate {
    std::string committedText;  // everything committed since creation or the last reset
    std::string ghostText;      // the tentative text after it
    std::string totalText;      // what to display: committed followed by ghost text
    std::optional<CommitReason> lastCommitReason;  // the commit that made this update; none for plain partial text
    Date timestamp;

    CommitLayerUpdate(std::string committedText, std::string ghostText, std::string totalText,
                      std::optional<CommitReason> lastCommitReason, Date timestamp);
};

// Splits a stream of partial transcripts into committed text, which no longer changes, and ghost text, the
// tentative tail. Text is committed through the last punctuation mark of a partial text, on an end of utterance,
// by hand, or (when enabled) once no partial text has arrived for the debounce time. Characters are grapheme
// clusters; whitespace is a character whose first scalar is White_Space.
//
// Each call to processPartialText() should carry the text after the last commit: whatever it holds through its
// last mark is committed, so text given again is committed again.
//
// Every operation holds the layer's lock, as does the debounce timer's commit; the callback runs under it, on
// the calling thread or the layer's timer thread, and must not call back into the layer. The timer thread is
// started by the first debounce and joined by the destructor.
class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // Throws std::invalid_argument for a debounce time that is negative, not finite, or not below 2^64 ns.
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(std::string_view text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    // Empties both texts and reports that with no reason; a pending timer never commits.
    void reset();
    void setUpdateCallback(UpdateCallback callback);

private:
    using Clock = std::chrono::steady_clock;

    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;
    void publish(const CommitLayerUpdate& update) const;
    CommitLayerUpdate commitGhost(CommitReason reason);
    CommitLayerUpdate commitOnRequest(CommitReason reason);
    void invalidateTimer();
    void startTimer();
    void runTimer();

    const std::uint64_t debounceNanoseconds_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;

    mutable std::mutex mutex_;
    std::string committedText_;
    std::string ghostText_;
    std::uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;

    std::condition_variable timerChanged_;
    std::optional<Clock::time_point> deadline_;  // none while no timer is pending or it never elapses
    bool timerPending_ = false;
    std::uint64_t timerGeneration_ = 0;
    bool stopping_ = false;
    std::thread timerThread_;
};

}  // namespace sonoscribe
