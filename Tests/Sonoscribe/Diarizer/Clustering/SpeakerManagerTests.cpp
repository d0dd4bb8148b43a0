/*
 * Exercises a speaker database that takes 256-value voice embeddings and, by cosine distance,
 * refines a speaker, attributes speech to one, or creates a numbered new one. It also covers how
 * the database keeps each speaker's history, permanence and id counter through loading, merging,
 * removal, reset and inactivity cleanup. Each test builds a fresh manager from makeDatabase, seeds
 * it through upsertSpeaker or initializeKnownSpeakers, and checks the result through getSpeaker,
 * speakerIds and the query methods. Embeddings come from axis and tilted, so distances follow 1 -
 * cos(angle) and orthogonal axes sit at distance 1. Warnings and errors are caught with
 * CapturedOutput and read through loggedLines after each test restores it. The last test runs a
 * whole stream of voices, round-trips every speaker through JSON and reloads them.
 */
#include "Sonoscribe/Diarizer/Clustering/SpeakerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SpeakerTestSupport.hpp"
#include "Sonoscribe/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Support/CapturedOutput.hpp"

namespace sonoscribe {
namespace {

using namespace std::chrono;
using tallowin::test::CapturedOutput;
using test::axis;
using test::loggedLines;
using test::tilted;
using testing::ElementsAre;
using Mode = SpeakerInitializationMode;

// A fixed instant in the past, used for every fixture's creation and update time; later checks
// rely on fresh timestamps comparing greater than it and on an age of 3600 s already covering it.
const Date t0 = Date{sys_days{2025y / 1 / 2}};

// The pipeline's settings for a clustering threshold of 0.7.
SpeakerManager makeDatabase() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Builds a speaker on one unit axis with 3 s of speech, both timestamps at t0 and no raw history;
// the scenario test shows its update count starts at 1, since three refinements bring it to 4.
Speaker enrolled(const std::string& id, std::size_t axisIndex, bool permanent = false) {
    return Speaker(id, "Speaker " + id, axis(axisIndex), 3, t0, t0, permanent);
}

// The database's distance for an assignment of `embedding` against `speaker`.
float assignmentDistance(const std::vector<float>& embedding, const Speaker& speaker) {
    // Normalizes first, as assignSpeaker measures; findSpeaker is probed with the distance of the
    // raw vector instead, so each boundary check uses the measure of the method it tests.
    return SpeakerUtilities::cosineDistance(VDSPOperations::l2Normalize(embedding), speaker.currentEmbedding);
}

// Turns a missing result into the text "none" so refused assignments compare like ids.
std::string idOf(const std::optional<Speaker>& speaker) { return speaker ? speaker->id() : "none"; }

// A fresh database numbers new voices from 1 and names them "Speaker <id>"; the first raw
// embedding equals the current embedding to within 1e-6 in all 256 values, and getSpeaker holds
// the same history as the returned speaker.
TEST(SpeakerManagerMatchingTest, firstVoicesAreNumberedFromOne) {
    SpeakerManager database = makeDatabase();
    const auto first = database.assignSpeaker(tilted(0, 1, 0.1), 2.5f, 0.9f, std::nullopt, std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_FLOAT_EQ(first->duration, 2.5f);
    EXPECT_EQ(first->updateCount, 1);
    ASSERT_EQ(first->rawEmbeddings.size(), 1u);
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_NEAR(first->rawEmbeddings[0].embedding()[i], first->currentEmbedding[i], 1e-6f);
    }
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings, first->rawEmbeddings);
    // Axis 5 is orthogonal to the first voice, distance 1, so a second speaker is created, here
    // with exactly 1 s of speech.
    EXPECT_EQ(idOf(database.assignSpeaker(axis(5), 1.0f, 0.9f, std::nullopt, std::nullopt)), "2");
    EXPECT_EQ(database.speakerCount(), 2u);

