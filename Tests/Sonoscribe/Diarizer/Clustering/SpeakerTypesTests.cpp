/*
 * Tests the Speaker record's own mutating methods, its SendableSpeaker snapshot, and its JSON
 * form. Speakers are built at a fixed time t0 that carries microseconds, so JSON timestamps can be
 * checked to full precision and a moved updatedAt shows as later than t0. Each test changes a
 * Speaker through addRawEmbedding, updateMainEmbedding, removeRawEmbedding,
 * recalculateMainEmbedding or mergeWith, then checks every field the call should or should not
 * touch. JSON tests encode with toJSON, edit the ordered_json tree, and decode with fromJSON,
 * expecting nlohmann exceptions for bad input.
 */
#include "Sonoscribe/Diarizer/Clustering/SpeakerTypes.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "SpeakerTestSupport.hpp"

namespace sonoscribe {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;
using test::axis;
using test::tilted;

// The microsecond part makes the round trip show timestamps keep six fractional digits.
const Date t0 = Date{sys_days{2025y / 1 / 2}} + 3h + 4min + 5s + 123456us;

// A non-permanent speaker with zero duration, both times at t0, and the name 'Speaker <id>'.
Speaker namedSpeaker(const std::string& id, std::vector<float> embedding = axis(0)) {
    return Speaker(id, "Speaker " + id, embedding, 0, t0, t0, false);
}

// `count` entries along axis `axisIndex`, with timestamps t0 + first, t0 + first + step, ...
std::vector<RawEmbedding> history(std::size_t count, std::size_t axisIndex, int first, int step) {
    std::vector<RawEmbedding> entries;
    for (std::size_t i = 0; i < count; ++i) {
        entries.emplace_back(UUID::random(), axis(axisIndex), t0 + seconds(first + step * static_cast<int>(i)));
    }
    return entries;
}

// Sizes are asserted first, so a length mismatch stops before any indexing.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6f) << "at " << i;
}

// With no id, a random UUID in its 36-character canonical text is used and doubles as the name;
// missing dates default to one value, so createdAt equals updatedAt; {3,4} is normalised to
// {0.6,0.8}, and the speaker starts with updateCount 1 and no raw entries. A zero or empty
// embedding is kept as given.
TEST(SpeakerRecordsTest, initialiserDefaultsAndNormalises) {
    const Speaker anonymous(std::nullopt, std::nullopt, std::vector<float>{3, 4}, 1.5f, std::nullopt, std::nullopt,
                            false);
    EXPECT_EQ(anonymous.id().size(), 36u);
    EXPECT_TRUE(UUID::parse(anonymous.id()).has_value());
    EXPECT_EQ(anonymous.id(), UUID::parse(anonymous.id())->uuidString());  // upper-case canonical text
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    expectNear(anonymous.currentEmbedding, {0.6f, 0.8f});
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());

    EXPECT_EQ(Speaker("z", "Zed", std::vector<float>(4, 0.0f), 0, t0, t0, true).currentEmbedding,
              std::vector<float>(4, 0.0f));
    EXPECT_TRUE(Speaker("e", "Empty", {}, 0, t0, t0, true).currentEmbedding.empty());
}

