/*
 * Pins the JSON line format of Wire. encode writes engine and host messages with keys in sorted
 * order, a "v":1 field, and absent optional fields left out. decodeEngine and decodeCore parse
 * lines back into message variants, which are compared with ==. Host decoding ignores unknown keys
 * and "v", maps unknown types to core::Unknown, and defaults them_source, while engine decoding
 * rejects unknown types, wrong value types and bad enum names. Each failure is a WireError whose
 * text starts with a fixed reason and stays under 500 bytes; long quoted values are cut to 200
 * bytes followed by an ellipsis and the full byte count.
 */
#include "EngineCore/IPC/Wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tallowin;

namespace {

// These come out of encode in key order, so the expected line lists nemotron-streaming-en first.
const std::map<std::string, std::string> kVersions = {
    {"parakeet-tdt-v3", "0.15.2"}, {"nemotron-streaming-ml", "0.15.2"}, {"nemotron-streaming-en", "0.15.2"}};

Segment sampleSegment() {
    // The text mixes a comma, a slash, non-ASCII and quotes; the expected output escapes only the
    // quotes and passes the slash and UTF-8 bytes through unchanged.
    return {3, Channel::them, 1.25, 2.5, "Hello, world/ünïcode \"quoted\"", 0.875, true, "parakeet-tdt-v3"};
}

AudioFileInfo sampleFile() {
    // The two rates show up on the wire as sample_rate 48000.0 and source_sample_rate 44100.0.
    return {Channel::me, "/tmp/a/b/audio-me.caf", "opus", "caf", 12.5, 48000, 44100};
}

// name labels a failing case, and line is the exact expected output without any trailing newline.
struct EncodeCase {
    const char* name;
    EngineMessage message;
    const char* line;
};

}  // namespace

TEST(Wire, EncodesEveryEngineMessageToExactBytes) {
    // Whole-number doubles such as sample_rate 48000 and pct 50 are written with ".0", integer
    // fields such as idx and t0_epoch_ms are not, and an absent session_id or output is left out
    // entirely.
    const EncodeCase cases[] = {
        {"pong", engine::Pong{"7"}, R"({"id":"7","type":"pong","v":1})"},
        {"stop without session",
         engine::Error{ErrorCode::noActiveSession, "no active session to stop", false, std::nullopt},
         R"({"code":"no_active_session","fatal":false,"message":"no active session to stop","type":"error","v":1})"},
        {"error with session",
         engine::Error{ErrorCode::badRequest, "unknown engine id: x", false, "s1"},
         R"({"code":"bad_request","fatal":false,"message":"unknown engine id: x","session_id":"s1","type":"error","v":1})"},
        {"hello_ack", engine::HelloAck{"1", 1, kVersions, true},
         R"({"engine_versions":{"nemotron-streaming-en":"0.15.2","nemotron-streaming-ml":"0.15.2",)"
         R"("parakeet-tdt-v3":"0.15.2"},"id":"1","models_ready":true,"protocol_version":1,"type":"hello_ack","v":1})"},
        {"models_ready", engine::ModelsReady{"m"}, R"({"id":"m","type":"models_ready","v":1})"},
        {"devices with output",
         engine::Devices{"d", {{"uid-1", "Built-in Mic", 48000, true}, {"uid-2", "USB", 44100.5, false}},
                         OutputDeviceInfo{"Headset", "bluetooth", OutputRoute::headphones}},
         R"({"id":"d","items":[{"is_default":true,"name":"Built-in Mic","sample_rate":48000.0,"uid":"uid-1"},)"
         R"({"is_default":false,"name":"USB","sample_rate":44100.5,"uid":"uid-2"}],)"
         R"("output":{"name":"Headset","route":"headphones","transport":"bluetooth"},"type":"devices","v":1})"},
        {"devices without output", engine::Devices{"d", {}, std::nullopt},
         R"({"id":"d","items":[],"type":"devices","v":1})"},
        {"session_started", engine::SessionStarted{"2", "s1", 1733900000123},
         R"({"id":"2","session_id":"s1","t0_epoch_ms":1733900000123,"type":"session_started","v":1})"},
        {"model_progress", engine::ModelProgress{50, ModelProgressStage::compiling},
         R"({"pct":50.0,"stage":"compiling","type":"model_progress","v":1})"},
        {"transcript", engine::Transcript{"s1", sampleSegment()},
         R"({"segment":{"channel":"them","confidence":0.875,"engine":"parakeet-tdt-v3","final":true,"idx":3,)"
         R"("t0":1.25,"t1":2.5,"text":"Hello, world/ünïcode \"quoted\""},"session_id":"s1","type":"transcript","v":1})"},
        {"levels", engine::Levels{"s1", -120, -3.5},
         R"({"me_db":-120.0,"session_id":"s1","them_db":-3.5,"type":"levels","v":1})"},
        {"session_stopped", engine::SessionStopped{"3", "s1", {sampleFile()}, {4, 1}},
         R"({"audio":[{"channel":"me","codec":"opus","container":"caf","duration_s":12.5,"path":"/tmp/a/b/audio-me.caf",)"
         R"("sample_rate":48000.0,"source_sample_rate":44100.0}],"id":"3","session_id":"s1",)"
         R"("stats":{"dropped_windows":1,"segments":4},"type":"session_stopped","v":1})"},
        {"control characters", engine::Pong{"a\nb\tc\x01"}, R"({"id":"a\nb\tc\u0001","type":"pong","v":1})"},
    };
    for (const auto& c : cases) {
        // Byte equality checks key order, escaping and number format together; encode adds no
        // newline, so framing is the transport's job.
        EXPECT_EQ(Wire::encode(c.message), c.line) << c.name;
    }
}

