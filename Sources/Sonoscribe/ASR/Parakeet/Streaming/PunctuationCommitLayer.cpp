/*
 * Splits incoming partial transcripts into committed text and a tentative ghost tail, and reports
 * each change through an update callback. Text is committed through the last punctuation mark of a
 * partial text, on request (end of utterance or manual commit), or by a debounce timer. One mutex
 * guards the texts and the timer fields, and one condition variable wakes the timer thread. A
 * generation counter makes any commit the timer had scheduled stale once newer input arrives. The
 * timer thread is created lazily by the first debounce and joined in the destructor.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/PunctuationCommitLayer.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Converts seconds to nanoseconds, e.g. 0.5 gives 500000000. The negated comparison also rejects a
// NaN product, and the bound is 2^64.
std::uint64_t checkedNanoseconds(double seconds) {
    const double nanoseconds = seconds * 1e9;
    if (!std::isfinite(seconds) || seconds < 0 || !(nanoseconds < 18446744073709551616.0)) {
        throw std::invalid_argument("debounceTimeout must be finite, not negative and below 2^64 ns, got " +
                                    decimalText(seconds));
    }
    return static_cast<std::uint64_t>(nanoseconds);
}

// Concatenates the grapheme clusters in [from, to).
std::string joined(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        text += characters[i];
    }
    return text;
}

bool endsInWhiteSpace(const std::string& text) {
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    return !characters.empty() && UnicodeText::isWhiteSpaceCharacter(characters.back());
}

}  // namespace

// Plain member-wise constructor for a single commit-layer report.
CommitLayerUpdate::CommitLayerUpdate(std::string committedText, std::string ghostText, std::string totalText,
                                     std::optional<CommitReason> lastCommitReason, Date timestamp)
    : committedText(std::move(committedText)),
      ghostText(std::move(ghostText)),
      totalText(std::move(totalText)),
      lastCommitReason(std::move(lastCommitReason)),
      timestamp(timestamp) {}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : debounceNanoseconds_(checkedNanoseconds(debounceTimeout)),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout) {}

// stopping_ is set under the lock before notifying, so a waiting timer thread's predicate sees it
// and the loop exits before the join.
PunctuationCommitLayer::~PunctuationCommitLayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    timerChanged_.notify_all();
    if (timerThread_.joinable()) {
        timerThread_.join();
    }
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(std::string_view text) {
    std::lock_guard lock(mutex_);
    // Any new partial text cancels a pending debounce commit first.
    invalidateTimer();
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    std::size_t mark = characters.size();
    // Scans backwards, so the commit goes through the last mark; mark == size means no mark was
    // found.
    for (std::size_t i = characters.size(); i-- > 0;) {
        if (punctuationMarks_.contains(characters[i])) {
            mark = i;
            break;
        }
    }
    // With no mark, the whole text replaces the ghost and a fresh debounce timer starts.
    if (mark == characters.size()) {
        ghostText_ = joined(characters, 0, characters.size());
        startTimer();
        const CommitLayerUpdate update = makeUpdate(/*reason=*/std::nullopt);
        publish(update);
        return update;
    }
    std::size_t rest = mark + 1;
    // Skips the whitespace run right after the mark, so that whitespace goes into committed text
    // and not the ghost.
    while (rest < characters.size() && UnicodeText::isWhiteSpaceCharacter(characters[rest])) {
        ++rest;
    }
    // Keeps the original whitespace, or inserts one space. With marks {"."}, "Hi.how" commits "Hi.
    // " and leaves ghost "how"; "Hi.  how" commits "Hi.  ".
    const std::string separator = rest > mark + 1 ? joined(characters, mark + 1, rest) : std::string(" ");
    committedText_ += joined(characters, 0, mark + 1) + separator;
    ghostText_ = joined(characters, rest, characters.size());
    // A commit through a mark starts no debounce timer, so the remaining ghost waits for the next
    // input.
    const CommitLayerUpdate update = makeUpdate(CommitReason::punctuation(characters[mark]));
    publish(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitOnRequest(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitOnRequest(CommitReason::manualCommit()); }

// Cancels the timer before committing, so the timer thread cannot commit the same ghost again.
CommitLayerUpdate PunctuationCommitLayer::commitOnRequest(CommitReason reason) {
    std::lock_guard lock(mutex_);
    invalidateTimer();
    const CommitLayerUpdate update = commitGhost(std::move(reason));
    publish(update);
    return update;
}

void PunctuationCommitLayer::reset() {
    std::lock_guard lock(mutex_);
    invalidateTimer();
    committedText_.clear();
    ghostText_.clear();
    // The update is published but not returned; both texts are empty and there is no reason.
    publish(makeUpdate(/*reason=*/std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
    // totalText is committedText_ + ghostText_, a plain concatenation.
    std::string total = ghostText_.empty() ? committedText_ : committedText_ + ghostText_;
    return {committedText_, ghostText_, std::move(total), std::move(reason), currentDate()};
}

// Callers hold mutex_, so the callback runs under the lock.
void PunctuationCommitLayer::publish(const CommitLayerUpdate& update) const {
    if (updateCallback_) {
        updateCallback_(update);
    }
}

// Appends the ghost text (after a space unless the committed text ends in whitespace) and empties it.
CommitLayerUpdate PunctuationCommitLayer::commitGhost(CommitReason reason) {
    // With an empty ghost the committed text is unchanged, but an update carrying the reason is
    // still produced. For example, "Hi." plus "there" gives "Hi. there".
    if (!ghostText_.empty()) {
        if (!committedText_.empty() && !endsInWhiteSpace(committedText_)) {
            committedText_ += ' ';
        }
        committedText_ += ghostText_;
        ghostText_.clear();
    }
    return makeUpdate(std::move(reason));
}

// Bumping the generation makes a commit already scheduled by runTimer stale; the notify wakes it
// to check again.
void PunctuationCommitLayer::invalidateTimer() {
    timerPending_ = false;
    deadline_.reset();
    ++debounceGeneration_;  // unsigned: wraps from the maximum to 0
    timerChanged_.notify_all();
}

void PunctuationCommitLayer::startTimer() {
    invalidateTimer();
    if (!commitOnTimeout_) {
        return;  // such a timer would elapse without effect
    }
    timerPending_ = true;
    timerGeneration_ = debounceGeneration_;
    const Clock::time_point now = Clock::now();
    // The largest step from now that fits in a time_point; a longer debounce leaves deadline_
    // empty, so the timer never elapses.
    const auto limit = static_cast<std::uint64_t>((Clock::time_point::max() - now).count());
    if (debounceNanoseconds_ <= limit) {
        deadline_ = now + std::chrono::nanoseconds(static_cast<std::int64_t>(debounceNanoseconds_));
    }
    if (!timerThread_.joinable()) {
        // The thread captures this and is joined in the destructor.
        timerThread_ = std::thread([this] { runTimer(); });
    }
    timerChanged_.notify_all();
}

void PunctuationCommitLayer::runTimer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // With no pending timer or no deadline, the thread sleeps until it is notified.
        if (!timerPending_ || !deadline_) {
            timerChanged_.wait(lock);
            continue;
        }
        const Clock::time_point deadline = *deadline_;
        timerChanged_.wait_until(lock, deadline, [&] { return stopping_ || !timerPending_ || deadline_ != deadline; });
        // Re-checks after waking, because the predicate can also end a wait that was only spurious
        // or early.
        if (stopping_ || !timerPending_ || deadline_ != deadline || Clock::now() < deadline) {
            continue;
        }
        timerPending_ = false;
        deadline_.reset();
        // Commits only if no newer input arrived since startTimer; the callback runs here on the
        // timer thread.
        if (debounceGeneration_ == timerGeneration_ && !ghostText_.empty()) {
            publish(commitGhost(CommitReason::debounceTimeout()));
        }
    }
}

}  // namespace sonoscribe
