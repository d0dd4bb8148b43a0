/*
 * Answers device questions by opening a fresh sound-server connection for each call and reading
 * its sources, sinks or server info. Where the header promises a throw, a PulseError becomes
 * CaptureError internalError; where it promises no failure, it becomes none or "unknown". Inputs
 * are the non-monitor sources, with one flagged as the default. Outputs are classified in two
 * steps: transportWord reduces the sink's bus, api, class and active port to one word, then route
 * combines that word with whether the sink's card also records to pick headphones, speakers or
 * unknown.
 */
#include "EngineCore/Capture/AudioDevices.hpp"

#include <algorithm>
#include <cctype>

#include <pulse/def.h>

#include "EngineCore/Capture/CaptureError.hpp"

namespace tallowin::AudioDevices {
namespace {

// Passing each byte through unsigned char keeps tolower defined for bytes above 127, such as the
// UTF-8 parts of a port description.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// An absent property reads as an empty string, so it compares unequal to every named value and
// counts as an empty bus in the virtual test.
std::string property(const PulseSink& sink, const std::string& key) {
    const auto found = sink.properties.find(key);
    return found != sink.properties.end() ? found->second : std::string();
}

// Name and description are joined and lowercased, so a word found in either one matches; with no
// active port the text is empty and no word test passes.
std::string portText(const PulseSink& sink) {
    return sink.activePort ? lowercase(sink.activePort->name + " " + sink.activePort->description) : std::string();
}

bool portIs(const PulseSink& sink, std::uint32_t type) {
    return sink.activePort && sink.activePort->type == type;
}

// The sink's card records when some non-monitor source belongs to the same card. A sink without a
// card never counts. A PulseError from sources() propagates to the caller.
bool cardRecords(PulseConnection& connection, const PulseSink& sink) {
    if (!sink.card) {
        return false;
    }
    const auto sources = connection.sources();
    return std::any_of(sources.begin(), sources.end(),
                       [&](const PulseSource& source) { return !source.isMonitor && source.card == sink.card; });
}

}  // namespace

std::vector<DeviceInfo> listInputDevices() {
    try {
        PulseConnection connection(kClientName);
        const std::vector<PulseSource> sources = connection.sources();
        std::string defaultSource;
        // A failed server-info read only leaves defaultSource empty. Sources with empty names are
        // skipped below, so an empty default never flags a device.
        try {
            defaultSource = connection.serverInfo().defaultSourceName;
        } catch (const PulseError&) {
            // Without a readable default, no device is flagged as the default.
        }
        std::vector<DeviceInfo> devices;
        for (const PulseSource& source : sources) {
            if (source.isMonitor || source.name.empty()) {
                continue;
            }
            devices.push_back({source.name, source.description.empty() ? "Unknown" : source.description,
                               static_cast<double>(source.rate), source.name == defaultSource});
        }
        return devices;
    } catch (const PulseError& error) {
        throw CaptureError::internalError(error.what());
    }
}

// An empty uid returns none without asking the server; any PulseError from the lookup also returns
// none.
std::optional<PulseSource> device(PulseConnection& connection, const std::string& uid) {
    if (uid.empty()) {
        return std::nullopt;
    }
    try {
        return connection.source(uid);
    } catch (const PulseError&) {
        return std::nullopt;
    }
}

std::optional<PulseSource> device(const std::string& uid) {
    // A connection that cannot be opened also yields none, so this overload never throws
    // PulseError.
    try {
        PulseConnection connection(kClientName);
        return device(connection, uid);
    } catch (const PulseError&) {
        return std::nullopt;
    }
}

std::optional<std::string> deviceName(const std::string& uid) {
    const auto found = device(uid);
    if (!found || found->description.empty()) {
        return std::nullopt;
    }
    return found->description;
}

// Throws on an unreadable server info and on an empty default sink name. The wrapper below
// converts only PulseErrors from its own connection; these CaptureErrors pass through it
// unchanged.
std::string defaultOutputDeviceUID(PulseConnection& connection) {
    std::string name;
    try {
        name = connection.serverInfo().defaultSinkName;
    } catch (const PulseError& error) {
        throw CaptureError::internalError(error.what());
    }
    if (name.empty()) {
        throw CaptureError::internalError("no default output device");
    }
    return name;
}

std::string defaultOutputDeviceUID() {
    try {
        PulseConnection connection(kClientName);
        return defaultOutputDeviceUID(connection);
    } catch (const PulseError& error) {
        throw CaptureError::internalError(error.what());
    }
}

// Order decides ties. Example: a PCI sink whose port reads "HDMI / DisplayPort" fails the
// DisplayPort-alone test, then matches "hdmi", so it becomes "hdmi" and never reaches the PCI
// "built-in" check.
std::string transportWord(const PulseSink& sink) {
    const std::string bus = property(sink, "device.bus");
    const std::string api = property(sink, "device.api");
    const std::string port = portText(sink);
    // rfind with start 0 is a prefix test, so any api beginning with "bluez" counts as Bluetooth.
    if (bus == "bluetooth" || api.rfind("bluez", 0) == 0) {
        return "bluetooth";
    }
    if (bus == "usb") {
        return "usb";
    }
    // Sound cards name DisplayPort outputs "HDMI / DisplayPort": only a port that is DisplayPort alone counts.
    if (contains(port, "displayport") && !contains(port, "hdmi")) {
        return "displayport";
    }
    if (portIs(sink, PA_DEVICE_PORT_TYPE_HDMI) || contains(port, "hdmi")) {
        return "hdmi";
    }
    if (bus == "pci") {
        return "built-in";
    }
    // Reached only after every hardware test fails: an abstract or filter class, a virtual node
    // flag, or a sink with neither card nor bus.
    const std::string deviceClass = property(sink, "device.class");
    if (deviceClass == "abstract" || deviceClass == "filter" || property(sink, "node.virtual") == "true" ||
        (!sink.card && bus.empty())) {
        return "virtual";
    }
    return "other";
}

OutputRoute route(const std::string& transport, const PulseSink& sink, bool hasInput) {
    // On a built-in sink the port decides. Headphone and headset are tested first, so a port
    // naming both a headphone and a speaker counts as headphones.
    if (transport == "built-in") {
        const std::string port = portText(sink);
        if (portIs(sink, PA_DEVICE_PORT_TYPE_HEADPHONES) || portIs(sink, PA_DEVICE_PORT_TYPE_HEADSET) ||
            contains(port, "headphone") || contains(port, "headset")) {
            return OutputRoute::headphones;
        }
        if (portIs(sink, PA_DEVICE_PORT_TYPE_SPEAKER) || contains(port, "speaker")) {
            return OutputRoute::speakers;
        }
        return OutputRoute::unknown;
    }
    if (transport == "bluetooth") {
        return hasInput ? OutputRoute::headphones : OutputRoute::speakers;
    }
    if (transport == "hdmi" || transport == "displayport" || transport == "airplay") {
        return OutputRoute::speakers;
    }
    // A USB output whose card records is taken as a headset; without input it may be speakers or a
    // plain converter, so it stays unknown.
    if (transport == "usb") {
        return hasInput ? OutputRoute::headphones : OutputRoute::unknown;
    }
    return OutputRoute::unknown;
}

std::string defaultOutputTransportDescription() {
    try {
        PulseConnection connection(kClientName);
        const std::string name = connection.serverInfo().defaultSinkName;
        // A missing default name or sink gives "unknown", and so does any PulseError from the
        // connection or its queries.
        const auto sink = name.empty() ? std::nullopt : connection.sink(name);
        return sink ? transportWord(*sink) : "unknown";
    } catch (const PulseError&) {
        return "unknown";
    }
}

OutputDeviceInfo outputRoute() {
    const OutputDeviceInfo unknown{"Unknown", "unknown", OutputRoute::unknown};
    try {
        PulseConnection connection(kClientName);
        const std::string name = connection.serverInfo().defaultSinkName;
        const auto sink = name.empty() ? std::nullopt : connection.sink(name);
        if (!sink) {
            return unknown;
        }
        bool hasInput = false;
        try {
            // Only this lookup is caught separately, so a failed source read still returns the
            // sink's name and transport, with a route computed as if the sink had no input.
            hasInput = cardRecords(connection, *sink);
        } catch (const PulseError&) {
            // An unreadable source list reads as an output without input.
        }
        const std::string transport = transportWord(*sink);
        return {sink->description.empty() ? "Unknown" : sink->description, transport,
                route(transport, *sink, hasInput)};
    } catch (const PulseError&) {
        return unknown;
    }
}

}  // namespace tallowin::AudioDevices
