/*
 * Holds the protocol's data: one plain struct per message "type" in each direction, gathered into
 * two variants, CoreMessage for host to engine and EngineMessage for engine to host. The structs
 * hold fields only, with defaulted equality so a decoded message can be compared with the one
 * encoded. Wire.cpp maps each field to a snake_case JSON key, and rawValue supplies the enums'
 * words. protocolVersion is stamped as "v" on every encoded line and is the default of HelloAck's
 * version field.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowin {

// Written as "v" on every line Wire encodes, in both directions; decoding never reads it back.
inline constexpr int protocolVersion = 1;

enum class Channel { me, them };
enum class OutputRoute { speakers, headphones, unknown };
enum class ModelProgressStage { downloading, compiling };
// The order of these enumerators never reaches the wire, since only rawValue words are sent.
// Decoding accepts exactly the words of the cases it lists.
enum class ErrorCode {
    tccDeniedMic,
    tccDeniedSystem,
    tapFailed,
    deviceGone,
    modelDownloadFailed,
    sessionAlreadyActive,
    noActiveSession,
    badRequest,
    internal,
};

// Wire words of the enumerations ("me", "headphones", "tcc_denied_mic", ...).
std::string_view rawValue(Channel value);
std::string_view rawValue(OutputRoute value);
std::string_view rawValue(ModelProgressStage value);
std::string_view rawValue(ErrorCode value);

struct DeviceInfo {
    std::string uid;
    std::string name;
    // Sent as "sample_rate". Encoding throws WireError when this is NaN or infinite, as it does
    // for every double field in these structs.
    double sampleRate = 0;
    bool isDefault = false;
    bool operator==(const DeviceInfo&) const = default;
};

struct OutputDeviceInfo {
    std::string name;
    std::string transport;
    OutputRoute route = OutputRoute::unknown;
    bool operator==(const OutputDeviceInfo&) const = default;
};

struct Segment {
    // Decoded as a signed 64-bit integer; a JSON float, or a non-negative value above the int64
    // maximum, is rejected.
    std::int64_t idx = 0;
    Channel channel = Channel::me;
    double t0 = 0;  // session seconds
    double t1 = 0;
    std::string text;
    double confidence = 0;
    bool isFinal = true;  // "final" on the wire
    std::string engine;
    bool operator==(const Segment&) const = default;
};

struct AudioFileInfo {
    Channel channel = Channel::me;
    std::string path;
    std::string codec;      // "opus" or "pcm"
    std::string container;  // "caf" or "wav"
    double durationS = 0;
    double sampleRate = 0;
    double sourceSampleRate = 0;
    bool operator==(const AudioFileInfo&) const = default;
};

struct SessionStats {
    std::int64_t segments = 0;
    std::int64_t droppedWindows = 0;
    bool operator==(const SessionStats&) const = default;
};

// Host-to-engine messages, one struct per "type".
namespace core {
struct Hello {
    std::string id;
    // Written only when set; on decoding, a missing key and a JSON null both give an empty
    // optional.
    std::optional<std::string> engine;
    bool operator==(const Hello&) const = default;
};
struct PrepareModels {
    std::string id;
    std::optional<std::string> engine;
    std::optional<std::string> language;
    bool operator==(const PrepareModels&) const = default;
};
struct ListDevices {
    std::string id;
    bool operator==(const ListDevices&) const = default;
};
struct StartSession {
    std::string id;
    std::string sessionId;
    std::string dir;
    std::string micDeviceUid;
    std::string engine;
    std::string language;
    // Used when "them_source" is missing or null; every other field of StartSession is required on
    // decoding.
    std::string themSource = "system";
    bool operator==(const StartSession&) const = default;
};
struct StopSession {
    std::string id;
    bool operator==(const StopSession&) const = default;
};
struct Ping {
    std::string id;
    bool operator==(const Ping&) const = default;
};
// Any "type" the core decoder does not recognise ends up here with its text, instead of failing
// the line.
struct Unknown {
    std::string type;
    bool operator==(const Unknown&) const = default;
};
// Carries no id; a "type" of "shutdown" is all the decoder reads for it.
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace core

using CoreMessage = std::variant<core::Hello, core::PrepareModels, core::ListDevices, core::StartSession,
                                 core::StopSession, core::Ping, core::Unknown, core::Shutdown>;

// Engine-to-host messages, one struct per "type".
namespace engine {
struct HelloAck {
    std::string id;
    // Defaults to the current protocol version; decoding accepts any value that fits an int.
    int protocolVersion = tallowin::protocolVersion;
    std::map<std::string, std::string> engineVersions;
    bool modelsReady = false;
    bool operator==(const HelloAck&) const = default;
};
struct ModelsReady {
    std::string id;
    bool operator==(const ModelsReady&) const = default;
};
struct Devices {
    std::string id;
    std::vector<DeviceInfo> items;
    // Left out of the JSON when empty.
    std::optional<OutputDeviceInfo> output;
    bool operator==(const Devices&) const = default;
};
struct SessionStarted {
    std::string id;
    std::string sessionId;
    std::int64_t t0EpochMs = 0;
    bool operator==(const SessionStarted&) const = default;
};
struct ModelProgress {
    // Unlike the replies, this message and the ones below that lack an id field echo no request
    // id.
    double pct = 0;
    ModelProgressStage stage = ModelProgressStage::downloading;
    bool operator==(const ModelProgress&) const = default;
};
struct Transcript {
    std::string sessionId;
    Segment segment;
    bool operator==(const Transcript&) const = default;
};
struct Levels {
    std::string sessionId;
    double meDb = 0;
    double themDb = 0;
    bool operator==(const Levels&) const = default;
};
struct SessionStopped {
    std::string id;
    std::string sessionId;
    std::vector<AudioFileInfo> audio;
    SessionStats stats;
    bool operator==(const SessionStopped&) const = default;
};
struct Error {
    ErrorCode code = ErrorCode::internal;
    std::string message;
    bool fatal = false;
    // Written only when set; a null or missing "session_id" decodes as empty.
    std::optional<std::string> sessionId;
    bool operator==(const Error&) const = default;
};
struct Pong {
    std::string id;
    bool operator==(const Pong&) const = default;
};
}  // namespace engine

using EngineMessage = std::variant<engine::HelloAck, engine::ModelsReady, engine::Devices, engine::SessionStarted,
                                   engine::ModelProgress, engine::Transcript, engine::Levels, engine::SessionStopped,
                                   engine::Error, engine::Pong>;

}  // namespace tallowin