    SpeakerManager shortSpeech = makeDatabase();
    // Creation needs at least 1 s of speech here: 0.99 s is refused while 1.0 s above was
    // accepted, a NaN duration is refused too, and neither stores anything.
    EXPECT_FALSE(shortSpeech.assignSpeaker(axis(0), 0.99f, 1, std::nullopt, std::nullopt).has_value());
    EXPECT_FALSE(shortSpeech.assignSpeaker(axis(0), NAN, 1, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(shortSpeech.speakerCount(), 0u);
}

// Each case seeds speaker 1 on axis 0 and reads it back to tell the outcomes apart: refining adds
// a raw embedding and an update as well as the duration, attributing only adds the duration, and
// creating or refusing leaves speaker 1 untouched.
TEST(SpeakerManagerMatchingTest, thresholdsDecideBetweenRefiningAttributingAndCreating) {
    struct Case {
        const char* name;
        std::vector<float> embedding;
        float duration;
        std::optional<float> threshold;
        const char* expectedId;
        std::size_t history;
        std::int64_t updates;
        float storedDuration;
    };
    // Speaker 1 sits on axis 0 with one history entry and 3 s; distances are 1 - cos(angle).
    const Case cases[] = {
        {"close match refines", tilted(0, 1, 0.5), 2, std::nullopt, "1", 2, 2, 5},
        {"close match with short speech", tilted(0, 1, 0.5), 0.1f, std::nullopt, "1", 2, 2, 3.1f},
        {"loose match only attributes", tilted(0, 1, 1.3), 2, std::nullopt, "1", 1, 1, 5},
        {"too far creates", tilted(0, 1, 1.6), 2, std::nullopt, "2", 1, 1, 3},
        {"too far and too short", tilted(0, 1, 1.6), 0.5f, std::nullopt, "none", 1, 1, 3},
        {"per-call threshold widens", tilted(0, 1, 1.6), 2, 1.2f, "1", 1, 1, 5},
        {"per-call threshold narrows", tilted(0, 1, 0.5), 2, 0.1f, "2", 1, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerManager database = makeDatabase();
        // One raw entry, update count 1 and 3 s, so each outcome shows up as a change in those
        // three fields.
        database.upsertSpeaker("1", "Speaker 1", axis(0), 3, {RawEmbedding(UUID::random(), axis(0), t0)}, 1, t0, t0,
                               false);
        // Worked through the table: angle 0.5 gives distance 0.12, close enough to refine; 1.3
        // gives 0.73, near enough to attribute but not to refine; 1.6 gives 1.03, too far unless
        // the per-call threshold of 1.2 admits it, and a per-call 0.1 rejects even 0.12. A new
        // voice with 0.5 s is refused, while a refinement is taken with 0.1 s.
        const auto assigned = database.assignSpeaker(c.embedding, c.duration, 0.5f, c.threshold, std::nullopt);
        EXPECT_EQ(idOf(assigned), c.expectedId);
        const Speaker stored = *database.getSpeaker("1");
        EXPECT_EQ(stored.rawEmbeddings.size(), c.history);
        EXPECT_EQ(stored.updateCount, c.updates);
        EXPECT_FLOAT_EQ(stored.duration, c.storedDuration);
        // updatedAt moves past t0 exactly when the stored duration changed, that is when speaker 1
        // was refined or attributed.
        EXPECT_EQ(stored.updatedAt > t0, c.storedDuration != 3);
        if (c.history == 1) {
            // Without a refinement the current embedding stays exactly on axis 0.
            EXPECT_EQ(stored.currentEmbedding, axis(0));
        }
        if (assigned && assigned->id() == "1") {
            // When speaker 1 was chosen, the returned speaker carries the same history as the
            // stored one.
            EXPECT_EQ(stored.rawEmbeddings, assigned->rawEmbeddings);
        }
    }
}

// Queries match a speaker at exactly their threshold, one float below finds nothing and reports
// infinity as the distance, while assignSpeaker with a threshold equal to the distance creates a
// new speaker instead.
TEST(SpeakerManagerMatchingTest, aDistanceEqualToTheThresholdMatchesOnlyInQueries) {
    SpeakerManager database = makeDatabase();
    database.upsertSpeaker(enrolled("1", 0));
    const std::vector<float> voice = tilted(0, 1, 0.7);
    const float assignment = assignmentDistance(voice, *database.getSpeaker("1"));
    const float query = SpeakerUtilities::cosineDistance(voice, database.getSpeaker("1")->currentEmbedding);

    const auto match = database.findSpeaker(voice, query);
    EXPECT_EQ(match.id, "1");
    EXPECT_EQ(match.distance, query);
    ASSERT_EQ(database.findMatchingSpeakers(voice, query).size(), 1u);
    // std::nextafter toward 0 gives the largest float below the distance, the narrowest threshold
    // that excludes it.
    EXPECT_FALSE(database.findSpeaker(voice, std::nextafter(query, 0.0f)).id.has_value());
    EXPECT_EQ(database.findSpeaker(voice, std::nextafter(query, 0.0f)).distance,
              std::numeric_limits<float>::infinity());

    EXPECT_EQ(idOf(database.assignSpeaker(voice, 2, 1, assignment, std::nullopt)), "2");
}

// Neither the confidence argument (0.1 against 0.99) nor the suggested name "Alice" changes the
// outcome: both databases name the new voice "Speaker 1" and hold the same ids.
TEST(SpeakerManagerMatchingTest, confidenceAndNameChangeNothing) {
    SpeakerManager a = makeDatabase();
    SpeakerManager b = makeDatabase();
    const auto first = a.assignSpeaker(axis(3), 2, 0.1f, std::nullopt, std::nullopt);
    const auto second = b.assignSpeaker(axis(3), 2, 0.99f, std::nullopt, "Alice");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(second->name, "Speaker 1");
    EXPECT_EQ(a.speakerIds(), b.speakerIds());
}

// Embeddings of 255 or 257 values, or holding a NaN or an infinity, are refused with one error
// line each, and speaker 1 keeps its 3 s although the axis-0 direction would have matched it.
TEST(SpeakerManagerMatchingTest, refusesBadEmbeddingsWithAnErrorLine) {
    SpeakerManager database = makeDatabase();
    database.upsertSpeaker(enrolled("1", 0));
    std::vector<float> withNaN = axis(0);
    withNaN[9] = NAN;
    std::vector<float> withInfinity = axis(0);
    withInfinity[0] = std::numeric_limits<float>::infinity();

    CapturedOutput captured;
    EXPECT_FALSE(database.assignSpeaker(axis(0, 255), 5, 1, std::nullopt, std::nullopt).has_value());
    EXPECT_FALSE(database.assignSpeaker(axis(0, 257), 5, 1, std::nullopt, std::nullopt).has_value());
    EXPECT_FALSE(database.assignSpeaker(withNaN, 5, 1, std::nullopt, std::nullopt).has_value());
    EXPECT_FALSE(database.assignSpeaker(withInfinity, 5, 1, std::nullopt, std::nullopt).has_value());
    captured.restore();
    EXPECT_THAT(loggedLines(captured.error()),
                ElementsAre("ERROR Invalid embedding size: 255", "ERROR Invalid embedding size: 257",
                            "ERROR Invalid embedding: contains NaN or Inf",
                            "ERROR Invalid embedding: contains NaN or Inf"));
    EXPECT_EQ(database.speakerCount(), 1u);
    EXPECT_FLOAT_EQ(database.getSpeaker("1")->duration, 3);
}

// An all-zero vector still founds a speaker, with a zero current embedding and no raw history, yet
// later voices, zero ones included, never match it and each gets a new id.
TEST(SpeakerManagerMatchingTest, anAllZeroEmbeddingFoundsASpeakerThatNeverMatches) {
    SpeakerManager database = makeDatabase();
    CapturedOutput captured;
    const auto silent = database.assignSpeaker(std::vector<float>(256, 0.0f), 2, 1, std::nullopt, std::nullopt);
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(silent->currentEmbedding, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(silent->rawEmbeddings.empty());
    EXPECT_EQ(idOf(database.assignSpeaker(axis(0), 2, 1, std::nullopt, std::nullopt)), "2");
    EXPECT_EQ(idOf(database.assignSpeaker(std::vector<float>(256, 0.0f), 2, 1, std::nullopt, std::nullopt)), "3");
    captured.restore();
    // Every captured error line, however many there are, has to be the zero-magnitude warning.
    for (const std::string& line : loggedLines(captured.error())) {
        EXPECT_EQ(line, "WARN Zero magnitude embedding detected");
    }
}

// Speakers seeded without names: "10" (permanent) lies 0.2 rad from axis 0, "2" and "1" 0.6 rad,
// "far" 1.5 rad. speakerIds comes back sorted as strings, while getSpeakerList and findSpeakers
// keep insertion order.
TEST(SpeakerManagerMatchingTest, queriesAndOrdering) {
    SpeakerManager database = makeDatabase();
    for (const auto& [id, angle] : std::vector<std::pair<std::string, double>>{
             {"2", 0.6}, {"10", 0.2}, {"1", 0.6}, {"far", 1.5}}) {
        // A missing name leaves the name equal to the id, which the findSpeakers predicate and the
        // getCurrentSpeakerNames check rely on.
        database.upsertSpeaker(id, std::nullopt, tilted(0, 1, angle), 1, {}, 1, t0, t0, id == "10");
    }
    EXPECT_THAT(database.speakerIds(), ElementsAre("1", "10", "2", "far"));
    EXPECT_THAT(database.permanentSpeakerIds(), ElementsAre("10"));
    EXPECT_EQ(database.getCurrentSpeakerNames(), database.speakerIds());

    // Distances from axis 0: 1 - cos 0.2 ≈ 0.02 for "10", 1 - cos 0.6 ≈ 0.17 for "2" and "1", and
    // 1 - cos 1.5 ≈ 0.93 for "far", which the default threshold leaves out; results come nearest
    // first.
    const auto matches = database.findMatchingSpeakers(axis(0), std::nullopt);
    std::vector<std::string> ids;
    for (const auto& match : matches) ids.push_back(match.id);
    EXPECT_THAT(ids, ElementsAre("10", "2", "1"));  // equal distances keep the database order
    // Axis 7 is orthogonal to every stored embedding, distance 1, so nothing is returned.
    EXPECT_TRUE(database.findMatchingSpeakers(axis(7), std::nullopt).empty());
    EXPECT_EQ(database.findSpeaker(axis(0), std::nullopt).id, "10");

    EXPECT_THAT(database.findSpeakers([](const Speaker& speaker) { return speaker.name == speaker.id(); }),
                ElementsAre("2", "10", "1", "far"));
    EXPECT_TRUE(database.hasSpeaker("far"));
    EXPECT_FALSE(database.getSpeaker("nobody").has_value());
    EXPECT_EQ(database.getAllSpeakers().size(), 4u);
    EXPECT_EQ(database.getSpeakerList()[1].id(), "10");
}

// The id a voice unlike every stored one receives ("none" when refused).
std::string nextVoiceId(SpeakerManager& database, std::size_t voiceAxis = 200) {
    // 5 s of speech clears the creation minimum; the axis parameter lets a caller pick one no
    // stored speaker lies on, as the reload check does once axis 200 belongs to a speaker.
    return idOf(database.assignSpeaker(axis(voiceAxis), 5, 1, std::nullopt, std::nullopt));
}

// Each case runs some operations on a fresh database, then records the id a brand-new voice gets.
// The counter rises past numeric ids that are upserted, is rebuilt from the speakers loaded by
// initializeKnownSpeakers or kept by reset, and skips numbers already in use.
TEST(SpeakerManagerMaintenanceTest, numberingFollowsLoadingResetAndInsertion) {
    struct Case {
        const char* name;
        std::function<void(SpeakerManager&)> operations;
        const char* nextId;
    };
    const Case cases[] = {
        {"known ids 3 and 7",
         [](SpeakerManager& db) { db.initializeKnownSpeakers({enrolled("3", 3), enrolled("7", 7)}, Mode::skip, true); },
         "8"},
        {"names only",
         [](SpeakerManager& db) {
             db.initializeKnownSpeakers({enrolled("alice", 1), enrolled("bob", 2)}, Mode::skip, true);
         },
         "1"},
        {"loading replaces a higher counter",
         [](SpeakerManager& db) {
             db.upsertSpeaker(enrolled("40", 40));
             // Loading "4" sets the counter to 5 although "40" is still stored, so loading follows
             // the loaded speakers rather than the highest stored id.
             db.initializeKnownSpeakers({enrolled("4", 4)}, Mode::merge, true);
         },
         "5"},
        {"reset keeping permanent 2 and 5",
         [](SpeakerManager& db) {
             // Ids sort as strings, so "-8" comes first; reset(true) keeps only the three
             // permanent speakers and the next id is 6, one past the largest kept number 5.
             for (const auto& [id, permanent] : {std::pair{"2", true}, {"5", true}, {"9", false}, {"-8", true}}) {
                 db.upsertSpeaker(enrolled(id, 10, permanent));
             }
             db.reset(true);
             EXPECT_THAT(db.speakerIds(), ElementsAre("-8", "2", "5"));
         },
         "6"},
        {"reset of everything",
         [](SpeakerManager& db) {
             db.upsertSpeaker(enrolled("9", 9, true));
             db.reset(false);
             EXPECT_EQ(db.speakerCount(), 0u);
         },
         "1"},
        {"upserting 12 below 20",
         [](SpeakerManager& db) {
             db.upsertSpeaker(enrolled("19", 19));
             // 12 is below the counter of 20 that "19" set, so it leaves the counter unchanged.
             db.upsertSpeaker(enrolled("12", 12));
         },
         "20"},
        {"upserting 25 above 20",
         [](SpeakerManager& db) {
             db.upsertSpeaker(enrolled("19", 19));
             db.upsertSpeaker(enrolled("25", 25));
         },
         "26"},
        {"removal never lowers the counter",
         [](SpeakerManager& db) {
             db.upsertSpeaker(enrolled("4", 4));
             // true only protects permanent speakers; "4" isn't one, so it is removed, but the
             // counter stays at 5.
             db.removeSpeaker("4", true);
         },
         "5"},
        {"the counter skips stored ids",
         [](SpeakerManager& db) {
             db.upsertSpeaker(enrolled("1", 1));
             db.upsertSpeaker(enrolled("2", 2));
             // Loading only a named speaker sets the counter back to 1, yet 1 and 2 are taken, so
             // the new voice gets 3.
             db.initializeKnownSpeakers({enrolled("carol", 3)}, Mode::skip, true);
         },
         "3"},
        {"the largest id leaves the counter there and the lowest free number is taken",
         [](SpeakerManager& db) {
             db.upsertSpeaker(enrolled("1", 1));
             // 9223372036854775807 is the largest std::int64_t value.
             db.upsertSpeaker(enrolled("9223372036854775807", 2));
         },
         "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerManager database = makeDatabase();
        c.operations(database);
        // The count must grow by one, which shows the voice on axis 200 founded a speaker instead
        // of matching one.
        const std::size_t before = database.speakerCount();
        EXPECT_EQ(nextVoiceId(database), c.nextId);
        EXPECT_EQ(database.speakerCount(), before + 1);
    }
}

// For each mode, loads a 512-value speaker, always skipped with a warning, and a given "1" against
// a stored "1". Skip keeps the stored one, overwrite puts the given one in its place, and merge
// takes the given name and joins both histories. A permanent stored speaker blocks overwrite and
// merge while preservation is on, and reset also drops the unrelated speaker "other".
TEST(SpeakerManagerMaintenanceTest, loadingModesAndPermanence) {
    struct Case {
        Mode mode;
        bool storedPermanent;
        bool preserve;
        const char* storedName;  // name held under "1" afterwards
        std::size_t history;
        const char* warning;
    };
    const Case cases[] = {
        {Mode::skip, false, true, "Stored", 1, "WARN Speaker 1 is already initialized. Skipping new speaker."},
        {Mode::overwrite, false, true, "Given", 2, "WARN Speaker 1 is already initialized. Overwriting old speaker."},
        {Mode::merge, false, true, "Given", 3, "WARN Speaker 1 is already initialized. Merging with old speaker."},
        {Mode::overwrite, true, true, "Stored", 1,
         "WARN Failed to overwrite Speaker 1 because it is permanent. Skipping"},
        {Mode::merge, true, true, "Stored", 1,
         "WARN Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping"},
        {Mode::overwrite, true, false, "Given", 2, "WARN Speaker 1 is already initialized. Overwriting old speaker."},
        {Mode::merge, true, false, "Given", 3, "WARN Speaker 1 is already initialized. Merging with old speaker."},
        {Mode::reset, true, true, "Stored", 1, "WARN Failed to overwrite Speaker 1 because it is permanent. Skipping"},
    };
    for (const Case& c : cases) {
        // The trace shows the mode's numeric value with the two flags in words.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.storedPermanent ? " permanent" : "") +
                     (c.preserve ? " preserved" : ""));
        SpeakerManager database = makeDatabase();
        Speaker stored("1", "Stored", axis(1), 2, t0, t0, c.storedPermanent);
        stored.rawEmbeddings = {RawEmbedding(UUID::random(), axis(1), t0)};
        database.upsertSpeaker(stored);
        // An unrelated speaker shows which modes clear speakers that aren't part of the load.
        database.upsertSpeaker(enrolled("other", 5));
        Speaker given("1", "Given", axis(2), 1, t0, t0, false);
        given.rawEmbeddings = {RawEmbedding(UUID::random(), axis(2), t0), RawEmbedding(UUID::random(), axis(2), t0)};
        std::vector<float> wide(512, 0.0f);
        wide[0] = 1;
        const Speaker tooWide("wide", "Wide", wide, 1, t0, t0, false);

        CapturedOutput captured;
        // The too-wide speaker is passed first, and its warning comes first in the expected lines.
        database.initializeKnownSpeakers({tooWide, given}, c.mode, c.preserve);
        captured.restore();
        EXPECT_THAT(loggedLines(captured.error()),
                    ElementsAre("WARN Skipping speaker wide - invalid embedding size: 512", c.warning));
        const Speaker now = *database.getSpeaker("1");
        EXPECT_EQ(now.name, c.storedName);
        EXPECT_EQ(now.rawEmbeddings.size(), c.history);
        EXPECT_FALSE(database.hasSpeaker("wide"));
        EXPECT_EQ(database.hasSpeaker("other"), c.mode != Mode::reset);
        if (c.history == 3) {  // merged: the stored speaker's flag, id and creation stay; counters add up
            EXPECT_EQ(now.isPermanent, c.storedPermanent);
            // Stored 2 s plus given 1 s; each side's update count starts at 1, giving 2.
            EXPECT_FLOAT_EQ(now.duration, 3);
            EXPECT_EQ(now.updateCount, 2);
        }
        if (c.history == 2) {
            EXPECT_FALSE(now.isPermanent);  // overwritten exactly as given
        }
    }
}

// Marking and revoking an unknown id only warns. removeSpeaker with true refuses a permanent
// speaker, and removeSpeakers by default skips permanent ones without any warning, so only 1
// (permanent) and 4 (not selected) remain.
TEST(SpeakerManagerMaintenanceTest, permanenceFlagsAndRemovals) {
    SpeakerManager database = makeDatabase();
    for (const char* id : {"1", "2", "3", "4"}) database.upsertSpeaker(enrolled(id, 1));
    CapturedOutput captured;
    database.makeSpeakerPermanent("1");
    database.makeSpeakerPermanent("2");
    database.makeSpeakerPermanent("9");
    // Revoking 2's flag lets the bulk removal below take it.
    database.revokePermanence("2");
    database.revokePermanence("9");
    database.removeSpeaker("1", true);
    database.removeSpeaker("9", false);
    database.removeSpeakers([](const Speaker& speaker) { return speaker.id() != "4"; });
    captured.restore();
    EXPECT_THAT(loggedLines(captured.error()),
                ElementsAre("WARN Failed to mark speaker 9 as permanent (speaker not found).",
                            "WARN Failed to revoke permanence from speaker 9 (speaker not found).",
                            "WARN Failed to remove speaker: 1 (Speaker is permanent)",
                            "WARN Failed to remove speaker: 9 (Speaker not found)"));
    EXPECT_THAT(database.speakerIds(), ElementsAre("1", "4"));

    // false removes even the permanent speaker 1.
    database.removeSpeaker("1", false);
    EXPECT_THAT(database.speakerIds(), ElementsAre("4"));
    database.makeSpeakerPermanent("4");
    // Clearing every flag lets the final preserving removal empty the database.
    database.resetPermanentFlags();
    database.removeSpeakers([](const Speaker&) { return true; }, true);
    EXPECT_EQ(database.speakerCount(), 0u);
}

// Ages put updatedAt at t0 for "old" and "kept", t0 + 50 s for "edge" and t0 + 90 s for "new". A
// cutoff of t0 + 50 s removes only speakers updated before it, so "edge" survives, and "kept" goes
// only once permanence is no longer preserved.
TEST(SpeakerManagerMaintenanceTest, inactiveSpeakersGoStrictlyBeforeTheCutoff) {
    SpeakerManager database = makeDatabase();
    for (const auto& [id, age, permanent] : std::vector<std::tuple<std::string, seconds, bool>>{
             {"old", 100s, false}, {"edge", 50s, false}, {"new", 10s, false}, {"kept", 100s, true}}) {
        database.upsertSpeaker(id, std::nullopt, axis(0), 1, {}, 1, t0, t0 + 100s - age, permanent);
    }
    database.removeSpeakersInactive(t0 + 50s, true);
    EXPECT_THAT(database.speakerIds(), ElementsAre("edge", "kept", "new"));
    database.removeSpeakersInactive(t0 + 50s, false);
    EXPECT_THAT(database.speakerIds(), ElementsAre("edge", "new"));

    // Missing timestamps give "fresh" present-day times, so it outlives any cutoff built on t0.
    database.upsertSpeaker("fresh", std::nullopt, axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
    // A NaN or infinite number removes nobody.
    database.removeSpeakersInactive(NAN, false);
    database.removeSpeakersInactive(std::numeric_limits<double>::infinity(), false);
    EXPECT_EQ(database.speakerCount(), 3u);
    // A plain number is measured back from the present: 3600 reaches the t0-dated speakers but not
    // "fresh".
    database.removeSpeakersInactive(3600.0, false);  // the 2025 dates are long gone
    EXPECT_THAT(database.speakerIds(), ElementsAre("fresh"));
}

// a, b, c and d all lie on axis 0 at distance 0, with b and d permanent, and "far" is orthogonal
// to them. Each of the six pairs among the four is mergeable, and in every pair of a permanent and
// a non-permanent speaker the permanent one is the destination.
TEST(SpeakerManagerMaintenanceTest, mergingSpeakersAndFindingPairs) {
    SpeakerManager database = makeDatabase();
    for (const auto& [id, permanent] : {std::pair{"a", false}, {"b", true}, {"c", false}, {"d", true}}) {
        Speaker speaker = enrolled(id, 0, permanent);
        speaker.rawEmbeddings = {RawEmbedding(UUID::random(), axis(0), t0)};
        database.upsertSpeaker(speaker);
    }
    database.upsertSpeaker(enrolled("far", 9));

    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : database.findMergeablePairs(std::nullopt, false)) {
        pairs.emplace_back(pair.speakerToMerge, pair.destination);
    }
    EXPECT_THAT(pairs, ElementsAre(std::pair{"a", "b"}, std::pair{"c", "a"}, std::pair{"a", "d"},
                                   std::pair{"c", "b"}, std::pair{"b", "d"}, std::pair{"c", "d"}));
    // Passing true leaves five of the six pairs; b and d form the only pair of two permanent
    // speakers.
    EXPECT_EQ(database.findMergeablePairs(std::nullopt, true).size(), 5u);
    // Identical embeddings sit at distance 0, and a threshold of 0 admits no pair.
    EXPECT_TRUE(database.findMergeablePairs(0.0f, false).empty());

    // A copy that shows the next three merges change nothing: a speaker into itself, into an
    // unknown id, and the permanent b while the last argument protects permanence.
    const SpeakerManager before = database;
    database.mergeSpeaker("a", "a", std::nullopt, false);
    database.mergeSpeaker("a", "nobody", std::nullopt, false);
    database.mergeSpeaker("b", "a", std::nullopt, true);
    EXPECT_EQ(database.speakerIds(), before.speakerIds());
    EXPECT_EQ(database.getSpeaker("a")->rawEmbeddings, before.getSpeaker("a")->rawEmbeddings);

    // a merges into b under the name "Bea": histories add up to 2 entries, durations to 3 + 3 = 6,
    // and b stays permanent.
    database.mergeSpeaker("a", "b", "Bea", true);  // a permanent destination may absorb
    EXPECT_FALSE(database.hasSpeaker("a"));
    const Speaker merged = *database.getSpeaker("b");
    EXPECT_EQ(merged.name, "Bea");
    EXPECT_EQ(merged.rawEmbeddings.size(), 2u);
    EXPECT_FLOAT_EQ(merged.duration, 6);
    EXPECT_TRUE(merged.isPermanent);
    // With false even the permanent d can be merged away, and c keeps its own name when none is
    // given.
    database.mergeSpeaker("d", "c", std::nullopt, false);
    EXPECT_THAT(database.speakerIds(), ElementsAre("b", "c", "far"));
    EXPECT_EQ(database.getSpeaker("c")->name, "Speaker c");
}

// Updating stores the embedding unnormalized and replaces duration, history and update count, but
// keeps the old name when none is given, keeps createdAt and the permanent flag, and sets
// updatedAt later than any given time. Inserting normalizes {3, 4} to {0.6, 0.8}, fills a missing
// createdAt with the present and keeps a given updatedAt.
TEST(SpeakerManagerMaintenanceTest, upsertUpdatesInPlaceOrInserts) {
    SpeakerManager database = makeDatabase();
    database.upsertSpeaker(enrolled("1", 0, true));
    const std::vector<RawEmbedding> history = {RawEmbedding(UUID::random(), axis(1), t0)};
    database.upsertSpeaker("1", std::nullopt, std::vector<float>{3, 4}, 7, history, 12, t0 + 5s, std::nullopt, false);
    const Speaker updated = *database.getSpeaker("1");
    EXPECT_EQ(updated.currentEmbedding, (std::vector<float>{3, 4}));  // as given
    EXPECT_EQ(updated.name, "Speaker 1");
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.createdAt, t0);
    EXPECT_GT(updated.updatedAt, t0 + 5s);
    EXPECT_EQ(updated.rawEmbeddings, history);
    EXPECT_EQ(updated.updateCount, 12);
    EXPECT_FLOAT_EQ(updated.duration, 7);

    database.upsertSpeaker("new", "Nina", std::vector<float>{3, 4}, 1, history, 4, std::nullopt, t0, false);
    const Speaker inserted = *database.getSpeaker("new");
    EXPECT_FLOAT_EQ(inserted.currentEmbedding[0], 0.6f);
    EXPECT_FLOAT_EQ(inserted.currentEmbedding[1], 0.8f);
    EXPECT_EQ(inserted.name, "Nina");
    EXPECT_EQ(inserted.updatedAt, t0);
    EXPECT_GT(inserted.createdAt, t0);
    EXPECT_EQ(inserted.updateCount, 4);
    EXPECT_EQ(inserted.rawEmbeddings, history);
    EXPECT_THAT(database.speakerIds(), ElementsAre("1", "new"));
}

// Moving a segment takes its raw embedding from one history to the other but leaves both current
// embeddings, the source's duration and the destination's updatedAt as they were. An unknown
// speaker, or a segment missing from the source's history, is refused with a warning.
TEST(SpeakerManagerMaintenanceTest, reassigningOneSegment) {
    SpeakerManager database = makeDatabase();
    Speaker source = enrolled("1", 0);
    source.rawEmbeddings = {RawEmbedding(UUID::random(), axis(0), t0), RawEmbedding(UUID::random(), axis(1), t0)};
    database.upsertSpeaker(source);
    database.upsertSpeaker(enrolled("2", 2));
    const UUID moved = source.rawEmbeddings[1].segmentId();
    const UUID unknown = UUID::random();

    CapturedOutput captured;
    EXPECT_FALSE(database.reassignSegment(moved, "1", "nobody"));
    EXPECT_FALSE(database.reassignSegment(unknown, "1", "2"));
    captured.restore();
    EXPECT_THAT(loggedLines(captured.error()),
                ElementsAre("WARN One or both speakers not found: from=1, to=nobody",
                            "WARN Segment " + unknown.uuidString() + " not found in speaker 1"));

    EXPECT_TRUE(database.reassignSegment(moved, "1", "2"));
    const Speaker from = *database.getSpeaker("1");
    const Speaker to = *database.getSpeaker("2");
    EXPECT_EQ(from.rawEmbeddings, std::vector<RawEmbedding>{source.rawEmbeddings[0]});
    EXPECT_EQ(to.rawEmbeddings, std::vector<RawEmbedding>{source.rawEmbeddings[1]});
    EXPECT_EQ(from.currentEmbedding, axis(0));
    EXPECT_EQ(to.currentEmbedding, axis(2));
    EXPECT_FLOAT_EQ(from.duration, 3);
    EXPECT_EQ(to.updatedAt, t0);

    database.reassignSegment(source.rawEmbeddings[0].segmentId(), "2", "2");  // not held by 2: refused
    Speaker twoEntries = enrolled("3", 3);
    twoEntries.rawEmbeddings = {RawEmbedding(UUID::random(), axis(0), t0), RawEmbedding(UUID::random(), axis(1), t0)};
    database.upsertSpeaker(twoEntries);
    // Moving a segment to the speaker that already holds it succeeds and puts that entry at the
    // end of the history.
    EXPECT_TRUE(database.reassignSegment(twoEntries.rawEmbeddings[0].segmentId(), "3", "3"));
    EXPECT_EQ(database.getSpeaker("3")->rawEmbeddings,
              (std::vector<RawEmbedding>{twoEntries.rawEmbeddings[1], twoEntries.rawEmbeddings[0]}));
}

TEST(SpeakerManagerMaintenanceTest, globalStats) {
    SpeakerManager database = makeDatabase();
    // An empty database reports zero speakers and zero average confidence.
    const auto empty = database.getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    EXPECT_EQ(empty.averageConfidence, 0);

    database.upsertSpeaker("a", std::nullopt, axis(0), 1.25f, {RawEmbedding(UUID::random(), axis(0), t0)}, 5,
                           std::nullopt, std::nullopt, false);
    database.upsertSpeaker("b", std::nullopt, axis(1), 2.5f, {}, 35, std::nullopt, std::nullopt, false);
    const auto stats = database.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(stats.totalDuration, 3.75f);
    // The stats bear out average confidence as the mean update count over 10, capped at 1: (5 +
    // 35) / 2 / 10 = 2 reads as 1; only a has raw history.
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1);
    EXPECT_EQ(stats.speakersWithHistory, 1);

    database.upsertSpeaker("b", std::nullopt, axis(1), 2.5f, {}, 3, std::nullopt, std::nullopt, false);
    // With b's count replaced by 3, (5 + 3) / 2 / 10 = 0.4.
    EXPECT_FLOAT_EQ(database.getGlobalSpeakerStats().averageConfidence, 0.4f);
}

// An enrolled permanent speaker "1", then a named one loaded on its own (the counter falls back to 1), then a
// stream of three voices: voice A is speaker 1, the others get 2 and 3; "1" is never replaced.
TEST(SpeakerManagerScenarioTest, enrolledDatabaseFollowsAStreamOfThreeVoices) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({enrolled("1", 0, true)}, Mode::skip, true);
    // Because "1" is stored, the first new voice skips that number and gets 2.
    database.initializeKnownSpeakers({Speaker("alice", "Alice", axis(100), 4, t0, t0, true)}, Mode::skip, true);

    // Each utterance is its voice's axis turned slightly towards a private axis.
    const std::pair<char, std::size_t> voices[] = {{'A', 0}, {'B', 10}, {'C', 20}};
    const char stream[] = {'A', 'B', 'A', 'C', 'B', 'C', 'A', 'B'};
    std::vector<std::string> ids;
    std::size_t utterance = 0;
    for (const char voice : stream) {
        const std::size_t base = std::find_if(std::begin(voices), std::end(voices),
                                              [&](const auto& v) { return v.first == voice; })->second;
        // Utterances of one voice share a base axis but each leans 0.3 rad toward its own axis 30,
        // 31 and so on. Two of them sit 1 - cos² 0.3 ≈ 0.09 apart and about 0.04 from the base,
        // while different voices are orthogonal, distance 1.
        const auto embedding = tilted(base, 30 + utterance, 0.3);
        ids.push_back(idOf(database.assignSpeaker(embedding, 1.5f, 0.8f, std::nullopt, std::nullopt)));
        ++utterance;
    }
    // A stays with enrolled speaker 1, B and C found 2 and 3 on first appearance, and "alice" on
    // axis 100 never matches.
    EXPECT_THAT(ids, ElementsAre("1", "2", "1", "3", "2", "3", "1", "2"));

    const Speaker one = *database.getSpeaker("1");
    EXPECT_EQ(one.name, "Speaker 1");
    EXPECT_TRUE(one.isPermanent);
    EXPECT_EQ(one.rawEmbeddings.size(), 3u);
    // Speaker 1 began with count 1, 3 s and no raw history; three refinements of 1.5 s give 4, 7.5
    // s and three entries.
    EXPECT_EQ(one.updateCount, 4);
    EXPECT_FLOAT_EQ(one.duration, 7.5f);
    // Speaker 2 is created and refined twice: 3 entries, count 3, 4.5 s; speaker 3 is created and
    // refined once: 2 entries, count 2, 3 s.
    EXPECT_EQ(database.getSpeaker("2")->rawEmbeddings.size(), 3u);
    EXPECT_EQ(database.getSpeaker("2")->updateCount, 3);
    EXPECT_EQ(database.getSpeaker("3")->rawEmbeddings.size(), 2u);
    EXPECT_EQ(database.getSpeaker("3")->updateCount, 2);
    EXPECT_EQ(database.getSpeaker("alice")->duration, 4);
    EXPECT_THAT(database.speakerIds(), ElementsAre("1", "2", "3", "alice"));
    EXPECT_THAT(database.permanentSpeakerIds(), ElementsAre("1", "alice"));

    const auto stats = database.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 4);
    EXPECT_FLOAT_EQ(stats.totalDuration, 7.5f + 4.5f + 3.0f + 4);
    // Mean update count (4 + 3 + 2 + 1) / 4 = 2.5, over 10 gives 0.25; alice has no raw history,
    // so three speakers have one.
    EXPECT_FLOAT_EQ(stats.averageConfidence, (4 + 3 + 2 + 1) / 4.0f / 10);
    EXPECT_EQ(stats.speakersWithHistory, 3);
    // The next new voice gets 4 and is stored, so the JSON copies below include speaker 4.
    EXPECT_EQ(nextVoiceId(database), "4");

