/*
 * Converts protocol messages to and from one-line JSON. Encoding visits the message variant and
 * builds an nlohmann object with snake_case keys, checking every double for finiteness and writing
 * enums through rawValue; dump then adds "v" and serialises the object compactly. Decoding parses
 * a line into an object, branches on "type", and reads each field through Reader, which throws
 * WireError naming the key path for any missing, null or wrongly typed value. Both message
 * families can be encoded and decoded, so each struct can be checked by round trip. decodeCore
 * turns an unrecognised type into core::Unknown, while decodeEngine throws.
 */
#include "EngineCore/IPC/Wire.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/TextExcerpt.hpp"

namespace tallowin {

namespace {

using Json = nlohmann::json;  // std::map objects: keys come out sorted at every level

// Merges several lambdas into one overload set, so std::visit can take one lambda per variant
// alternative.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// ---- Encoding ----

Json finite(double value, const char* key) {
    // JSON has no NaN or infinity, so the whole encode fails here rather than writing an invalid
    // line; StdioTransport::send logs and drops such a message.
    if (!std::isfinite(value)) {
        throw WireError(std::string("non-finite number in \"") + key + "\"");
    }
    return value;
}

// Accepts any enum that has a rawValue overload and stores its wire word as a JSON string.
Json raw(auto value) {
    return std::string(rawValue(value));
}

Json toJson(const DeviceInfo& device) {
    return {{"uid", device.uid},
            {"name", device.name},
            {"sample_rate", finite(device.sampleRate, "sample_rate")},
            {"is_default", device.isDefault}};
}

Json toJson(const OutputDeviceInfo& output) {
    return {{"name", output.name}, {"transport", output.transport}, {"route", raw(output.route)}};
}

Json toJson(const Segment& segment) {
    return {{"idx", segment.idx},
            {"channel", raw(segment.channel)},
            {"t0", finite(segment.t0, "t0")},
            {"t1", finite(segment.t1, "t1")},
            {"text", segment.text},
            {"confidence", finite(segment.confidence, "confidence")},
            {"final", segment.isFinal},
            {"engine", segment.engine}};
}

Json toJson(const AudioFileInfo& file) {
    return {{"channel", raw(file.channel)},
            {"path", file.path},
            {"codec", file.codec},
            {"container", file.container},
            {"duration_s", finite(file.durationS, "duration_s")},
            {"sample_rate", finite(file.sampleRate, "sample_rate")},
            {"source_sample_rate", finite(file.sourceSampleRate, "source_sample_rate")}};
}

Json toJson(const SessionStats& stats) {
    // The integer fields are written unchanged; only doubles need the finiteness check.
    return {{"segments", stats.segments}, {"dropped_windows", stats.droppedWindows}};
}

template <typename Record>
Json toJsonArray(const std::vector<Record>& records) {
    // Starts from an explicit empty array, so an empty vector encodes as [] rather than as the
    // null a default Json would give.
    Json array = Json::array();
    for (const Record& record : records) {
        array.push_back(toJson(record));
    }
    return array;
}

Json engineBody(const EngineMessage& message) {
    return std::visit(
        Overloaded{
            [](const engine::HelloAck& m) -> Json {
                return {{"type", "hello_ack"},
                        {"id", m.id},
                        {"protocol_version", m.protocolVersion},
                        {"engine_versions", m.engineVersions},
                        {"models_ready", m.modelsReady}};
            },
            [](const engine::ModelsReady& m) -> Json { return {{"type", "models_ready"}, {"id", m.id}}; },
            [](const engine::Devices& m) -> Json {
                Json body = {{"type", "devices"}, {"id", m.id}, {"items", toJsonArray(m.items)}};
                // The key is left out when there is no output device; the decoder treats a missing
                // key and null alike.
                if (m.output) {
                    body["output"] = toJson(*m.output);
                }
                return body;
            },
            [](const engine::SessionStarted& m) -> Json {
                return {{"type", "session_started"},
                        {"id", m.id},
                        {"session_id", m.sessionId},
                        {"t0_epoch_ms", m.t0EpochMs}};
            },
            [](const engine::ModelProgress& m) -> Json {
                // A non-finite pct throws before the message is written.
                return {{"type", "model_progress"}, {"pct", finite(m.pct, "pct")}, {"stage", raw(m.stage)}};
            },
            [](const engine::Transcript& m) -> Json {
                return {{"type", "transcript"}, {"session_id", m.sessionId}, {"segment", toJson(m.segment)}};
            },
            [](const engine::Levels& m) -> Json {
                return {{"type", "levels"},
                        {"session_id", m.sessionId},
                        {"me_db", finite(m.meDb, "me_db")},
                        {"them_db", finite(m.themDb, "them_db")}};
            },
            [](const engine::SessionStopped& m) -> Json {
                return {{"type", "session_stopped"},
                        {"id", m.id},
                        {"session_id", m.sessionId},
                        {"audio", toJsonArray(m.audio)},
                        {"stats", toJson(m.stats)}};
            },
            [](const engine::Error& m) -> Json {
                Json body = {{"type", "error"}, {"code", raw(m.code)}, {"message", m.message}, {"fatal", m.fatal}};
                // As with "output", the key is left out when unset.
                if (m.sessionId) {
                    body["session_id"] = *m.sessionId;
                }
                return body;
            },
            [](const engine::Pong& m) -> Json { return {{"type", "pong"}, {"id", m.id}}; },
        },
        message);
}

Json coreBody(const CoreMessage& message) {
    // Adds the key only when the optional is set, so an empty optional is an absent key rather
    // than a null.
    const auto putOptional = [](Json& body, const char* key, const std::optional<std::string>& value) {
        if (value) {
            body[key] = *value;
        }
    };
    return std::visit(
        Overloaded{
            [&](const core::Hello& m) -> Json {
                Json body = {{"type", "hello"}, {"id", m.id}};
                putOptional(body, "engine", m.engine);
                return body;
            },
            [&](const core::PrepareModels& m) -> Json {
                Json body = {{"type", "prepare_models"}, {"id", m.id}};
                putOptional(body, "engine", m.engine);
                putOptional(body, "language", m.language);
                return body;
            },
            [](const core::ListDevices& m) -> Json { return {{"type", "list_devices"}, {"id", m.id}}; },
            [](const core::StartSession& m) -> Json {
                return {{"type", "start_session"},  {"id", m.id},
                        {"session_id", m.sessionId}, {"dir", m.dir},
                        {"mic_device_uid", m.micDeviceUid}, {"engine", m.engine},
                        {"language", m.language},    {"them_source", m.themSource}};
            },
            [](const core::StopSession& m) -> Json { return {{"type", "stop_session"}, {"id", m.id}}; },
            [](const core::Ping& m) -> Json { return {{"type", "ping"}, {"id", m.id}}; },
            [](const core::Unknown& m) -> Json { return {{"type", m.type}}; },
            [](const core::Shutdown&) -> Json { return {{"type", "shutdown"}}; },
        },
        message);
}

std::string dump(Json body) {
    // Set last, so it overwrites any "v" already in the body; every line encoded in either
    // direction carries it.
    body["v"] = protocolVersion;
    // Strings are always written: invalid UTF-8 (a device name from the sound server, say) becomes U+FFFD.
    return body.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// ---- Decoding ----

Json parseObject(std::string_view line) {
    // Checked before parsing, so a NUL anywhere in the line, inside a string or not, fails with
    // its own message.
    if (line.find('\0') != std::string_view::npos) {
        throw WireError("the line holds a NUL byte");
    }
    Json json;
    try {
        json = sonoscribe::JSONDocument::parse(line, "the line");
    } catch (const Json::exception& error) {  // a syntax error, too deep a nesting, or a number beyond a double
        throw WireError("invalid JSON: " + sonoscribe::JSONDocument::errorText(error));
    }
    // Scalars and arrays are valid JSON but never a message.
    if (!json.is_object()) {
        throw WireError("not a JSON object");
    }
    return json;
}

// Reads the keys of one JSON object; errors name the key with its path ("segment.t0").
class Reader {
public:
    // Keeps a reference to the JSON, so the Json must outlive the Reader; in decodeCore and
    // decodeEngine it is a local declared just before.
    Reader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

    const Json* find(const char* key) const {
        const auto found = object_.find(key);
        // An explicit null counts as absent, which is what lets optional fields accept either
        // form.
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    const Json& required(const char* key) const {
        if (const Json* value = find(key)) {
            return *value;
        }
        // Looks the key up again only to tell "missing" from "null" in the error text.
        const auto found = object_.find(key);
        throw WireError((found == object_.end() ? "missing key " : "null value for key ") + name(key));
    }

    std::string string(const char* key) const { return asString(required(key), key); }

    std::optional<std::string> optionalString(const char* key) const {
        const Json* value = find(key);
        return value ? std::optional(asString(*value, key)) : std::nullopt;
    }

    // Integers and floats are both accepted and converted, so 48000 reads as 48000.0.
    double number(const char* key) const {
        const Json& value = required(key);
        if (!value.is_number()) {
            throw mismatch(key, "a number");
        }
        return value.get<double>();
    }

    std::int64_t integer(const char* key) const {
        const Json& value = required(key);
        // The parser stores a non-negative integer as unsigned: -5 returns here, 42 takes the next
        // branch, 2^63 fails the bound below, and 1.0 fails both because it is a float.
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            return value.get<std::int64_t>();
        }
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
        throw mismatch(key, "a 64-bit integer");
    }

    bool boolean(const char* key) const {
        const Json& value = required(key);
        if (!value.is_boolean()) {
            throw mismatch(key, "a boolean");
        }
        return value.get<bool>();
    }

    // The nested reader carries the key's path, so errors inside it name keys such as
    // "segment.t0".
    Reader object(const char* key) const { return objectReader(required(key), name(key)); }

    template <typename Record, typename Decode>
    std::vector<Record> array(const char* key, Decode decode) const {
        const Json& value = required(key);
        if (!value.is_array()) {
            throw mismatch(key, "an array");
        }
        std::vector<Record> records;
        records.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Each element must itself be an object; its path gains an index, for example
            // "audio[2]", so a nested error reads "audio[2].path".
            records.push_back(decode(objectReader(value[i], qualified(key) + "[" + std::to_string(i) + "]")));
        }
        return records;
    }

    template <typename Enum>
    Enum enumeration(const char* key, std::initializer_list<Enum> cases) const {
        // Reads through string(), so a missing or non-string value fails before any match; the
        // comparison is exact and case-sensitive.
        const std::string text = string(key);
        for (Enum candidate : cases) {
            if (rawValue(candidate) == text) {
                return candidate;
            }
        }
        throw WireError("invalid value \"" + sonoscribe::textExcerpt(text) + "\" for key " + name(key));
    }

    std::map<std::string, std::string> stringMap(const char* key) const {
        const Json& value = required(key);
        if (!value.is_object()) {
            throw mismatch(key, "an object");
        }
        std::map<std::string, std::string> map;
        // Every value must be a string; the first one that is not fails the whole map.
        for (const auto& [entryKey, entry] : value.items()) {
            if (!entry.is_string()) {
                throw WireError("value of " + name(key) + " entry \"" + sonoscribe::textExcerpt(entryKey) +
                                "\" is not a string");
            }
            map.emplace(entryKey, entry.get<std::string>());
        }
        return map;
    }

private:
    static Reader objectReader(const Json& value, std::string path) {
        if (!value.is_object()) {
            throw WireError("\"" + path + "\" is not an object");
        }
        return Reader(value, std::move(path));
    }

    std::string asString(const Json& value, const char* key) const {
        if (!value.is_string()) {
            throw mismatch(key, "a string");
        }
        return value.get<std::string>();
    }

    // The top-level reader has an empty path, so its keys appear bare, as "t0", while nested keys
    // are dotted, as "segment.t0".
    std::string qualified(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
    std::string name(const char* key) const {
        std::string quoted = "\"";
        quoted.append(qualified(key)).append("\"");
        return quoted;
    }
    WireError mismatch(const char* key, const char* expected) const {
        return WireError("key " + name(key) + " is not " + expected);
    }

    const Json& object_;
    std::string path_;
};

DeviceInfo readDevice(const Reader& r) {
    // A braced list is evaluated left to right, so the first failing key in this order is the one
    // reported.
    return {r.string("uid"), r.string("name"), r.number("sample_rate"), r.boolean("is_default")};
}

OutputDeviceInfo readOutput(const Reader& r) {
    return {r.string("name"), r.string("transport"),
            r.enumeration("route", {OutputRoute::speakers, OutputRoute::headphones, OutputRoute::unknown})};
}

Channel readChannel(const Reader& r) {
    return r.enumeration("channel", {Channel::me, Channel::them});
}

Segment readSegment(const Reader& r) {
    // The wire key "final" fills isFinal, and readChannel reads "channel" from the same object.
    return {r.integer("idx"),        readChannel(r),       r.number("t0"),     r.number("t1"),
            r.string("text"),        r.number("confidence"), r.boolean("final"), r.string("engine")};
}

AudioFileInfo readAudioFile(const Reader& r) {
    return {readChannel(r),         r.string("path"),        r.string("codec"),
            r.string("container"),  r.number("duration_s"),  r.number("sample_rate"),
            r.number("source_sample_rate")};
}

SessionStats readStats(const Reader& r) {
    return {r.integer("segments"), r.integer("dropped_windows")};
}

}  // namespace

std::string Wire::encode(const EngineMessage& message) {
    return dump(engineBody(message));
}

std::string Wire::encode(const CoreMessage& message) {
    return dump(coreBody(message));
}

CoreMessage Wire::decodeCore(std::string_view line) {
    const Json json = parseObject(line);
    const Reader r(json, "");
    // A line with no string "type" fails as a whole, whatever else it holds.
    const std::string type = r.string("type");
    if (type == "hello") {
        return core::Hello{r.string("id"), r.optionalString("engine")};
    }
    if (type == "prepare_models") {
        return core::PrepareModels{r.string("id"), r.optionalString("engine"), r.optionalString("language")};
    }
    if (type == "list_devices") {
        return core::ListDevices{r.string("id")};
    }
    if (type == "start_session") {
        // The other six fields are required, and them_source falls back to "system" when it is
        // missing or null.
        return core::StartSession{r.string("id"),
                                  r.string("session_id"),
                                  r.string("dir"),
                                  r.string("mic_device_uid"),
                                  r.string("engine"),
                                  r.string("language"),
                                  r.optionalString("them_source").value_or("system")};
    }
    if (type == "stop_session") {
        return core::StopSession{r.string("id")};
    }
    if (type == "ping") {
        return core::Ping{r.string("id")};
    }
    if (type == "shutdown") {
        return core::Shutdown{};
    }
    // No other key is read for an unknown type, so the rest of the line goes unchecked.
    return core::Unknown{type};
}

EngineMessage Wire::decodeEngine(std::string_view line) {
    const Json json = parseObject(line);
    const Reader r(json, "");
    const std::string type = r.string("type");
    if (type == "hello_ack") {
        const std::int64_t version = r.integer("protocol_version");
        // HelloAck stores an int, so a value such as 4294967296 passes integer() but is rejected
        // here.
        if (version < std::numeric_limits<int>::min() || version > std::numeric_limits<int>::max()) {
            throw WireError("key \"protocol_version\" is out of range");
        }
        return engine::HelloAck{r.string("id"), static_cast<int>(version), r.stringMap("engine_versions"),
                                r.boolean("models_ready")};
    }
    if (type == "models_ready") {
        return engine::ModelsReady{r.string("id")};
    }
    if (type == "devices") {
        std::optional<OutputDeviceInfo> output;
        // Checked with find, so a null "output" is treated the same as a missing one and leaves
        // the optional empty.
        if (r.find("output") != nullptr) {
            output = readOutput(r.object("output"));
        }
        return engine::Devices{r.string("id"), r.array<DeviceInfo>("items", readDevice), std::move(output)};
    }
    if (type == "session_started") {
        return engine::SessionStarted{r.string("id"), r.string("session_id"), r.integer("t0_epoch_ms")};
    }
    if (type == "model_progress") {
        return engine::ModelProgress{
            r.number("pct"),
            r.enumeration("stage", {ModelProgressStage::downloading, ModelProgressStage::compiling})};
    }
    if (type == "transcript") {
        return engine::Transcript{r.string("session_id"), readSegment(r.object("segment"))};
    }
    if (type == "levels") {
        return engine::Levels{r.string("session_id"), r.number("me_db"), r.number("them_db")};
    }
    if (type == "session_stopped") {
        // A nested failure is reported with its full path, for example "stats.segments" or
        // "audio[0].codec".
        return engine::SessionStopped{r.string("id"), r.string("session_id"),
                                      r.array<AudioFileInfo>("audio", readAudioFile), readStats(r.object("stats"))};
    }
    if (type == "error") {
        const ErrorCode code = r.enumeration(
            "code", {ErrorCode::tccDeniedMic, ErrorCode::tccDeniedSystem, ErrorCode::tapFailed, ErrorCode::deviceGone,
                     ErrorCode::modelDownloadFailed, ErrorCode::sessionAlreadyActive, ErrorCode::noActiveSession,
                     ErrorCode::badRequest, ErrorCode::internal});
        return engine::Error{code, r.string("message"), r.boolean("fatal"), r.optionalString("session_id")};
    }
    if (type == "pong") {
        return engine::Pong{r.string("id")};
    }
    // Unlike decodeCore, an unknown engine message type is an error rather than a value.
    throw WireError("unknown engine message type: " + sonoscribe::textExcerpt(type));
}

}  // namespace tallowin