TEST(Wire, EveryEngineMessageRoundTrips) {
    // 0.1 * 3 is not exactly 0.3 and -60.123456789 has many digits, so these round trips need
    // doubles written with enough precision to compare equal after decoding.
    const EngineMessage messages[] = {
        engine::HelloAck{"1", 1, kVersions, false},
        engine::ModelsReady{"2"},
        engine::Devices{"3", {{"u", "n", 16000, false}}, OutputDeviceInfo{"Speakers", "built-in", OutputRoute::speakers}},
        engine::Devices{"3", {}, std::nullopt},
        engine::SessionStarted{"4", "s", -5},
        engine::ModelProgress{0.1 * 3, ModelProgressStage::downloading},
        engine::Transcript{"s", sampleSegment()},
        engine::Levels{"s", -60.123456789, 0},
        engine::SessionStopped{"5", "s", {sampleFile(), sampleFile()}, {0, 0}},
        engine::Error{ErrorCode::tccDeniedMic, "denied", false, std::nullopt},
        engine::Error{ErrorCode::internal, "x", true, "s"},
        engine::Pong{""},
    };
    for (const auto& message : messages) {
        const std::string line = Wire::encode(message);
        // An encoded line must not contain a raw newline, because lines are framed by '\n'.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(Wire::decodeEngine(line), message) << line;
    }
    // Null optionals decode as absent.
    EXPECT_EQ(Wire::decodeEngine(R"({"type":"error","code":"internal","message":"m","fatal":false,"session_id":null})"),
              EngineMessage(engine::Error{ErrorCode::internal, "m", false, std::nullopt}));
}

TEST(Wire, NonFiniteNumbersFailToEncode) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinity or NaN in any double field, whether a level, progress, confidence, duration or
    // device rate, makes encode throw instead of writing non-JSON.
    EXPECT_THROW(Wire::encode(engine::Levels{"s", inf, 0}), WireError);
    EXPECT_THROW(Wire::encode(engine::Levels{"s", 0, -inf}), WireError);
    EXPECT_THROW(Wire::encode(engine::ModelProgress{nan, ModelProgressStage::downloading}), WireError);
    Segment segment = sampleSegment();
    segment.confidence = nan;
    EXPECT_THROW(Wire::encode(engine::Transcript{"s", segment}), WireError);
    AudioFileInfo file = sampleFile();
    file.durationS = inf;
    EXPECT_THROW(Wire::encode(engine::SessionStopped{"1", "s", {file}, {}}), WireError);
    EXPECT_THROW(Wire::encode(engine::Devices{"1", {{"u", "n", nan, true}}, std::nullopt}), WireError);
}

TEST(Wire, InvalidUtf8InStringsIsReplacedNotFatal) {
    // The invalid byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(Wire::encode(engine::Pong{"a\xff"}), "{\"id\":\"a\xEF\xBF\xBD\",\"type\":\"pong\",\"v\":1}");
}

