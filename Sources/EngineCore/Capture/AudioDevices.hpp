#pragma once

#include <optional>
#include <string>
#include <vector>

#include "EngineCore/IPC/Messages.hpp"
#include "Platform/Pulse/PulseConnection.hpp"
#include "Platform/Pulse/PulseError.hpp"

// Stateless questions to the sound server about its devices. A device's uid is the server's name for it
// (a source name for inputs, a sink name for outputs); every call asks the server afresh.
namespace tallowin::AudioDevices {

// The client name every engine connection to the sound server uses.
inline constexpr const char* kClientName = "tallowin-engine";

// The server's sources that are not monitors, in the server's order. Throws CaptureError.internalError when
// the server cannot be reached or the list cannot be read.
std::vector<DeviceInfo> listInputDevices();

// The source named uid (monitors included), or none, also when the server cannot be asked.
std::optional<PulseSource> device(const std::string& uid);
std::optional<PulseSource> device(PulseConnection& connection, const std::string& uid);

// The display name of the source named uid, or none.
std::optional<std::string> deviceName(const std::string& uid);

// The default sink's name. Throws CaptureError.internalError ("no default output device" when there is none).
std::string defaultOutputDeviceUID();
std::string defaultOutputDeviceUID(PulseConnection& connection);

// One word for how the default output is attached; "unknown" when it cannot be read. Never fails.
std::string defaultOutputTransportDescription();

// Name, transport word and route of the default output. Never fails.
OutputDeviceInfo outputRoute();

// The classification behind the two above, from what the server says of a sink.
// hasInput: the sink's card also records (a headset rather than headphones or a speaker).
std::string transportWord(const PulseSink& sink);
OutputRoute route(const std::string& transport, const PulseSink& sink, bool hasInput);

}  // namespace tallowin::AudioDevices