// Each case starts from one axis-0 entry and duration 2, then adds {0,3} (normalised to axis 1)
// for 1.5 s: history grows to 2, duration to 3.5, updateCount to 2, updatedAt moves past t0, and
// only the main embedding depends on alpha.
TEST(SpeakerRecordsTest, updateMainEmbeddingBlendsTheNewEntryIntoTheMean) {
    struct Case {
        float alpha;
        std::vector<float> expected;
    };
    // History holds axis 0; the update adds axis 1. The mean is (0.707, 0.707); alpha blends it with axis 1.
    const float half = std::sqrt(0.5f);
    // At alpha 0.5 the blend is 0.5(h, h) + 0.5(0, 1) = (0.5h, 0.5h + 0.5) with h = sqrt(0.5);
    // dividing by its length gives this first component.
    const float blended = 0.5f * half / std::sqrt(0.25f * 0.5f + (0.5f * half + 0.5f) * (0.5f * half + 0.5f));
    const Case cases[] = {
        {1.0f, {half, half}},
        {0.0f, {0.0f, 1.0f}},
        {0.5f, {blended, std::sqrt(1 - blended * blended)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alpha);
        Speaker speaker = namedSpeaker("1", axis(0, 2));
        speaker.addRawEmbedding(RawEmbedding(UUID::random(), axis(0, 2), t0));
        speaker.duration = 2;
        speaker.updateMainEmbedding(1.5f, std::vector<float>{0, 3}, UUID::random(), c.alpha);
        expectNear(speaker.currentEmbedding, c.expected);
        EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
        expectNear(speaker.rawEmbeddings.back().embedding(), {0, 1});
        EXPECT_FLOAT_EQ(speaker.duration, 3.5f);
        EXPECT_EQ(speaker.updateCount, 2);
        EXPECT_GT(speaker.updatedAt, t0);
    }
}

// Three rejected inputs must leave every field untouched, updatedAt included: an update whose
// vector has magnitude about 0.07, an addition of a zero vector, and an update holding NaN.
TEST(SpeakerRecordsTest, weakEmbeddingsChangeNothing) {
    Speaker speaker = namedSpeaker("1", axis(0, 2));
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), axis(0, 2), t0));
    speaker.updatedAt = t0;
    // The copy is taken after pinning updatedAt, so all fields can be compared afterwards.
    const Speaker before = speaker;

    speaker.updateMainEmbedding(3, std::vector<float>{0.05f, 0.05f}, UUID::random(), 0.5f);  // sum of squares 0.005
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), std::vector<float>{0, 0}, t0));
    speaker.updateMainEmbedding(3, std::vector<float>{NAN, 1}, UUID::random(), 0.5f);
    EXPECT_EQ(speaker.currentEmbedding, before.currentEmbedding);
    EXPECT_EQ(speaker.rawEmbeddings, before.rawEmbeddings);
    EXPECT_EQ(speaker.duration, before.duration);
    EXPECT_EQ(speaker.updateCount, before.updateCount);
    EXPECT_EQ(speaker.updatedAt, t0);
}

// At 50 entries an addition drops the first entry, keeping the count at 50 and making the old
// second entry first.
TEST(SpeakerRecordsTest, historyCapDropsOneEntryPerAddition) {
    Speaker full = namedSpeaker("1");
    full.rawEmbeddings = history(50, 0, 0, 1);
    const UUID second = full.rawEmbeddings[1].segmentId();
    full.addRawEmbedding(RawEmbedding(UUID::random(), axis(1), t0));
    EXPECT_EQ(full.rawEmbeddings.size(), 50u);
    EXPECT_EQ(full.rawEmbeddings.front().segmentId(), second);

    // A decoded record may hold more than the cap; an addition still drops only the first entry.
    Json json = namedSpeaker("2").toJSON();
    for (const RawEmbedding& entry : history(53, 0, 0, 1)) json["rawEmbeddings"].push_back(entry.toJSON());
    // Decoding does not trim to the cap, so all 53 entries come back.
    Speaker decoded = Speaker::fromJSON(json);
    ASSERT_EQ(decoded.rawEmbeddings.size(), 53u);
    decoded.addRawEmbedding(RawEmbedding(UUID::random(), axis(1), t0));
    EXPECT_EQ(decoded.rawEmbeddings.size(), 53u);
}

// The first entry added to a speaker with an empty history replaces its main embedding (axis 3
// becomes axis 0). Removing an unknown id returns nothing; removing a held entry returns it.
TEST(SpeakerRecordsTest, removingAndRecalculatingFollowTheHistory) {
    Speaker speaker = namedSpeaker("1", axis(3));
    const RawEmbedding only(UUID::random(), axis(0), t0);
    speaker.addRawEmbedding(only);
    EXPECT_EQ(speaker.currentEmbedding, axis(0));
    EXPECT_FALSE(speaker.removeRawEmbedding(UUID::random()).has_value());
    EXPECT_EQ(speaker.removeRawEmbedding(only.segmentId()), only);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.currentEmbedding, axis(0));  // an empty history leaves the main embedding as it was

    // Entries as long as the first one are averaged; the 128-value one is skipped.
    Speaker mixed = namedSpeaker("2", axis(3));
    mixed.rawEmbeddings = {RawEmbedding(UUID::random(), axis(0), t0), RawEmbedding(UUID::random(), axis(0, 128), t0),
                           RawEmbedding(UUID::random(), axis(1), t0)};
    // The mean is normalised, which is why the expected result is the unit vector at 45°.
    mixed.recalculateMainEmbedding();
    expectNear(mixed.currentEmbedding, tilted(0, 1, M_PI / 4));
}

