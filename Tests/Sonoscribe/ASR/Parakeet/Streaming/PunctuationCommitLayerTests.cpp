/*
 * Tests the layer that splits streamed partial transcripts into committed text and a
 * still-changing ghost tail. Each partial text replaces the ghost. Text through the last sentence
 * mark is committed with a punctuation reason, and an end-of-utterance step, a manual commit or a
 * debounce timer commits what is left. Every operation returns an update and also passes it to the
 * callback, which a timer can call later on another thread, so the Recorder locks its list and
 * lets tests wait on it. Reset clears all three texts, and the constructor refuses debounce times
 * it cannot turn into a duration.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/PunctuationCommitLayer.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

using namespace sonoscribe;

namespace {

const std::set<std::string> kMarks = {".", "?", "!"};

// Every update the layer reports through its callback, with a wait for the next one.
class Recorder {
public:
    // Locks and notifies so that updates reported by a debounce timer can be awaited from the test
    // thread.
    void attach(PunctuationCommitLayer& layer) {
        layer.setUpdateCallback([this](const CommitLayerUpdate& update) {
            std::lock_guard lock(mutex_);
            updates_.push_back(update);
            changed_.notify_all();
        });
    }
    // Waits (generously) until `count` updates have arrived.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns false if 30 seconds pass first, and callers turn that into a failed assertion.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return updates_.size() >= count; });
    }
    std::vector<CommitLayerUpdate> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CommitLayerUpdate> updates_;
};

// Each case feeds its inputs in order and checks the last update. A mark commits through the last
// mark plus the whitespace after it, and a single space is added when none follows: "3.5 apples"
// commits "3. " and leaves "5 apples". The reason names the last committed mark, so "Really? Yes!
// ok" gives "!". Repeated text is not compared with what was committed: "One. two" then "One. two.
// three" commits both "One. " and "One. two. ".
TEST(PunctuationCommitLayer, CommitsThroughTheLastMarkAndOnRequest) {
    enum Step { eou, manual };
    using Input = std::variant<const char*, Step>;
    const struct {
        std::vector<Input> inputs;
        const char* committed;
        const char* ghost;
        const char* total;
        std::optional<CommitReason> reason;
    } cases[] = {
        {{"Hello world"}, "", "Hello world", "Hello world", std::nullopt},
        {{"Hello. How are"}, "Hello. ", "How are", "Hello. How are", CommitReason::punctuation(".")},
        {{"Hi."}, "Hi. ", "", "Hi. ", CommitReason::punctuation(".")},
        {{"A.  B"}, "A.  ", "B", "A.  B", CommitReason::punctuation(".")},
        {{"Wait... what"}, "Wait... ", "what", "Wait... what", CommitReason::punctuation(".")},
        {{"3.5 apples"}, "3. ", "5 apples", "3. 5 apples", CommitReason::punctuation(".")},
        {{"Really? Yes! ok"}, "Really? Yes! ", "ok", "Really? Yes! ok", CommitReason::punctuation("!")},
        {{"Ok?\r\nnext"}, "Ok?\r\n", "next", "Ok?\r\nnext", CommitReason::punctuation("?")},
        // Text given again is committed again.
        {{"One. two", "One. two. three"}, "One. One. two. ", "three", "One. One. two. three",
         CommitReason::punctuation(".")},
        {{""}, "", "", "", std::nullopt},
        {{"Hello", "world"}, "", "world", "world", std::nullopt},
        {{"Hello world", eou}, "Hello world", "", "Hello world", CommitReason::endOfUtterance()},
        {{"Hi.", "there", eou}, "Hi. there", "", "Hi. there", CommitReason::endOfUtterance()},
        {{"x", manual, "y", eou}, "x y", "", "x y", CommitReason::endOfUtterance()},
        {{"Hi.", manual}, "Hi. ", "", "Hi. ", CommitReason::manualCommit()},
        {{manual}, "", "", "", CommitReason::manualCommit()},
    };
    for (const auto& each : cases) {
        // A 1000-second debounce keeps the timer from firing during a case, so the only updates
        // are those the inputs cause.
        PunctuationCommitLayer layer(1000.0, kMarks, true);
        Recorder recorder;
        recorder.attach(layer);
        std::optional<CommitLayerUpdate> last;
        for (const Input& input : each.inputs) {
            if (const auto* text = std::get_if<const char*>(&input)) {
                last = layer.processPartialText(*text);
            } else {
                last = std::get<Step>(input) == eou ? layer.processEOU() : layer.manualCommit();
            }
        }
        SCOPED_TRACE(std::string("ending with: ") + each.total);
        EXPECT_EQ(last->committedText, each.committed);
        EXPECT_EQ(last->ghostText, each.ghost);
        EXPECT_EQ(last->totalText, each.total);
        EXPECT_EQ(last->lastCommitReason, each.reason);
        // Every operation reported its update through the callback as well.
        const auto reported = recorder.updates();
        // One callback per input shows that end-of-utterance and manual commits report too,
        // including a manual commit with nothing to commit.
        ASSERT_EQ(reported.size(), each.inputs.size());
        EXPECT_EQ(reported.back().totalText, each.total);
    }
    // Reasons compare by kind and also by mark.
    EXPECT_NE(CommitReason::punctuation("."), CommitReason::punctuation("!"));
    EXPECT_NE(CommitReason::manualCommit(), CommitReason::endOfUtterance());
}

TEST(PunctuationCommitLayer, ResetReportsEmptyTexts) {
    PunctuationCommitLayer layer(1000.0, kMarks, true);
    Recorder recorder;
    recorder.attach(layer);
    // This gives one update here, then reset's own, because reset reports through the callback
    // too.
    layer.processPartialText("Hello. there");
    layer.reset();
    const auto reported = recorder.updates();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1].committedText, "");
    EXPECT_EQ(reported[1].ghostText, "");
    EXPECT_EQ(reported[1].totalText, "");
    EXPECT_FALSE(reported[1].lastCommitReason);
    // After reset, nothing committed before it reappears in the total.
    EXPECT_EQ(layer.processPartialText("Next").totalText, "Next");
}

TEST(PunctuationCommitLayer, TheDebounceTimerCommitsOnlyTheLatestGhostText) {
    {
        // With 0.05 s, "Hi." commits by its mark (update 1) and "Hello world" becomes the ghost
        // (update 2). The timer's commit is update 3, which joins the whole ghost to what was
        // already committed.
        PunctuationCommitLayer layer(0.05, kMarks, true);
        Recorder recorder;
        recorder.attach(layer);
        layer.processPartialText("Hi.");
        layer.processPartialText("Hello world");
        ASSERT_TRUE(recorder.waitFor(3));
        const CommitLayerUpdate timeout = recorder.updates()[2];
        EXPECT_EQ(timeout.committedText, "Hi. Hello world");
        EXPECT_EQ(timeout.ghostText, "");
        EXPECT_EQ(timeout.totalText, "Hi. Hello world");
        EXPECT_EQ(timeout.lastCommitReason, CommitReason::debounceTimeout());
        // Nothing is left to commit: the next partial text starts from there.
        EXPECT_EQ(layer.processPartialText("more").totalText, "Hi. Hello worldmore");
    }
    {
        // A newer partial text replaces the pending timer; reset() and a mark invalidate it.
        PunctuationCommitLayer layer(0.5, kMarks, true);
        Recorder recorder;
        recorder.attach(layer);
        layer.processPartialText("one");
        layer.processPartialText("two");
        // "two" replaced "one" before the timer fired, so the single timeout commit holds only
        // "two".
        ASSERT_TRUE(recorder.waitFor(3));
        EXPECT_EQ(recorder.updates()[2].committedText, "two");
        layer.processPartialText("three");
        layer.reset();
        layer.processPartialText("four");
        layer.processPartialText("four. five");  // a mark starts no timer
        // 700 ms is longer than the 0.5 s debounce, so a surviving timer would add an eighth
        // update. Seven updates means the timer for "three" died with reset and the timer for
        // "four" died with the marked text.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto reported = recorder.updates();
        ASSERT_EQ(reported.size(), 7u);
        EXPECT_EQ(reported.back().totalText, "four. five");
    }
    {
        // A false third argument turns the timer off, so only the partial text's own update
        // arrives.
        PunctuationCommitLayer layer(0.05, kMarks, false);
        Recorder recorder;
        recorder.attach(layer);
        layer.processPartialText("never committed");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(recorder.updates().size(), 1u);
    }
}

TEST(PunctuationCommitLayer, RefusesDebounceTimesItCannotCount) {
    const double inf = std::numeric_limits<double>::infinity();
    // Negative, infinite and NaN times are refused, and so is 2e10 s, which is too large to count.
    for (const double refused : {-0.001, -inf, inf, std::numeric_limits<double>::quiet_NaN(), 2e10}) {
        EXPECT_THROW(PunctuationCommitLayer(refused, kMarks, true), std::invalid_argument) << refused;
    }
    // 1e10 s (1e19 ns) still counts; such a timer outlives any clock and never commits.
    PunctuationCommitLayer distant(1e10, kMarks, true);
    EXPECT_EQ(distant.processPartialText("pending").ghostText, "pending");
    // A zero debounce still goes through the timer: its commit arrives as a second update, after
    // the partial text's own.
    PunctuationCommitLayer immediate(0.0, kMarks, true);
    Recorder recorder;
    recorder.attach(immediate);
    immediate.processPartialText("now");
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.updates()[1].committedText, "now");
}

}  // namespace