    // Every speaker survives JSON, field for field, and a database loaded from it matches the same voices.
    std::vector<Speaker> restored;
    for (const Speaker& speaker : database.getSpeakerList()) {
        // Each speaker goes through toJSON, text and back through fromJSON.
        const Speaker copy = Speaker::fromJSON(nlohmann::ordered_json::parse(speaker.toJSON().dump()));
        EXPECT_EQ(copy.id(), speaker.id());
        EXPECT_EQ(copy.name, speaker.name);
        EXPECT_EQ(copy.currentEmbedding, speaker.currentEmbedding);
        EXPECT_EQ(copy.duration, speaker.duration);
        EXPECT_EQ(copy.createdAt, speaker.createdAt);
        EXPECT_EQ(copy.updatedAt, speaker.updatedAt);
        EXPECT_EQ(copy.updateCount, speaker.updateCount);
        EXPECT_EQ(copy.rawEmbeddings, speaker.rawEmbeddings);
        EXPECT_EQ(copy.isPermanent, speaker.isPermanent);
        restored.push_back(copy);
    }
    SpeakerManager reloaded = makeDatabase();
    // The reloaded database holds 1, 2, 3, 4 and alice.
    reloaded.initializeKnownSpeakers(restored, Mode::reset, true);
    // A fresh utterance of voice C still finds speaker 3 after the reload.
    EXPECT_EQ(idOf(reloaded.assignSpeaker(tilted(20, 99, 0.3), 1.5f, 1, std::nullopt, std::nullopt)), "3");
    // Axis 200 now belongs to speaker 4, so axis 201 is used, and the counter rebuilt from the
    // loaded ids hands out 5.
    EXPECT_EQ(nextVoiceId(reloaded, 201), "5");
}

}  // namespace
}  // namespace sonoscribe