TEST(Wire, DecodesHostMessages) {
    struct Case {
        const char* line;
        CoreMessage expected;
    };
    const Case cases[] = {
        {R"({"type":"hello","id":"a"})", core::Hello{"a", std::nullopt}},
        {R"({"type":"hello","id":"a","engine":null})", core::Hello{"a", std::nullopt}},
        {R"({"type":"hello","id":"a","engine":"nemotron-streaming-en"})", core::Hello{"a", "nemotron-streaming-en"}},
        {R"({"type":"prepare_models","id":"p","language":"de"})", core::PrepareModels{"p", std::nullopt, "de"}},
        {R"({"type":"list_devices","id":"l","extra":[1,2]})", core::ListDevices{"l"}},
        {R"({"type":"start_session","id":"1","session_id":"s","dir":"/tmp/x","mic_device_uid":"",)"
         R"("engine":"parakeet-tdt-v3","language":"auto"})",
         core::StartSession{"1", "s", "/tmp/x", "", "parakeet-tdt-v3", "auto", "system"}},
        {R"({"type":"start_session","id":"1","session_id":"s","dir":"d","mic_device_uid":"m",)"
         R"("engine":"e","language":"l","them_source":null})",
         core::StartSession{"1", "s", "d", "m", "e", "l", "system"}},
        {R"({"type":"start_session","id":"1","session_id":"s","dir":"d","mic_device_uid":"m",)"
         R"("engine":"e","language":"l","them_source":"dev-7"})",
         core::StartSession{"1", "s", "d", "m", "e", "l", "dev-7"}},
        {R"({"type":"stop_session","id":"9"})", core::StopSession{"9"}},
        {R"({"v":2,"type":"ping","id":"1"})", core::Ping{"1"}},
        {R"({"v":"anything","type":"ping","id":"\u00e9\/"})", core::Ping{"é/"}},
        {R"({"type":"Hello","id":"a"})", core::Unknown{"Hello"}},
        {R"({"type":"status","id":9,"junk":{}})", core::Unknown{"status"}},
        {R"({"type":"shutdown","id":"x"})", core::Shutdown{}},
        {"  {\"type\":\"ping\",\"id\":\"1\"}  ", core::Ping{"1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Wire::decodeCore(c.line), c.expected) << c.line;
    }
}

TEST(Wire, RejectsMalformedHostLinesWithAReason) {
    struct Case {
        std::string line;
        const char* reason;
    };
    // Each reason is a prefix of the error text; for parse errors only "invalid JSON: " is fixed.
    // The numeric session_id case fails on id first, so id is checked before session_id. A NUL
    // byte is rejected whether it follows the object or sits inside a string.
    const Case cases[] = {
        {R"({"type":"ping"})", R"(missing key "id")"},
        {R"({"type":"ping","id":5})", R"(key "id" is not a string)"},
        {R"({"type":"ping","id":null})", R"(null value for key "id")"},
        {R"({"id":"1"})", R"(missing key "type")"},
        {R"({"type":7})", R"(key "type" is not a string)"},
        {R"({"type":"hello","id":"a","engine":3})", R"(key "engine" is not a string)"},
        {R"({"type":"start_session","id":"1","session_id":"s","dir":"d","mic_device_uid":"m","engine":"e"})",
         R"(missing key "language")"},
        {R"({"type":"start_session","session_id":5})", R"(missing key "id")"},
        {R"(["ping"])", "not a JSON object"},
        {R"("ping")", "not a JSON object"},
        {"{\"type\":\"ping\",\"id\":\"1\"} x", "invalid JSON: "},
        {"{\"type\":\"ping\",", "invalid JSON: "},
        {"{\"type\":\"ping\",\"id\":\"\xff\"}", "invalid JSON: "},
        {"", "invalid JSON: "},
        {std::string(R"({"type":"ping","id":"1"})") + '\0', "the line holds a NUL byte"},
        {std::string(R"({"type":"ping","id":")") + '\0' + R"("})", "the line holds a NUL byte"},
        // Found by the protocol fuzzer: a number too large for a double.
        {"{\"type\":222222222e22222,2222\"prepare\xa5\x92{\"-\"\x90" "e\xa5\x92", "invalid JSON: number overflow"},
        {R"({"type":"ping","id":"1","n":1e400})", "invalid JSON: number overflow"},
        // A token as long as the line is quoted only in part.
        {R"({"type":")" + std::string(100000, 'a'), "invalid JSON: "},
        {"{\"type\":\"ping\",\"n\":" + std::string(100000, '9') + "e99999}", "invalid JSON: number overflow"},
    };
    // Every case must throw; a line that decodes is reported with ADD_FAILURE.
    for (const auto& c : cases) {
        try {
            (void)Wire::decodeCore(c.line);
            ADD_FAILURE() << "decoded: " << c.line;
        } catch (const WireError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.reason)) << c.line.substr(0, 100) << " -> "
                                                                         << std::string(error.what()).substr(0, 500);
            // The error text stays bounded even when the input token is 100000 bytes long.
            EXPECT_LT(std::string(error.what()).size(), 500U);
        }
    }
}

TEST(Wire, DeeplyNestedInputFailsCleanly) {
    // Fifty thousand nested arrays, balanced or left open, must end in a WireError.
    const std::string deep = R"({"type":"ping","id":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
    EXPECT_THROW(Wire::decodeCore(deep), WireError);
    const std::string unterminated(50000, '[');
    EXPECT_THROW(Wire::decodeCore(unterminated), WireError);
}

TEST(Wire, HostMessagesEncodeForTheHostSide) {
    // Host messages encode with sorted keys and "v":1 and decode back unchanged; Unknown encodes
    // only its type, and Shutdown carries no id.
    const std::pair<CoreMessage, const char*> cases[] = {
        {core::Hello{"a", std::nullopt}, R"({"id":"a","type":"hello","v":1})"},
        {core::PrepareModels{"p", "e", std::nullopt}, R"({"engine":"e","id":"p","type":"prepare_models","v":1})"},
        {core::StartSession{"1", "s", "/d/e", "m", "e", "l", "system"},
         R"({"dir":"/d/e","engine":"e","id":"1","language":"l","mic_device_uid":"m","session_id":"s",)"
         R"("them_source":"system","type":"start_session","v":1})"},
        {core::Unknown{"status"}, R"({"type":"status","v":1})"},
        {core::Shutdown{}, R"({"type":"shutdown","v":1})"},
    };
    for (const auto& [message, line] : cases) {
        EXPECT_EQ(Wire::encode(message), line);
        EXPECT_EQ(Wire::decodeCore(line), message);
    }
    // These types are checked only by round trip, without pinned bytes.
    for (const CoreMessage& message : {CoreMessage(core::ListDevices{"l"}), CoreMessage(core::StopSession{"s"}),
                                       CoreMessage(core::Ping{"p"}), CoreMessage(core::PrepareModels{"p", "e", "de"}),
                                       CoreMessage(core::Hello{"h", "x"})}) {
        EXPECT_EQ(Wire::decodeCore(Wire::encode(message)), message);
    }
}

TEST(Wire, EngineDecodingIsStrict) {
    // Each line breaks one engine rule: an unknown type, a missing id, a string where a number
    // belongs, an enum in the wrong case, an unknown error code, a fractional idx, an array as the
    // segment, an empty audio entry, a t0_epoch_ms of 2^64 - 1, or a non-string version value.
    const char* failures[] = {
        R"({"type":"bogus"})",
        R"({"type":"pong"})",
        R"({"type":"levels","session_id":"s","me_db":"-3","them_db":0})",
        R"({"type":"model_progress","pct":1,"stage":"Compiling"})",
        R"({"type":"error","code":"nope","message":"m","fatal":false})",
        R"({"type":"transcript","session_id":"s","segment":{"idx":1.5,"channel":"me","t0":0,"t1":1,"text":"t",)"
        R"("confidence":1,"final":true,"engine":"e"}})",
        R"({"type":"transcript","session_id":"s","segment":[]})",
        R"({"type":"session_stopped","id":"1","session_id":"s","audio":[{}],"stats":{"segments":0,"dropped_windows":0}})",
        R"({"type":"session_started","id":"1","session_id":"s","t0_epoch_ms":18446744073709551615})",
        R"({"type":"hello_ack","id":"1","protocol_version":1,"engine_versions":{"a":1},"models_ready":true})",
    };
    for (const char* line : failures) {
        EXPECT_THROW(Wire::decodeEngine(line), WireError) << line;
    }
    try {
        (void)Wire::decodeEngine(R"({"type":"bogus"})");
    } catch (const WireError& error) {
        EXPECT_STREQ(error.what(), "unknown engine message type: bogus");
    }
    // Found by fuzzing: a long unknown type is quoted only in part.
    try {
        (void)Wire::decodeEngine(R"({"type":")" + std::string(1000, 'x') + "\u0416\"}");
        ADD_FAILURE();
    } catch (const WireError& error) {
        // The count 1002 is the full type length: 1000 x's plus the two-byte U+0416. Only the
        // first 200 bytes are quoted, followed by the ellipsis.
        EXPECT_EQ(std::string(error.what()),
                  "unknown engine message type: " + std::string(200, 'x') + "\u2026 (1002 bytes)");
    }
    try {
        (void)Wire::decodeEngine(R"({"type":"hello_ack","id":"1","protocol_version":1,"engine_versions":{")" +
                                 std::string(1000, 'k') + R"(":1},"models_ready":true})");
        ADD_FAILURE();
    } catch (const WireError& error) {
        // An over-long map key is quoted the same way: its first 200 bytes followed by the byte
        // count, 1000.
        EXPECT_EQ(std::string(error.what()), "value of \"engine_versions\" entry \"" + std::string(200, 'k') +
                                                 "\u2026 (1000 bytes)\" is not a string");
    }
    try {
        (void)Wire::decodeEngine(R"({"type":"session_stopped","id":"1","session_id":"s","audio":[{"channel":"me"}],)"
                                 R"("stats":{}})");
    } catch (const WireError& error) {
        // A missing nested field is named by its path, array index included.
        EXPECT_STREQ(error.what(), R"(missing key "audio[0].path")");
    }
}