// mergeWith adds duration and updateCount, keeps this speaker's id, name, createdAt and
// isPermanent flag, and moves updatedAt. A joined history over 50 is sorted newest first and cut
// to 50; at 30 entries it stays in concatenation order, mine then theirs.
TEST(SpeakerRecordsTest, mergeKeepsTheNewestFiftyNewestFirst) {
    struct Case {
        std::size_t mine;
        std::size_t theirs;
        std::size_t kept;
        bool newestFirst;
    };
    for (const Case c : {Case{30, 30, 50, true}, Case{20, 10, 30, false}}) {
        SCOPED_TRACE(c.mine);
        // Interleaved times: mine at even seconds, theirs at odd ones.
        Speaker mine = namedSpeaker("1");
        mine.rawEmbeddings = history(c.mine, 0, 0, 2);
        mine.duration = 2;
        mine.updateCount = 3;
        mine.isPermanent = true;
        Speaker theirs = namedSpeaker("2");
        theirs.rawEmbeddings = history(c.theirs, 1, 1, 2);
        theirs.duration = 1.5f;
        theirs.updateCount = 4;

        std::vector<RawEmbedding> joined = mine.rawEmbeddings;
        joined.insert(joined.end(), theirs.rawEmbeddings.begin(), theirs.rawEmbeddings.end());
        if (c.newestFirst) {
            std::sort(joined.begin(), joined.end(),
                      [](const auto& a, const auto& b) { return a.timestamp() > b.timestamp(); });
            // resize only shrinks here (60 to 50), so the fill value is never used.
            joined.resize(c.kept, joined.front());
        }

        mine.mergeWith(theirs, std::nullopt);
        EXPECT_EQ(mine.rawEmbeddings, joined);
        EXPECT_EQ(mine.name, "Speaker 1");
        EXPECT_FLOAT_EQ(mine.duration, 3.5f);
        EXPECT_EQ(mine.updateCount, 7);
        EXPECT_EQ(mine.id(), "1");
        EXPECT_EQ(mine.createdAt, t0);
        EXPECT_TRUE(mine.isPermanent);
        EXPECT_GT(mine.updatedAt, t0);
    }

    // A name passed to mergeWith replaces this speaker's name.
    Speaker renamed = namedSpeaker("1", axis(2));
    renamed.mergeWith(namedSpeaker("2", axis(3)), "Alice");
    EXPECT_EQ(renamed.name, "Alice");
    EXPECT_EQ(renamed.currentEmbedding, axis(2));  // no history on either side: the main embedding stays
}

// Speaker equality and hashing follow the id alone, so two speakers differing in name, embedding,
// duration and flag are equal. Their snapshots compare unequal yet hash the same.
TEST(SpeakerRecordsTest, identityIsTheId) {
    const Speaker a("1", "Alice", axis(0), 1, t0, t0, false);
    const Speaker b("1", "Bob", axis(1), 2, t0, t0, true);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
    EXPECT_FALSE(a == namedSpeaker("2"));

    const SendableSpeaker x = a.toSendable();
    const SendableSpeaker y = b.toSendable();
    EXPECT_FALSE(x == y);
    EXPECT_EQ(std::hash<SendableSpeaker>{}(x), std::hash<SendableSpeaker>{}(y));
    EXPECT_EQ(x, SendableSpeaker(1, "Alice", 0, {}, t0, t0));
}

// An id that parses wholly as a signed 64-bit integer becomes the snapshot id, with a leading + or
// - allowed; text, empty strings, values past INT64_MAX and trailing characters give a
// non-negative id that repeats for the same speaker. The other fields are copied across.
TEST(SpeakerRecordsTest, snapshotIdsAndLabels) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"7", 7}, {"+7", 7}, {"-3", -3}, {"9223372036854775807", INT64_MAX},
        {"Speaker 1", std::nullopt}, {"", std::nullopt}, {"9223372036854775808", std::nullopt}, {"7a", std::nullopt},
    };
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE(id);
        const Speaker speaker(id, "Name", axis(0), 2.5f, t0, t0 + 1s, false);
        const SendableSpeaker snapshot(speaker);
        if (expected) {
            EXPECT_EQ(snapshot.id(), *expected);
        } else {
            EXPECT_GE(snapshot.id(), 0);
            EXPECT_EQ(snapshot.id(), SendableSpeaker(speaker).id());
        }
        EXPECT_EQ(snapshot.name(), "Name");
        EXPECT_FLOAT_EQ(snapshot.duration(), 2.5f);
        EXPECT_EQ(snapshot.mainEmbedding(), axis(0));
        EXPECT_EQ(snapshot.updatedAt(), t0 + 1s);
    }
    // label falls back to 'Speaker #<id>' when the name is empty.
    EXPECT_EQ(Speaker("12", "", axis(0), 0, t0, t0, false).toSendable().label(), "Speaker #12");
    EXPECT_EQ(Speaker("12", "Ann", axis(0), 0, t0, t0, false).toSendable().label(), "Ann");
}

