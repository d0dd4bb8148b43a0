/*
 * Tests how `resolve` turns an embedding count and optional exact, minimum and maximum speaker
 * requests into consistent bounds. In the shown cases, an exact request overrides both bounds.
 * Requests are kept within one and the embedding count, so even zero embeddings give one speaker.
 * A minimum above the maximum is lowered to it with a warning. `numSpeakers` is set exactly when
 * the bounds meet. Every call logs a debug line with the resolved values.
 */
#include "Sonoscribe/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Support/CapturedOutput.hpp"

namespace sonoscribe {
namespace {

TEST(SpeakerCountConstraintsResolve, RequestsBecomeConsistentBounds) {
    const std::optional<std::int64_t> none;
    struct Case {
        const char* name;
        std::int64_t embeddings;
        std::optional<std::int64_t> exact, min, max;
        // Holds numSpeakers, min, max in that order, matching the debug line.
        SpeakerCountConstraints resolved;
        const char* debugLine;
        const char* warning;  // nullptr: none
    };
    // "max 20 of 6" has min 1 and max 6, which differ, so no speaker count is fixed. "min 2 of one
    // embedding" lowers the minimum to the single embedding without a warning.
    const Case cases[] = {
        {"exact 3 of 10", 10, 3, none, none, {3, 3, 3}, "Resolved constraints: numSpeakers=3, min=3, max=3", nullptr},
        {"exact wins over bounds", 10, 4, 1, 2, {4, 4, 4}, "numSpeakers=4, min=4, max=4", nullptr},
        {"min above max", 10, none, 4, 2, {2, 2, 2}, "numSpeakers=2, min=2, max=2",
         "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"},
        {"min 2 of one embedding", 1, none, 2, none, {1, 1, 1}, "numSpeakers=1, min=1, max=1", nullptr},
        {"max 20 of 6", 6, none, none, 20, {std::nullopt, 1, 6}, "Resolved constraints: numSpeakers=nil, min=1, max=6",
         nullptr},
        {"zero and negative requests", 5, none, -3, 0, {1, 1, 1}, "numSpeakers=1, min=1, max=1", nullptr},
        {"no embeddings", 0, none, none, none, {1, 1, 1}, "numSpeakers=1, min=1, max=1", nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        tallowin::test::CapturedOutput captured;
        captured.copySystemLog();
        EXPECT_EQ(SpeakerCountConstraints::resolve(row.embeddings, row.exact, row.min, row.max), row.resolved);
        captured.restore();
        const std::string log = captured.error();
        // Every case carries a debug line, so this lookup is always checked.
        EXPECT_NE(log.find(row.debugLine), std::string::npos) << log;
        // A warning must appear exactly when one is expected, which in these cases is only for a
        // minimum above the maximum.
        EXPECT_EQ(log.find("[WARN]") != std::string::npos, row.warning != nullptr) << log;
        if (row.warning != nullptr) {
            EXPECT_NE(log.find(std::string("[WARN] [Sonoscribe.SpeakerCountConstraints] ") + row.warning),
                      std::string::npos)
                << log;
        }
    }
}

}  // namespace
}  // namespace sonoscribe