// Keys come out in a fixed order, since ordered_json keeps insertion order; dates are ISO 8601
// with six fractional digits and Z; segment ids use uuidString. Decoding ignores unknown keys at
// both levels and restores every field, including a main embedding left unnormalised.
TEST(SpeakerRecordsTest, jsonRoundTripKeepsEveryFieldAsRead) {
    Speaker speaker("3", "Speaker 3", axis(0), 4.25f, t0, t0 + 90s, true);
    speaker.rawEmbeddings = history(2, 1, 5, 1);
    speaker.currentEmbedding = {3, 4};  // assigned directly: kept unnormalised
    speaker.updateCount = 9;

    // Dumping and reparsing checks the text form, not just the in-memory tree.
    const Json json = Json::parse(speaker.toJSON().dump());
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));
    EXPECT_EQ(json["createdAt"], "2025-01-02T03:04:05.123456Z");
    EXPECT_EQ(json["rawEmbeddings"][0]["segmentId"], speaker.rawEmbeddings[0].segmentId().uuidString());
    std::vector<std::string> entryKeys;
    for (const auto& item : json["rawEmbeddings"][0].items()) entryKeys.push_back(item.key());
    EXPECT_EQ(entryKeys, (std::vector<std::string>{"segmentId", "embedding", "timestamp"}));

    Json extended = json;
    extended["colour"] = "blue";
    extended["rawEmbeddings"][1]["extra"] = 1;
    const Speaker decoded = Speaker::fromJSON(extended);
    EXPECT_EQ(decoded.id(), "3");
    EXPECT_EQ(decoded.name, "Speaker 3");
    EXPECT_EQ(decoded.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(decoded.duration, 4.25f);
    EXPECT_EQ(decoded.createdAt, t0);
    EXPECT_EQ(decoded.updatedAt, t0 + 90s);
    EXPECT_EQ(decoded.updateCount, 9);
    EXPECT_EQ(decoded.rawEmbeddings, speaker.rawEmbeddings);
    EXPECT_TRUE(decoded.isPermanent);

    // A stored entry is read as it is: no normalising.
    Json unnormalised = json;
    unnormalised["rawEmbeddings"][0]["embedding"] = {3, 4};
    EXPECT_EQ(Speaker::fromJSON(unnormalised).rawEmbeddings[0].embedding(), (std::vector<float>{3, 4}));
}

// Removing any required key makes fromJSON throw out_of_range. A value of the wrong JSON type, an
// unparseable date or UUID, a null, or a number too large for its float or int64 field throws
// type_error instead.
TEST(SpeakerRecordsTest, jsonRefusesMissingOrMistypedKeys) {
    Speaker speaker = namedSpeaker("3");
    speaker.rawEmbeddings = history(1, 0, 0, 1);
    const Json json = speaker.toJSON();
    for (const char* key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                            "rawEmbeddings", "isPermanent"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(Speaker::fromJSON(missing), Json::out_of_range) << key;
    }
    const std::pair<std::string, Json> wrongValues[] = {
        {"/id", 3},
        {"/duration", "4"},
        {"/updateCount", 1.5},
        {"/isPermanent", 1},
        {"/createdAt", "yesterday"},
        {"/rawEmbeddings", Json::object()},
        {"/rawEmbeddings/0/segmentId", "not-a-uuid"},
        {"/rawEmbeddings/0/timestamp", 1735787045},
        {"/currentEmbedding/0", nullptr},
        // Numbers beyond their field: a float that would be infinite in 32 bits, a count beyond 64 signed bits.
        {"/duration", 1e39},
        {"/currentEmbedding/0", -3.5e38},
        {"/rawEmbeddings/0/embedding/0", 1e300},
        {"/updateCount", std::uint64_t{1} << 63},
    };
    for (const auto& [pointer, value] : wrongValues) {
        Json wrong = json;
        wrong[Json::json_pointer(pointer)] = value;
        EXPECT_THROW(Speaker::fromJSON(wrong), Json::type_error) << pointer;
    }
    // The largest float, as a writer that prints floats shortest (3.4028235e38) gives it, still fits.
    Json largest = json;
    // As a double this value lies just above the largest float but rounds to it, so the range
    // check has to allow it.
    largest["duration"] = 3.4028235e38;
    EXPECT_EQ(Speaker::fromJSON(largest).duration, std::numeric_limits<float>::max());
    // A key missing inside a raw entry also throws out_of_range.
    Json entryMissing = json;
    entryMissing["rawEmbeddings"][0].erase("embedding");
    EXPECT_THROW(Speaker::fromJSON(entryMissing), Json::out_of_range);
}

}  // namespace
}  // namespace sonoscribe
