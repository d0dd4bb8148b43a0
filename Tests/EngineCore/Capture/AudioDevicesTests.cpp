/*
 * Checks how AudioDevices turns PulseAudio sink properties into a transport word and an output
 * route, and how its device queries behave against a test daemon. The first test is driven by a
 * table: each RouteCase fills a PulseSink, and the word from transportWord is passed back into
 * route. The other tests first build a test::PulseDaemon of null sinks and sources, or a
 * MissingPulseServer, and then call the static queries. They cover listing and lookup, the default
 * output, and what each query does when there is no default sink or no server at all.
 */
#include <gtest/gtest.h>

#include <pulse/def.h>

#include "EngineCore/Capture/AudioDevices.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "Support/PulseDaemon.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

// One table row: properties, port and card form the sink given to transportWord; hasInput goes to
// route; transport and route are the expected results; what labels any failure.
struct RouteCase {
    const char* what;
    std::map<std::string, std::string> properties;
    std::optional<PulsePort> port;
    std::optional<std::uint32_t> card;
    bool hasInput;
    const char* transport;
    OutputRoute route;
};

// The rows show the rules being checked. An abstract or filter class, or node.virtual, means
// virtual; a bluez or bluez5 api means bluetooth; an hdmi or dp port outranks a pci bus; pci means
// built-in. The port type decides the route first, then the port name, then the transport with
// hasInput.
TEST(AudioDevices, ClassifiesOutputsByBusPortAndInput) {
    const std::map<std::string, std::string> pci = {{"device.bus", "pci"}, {"device.api", "alsa"}};
    const std::map<std::string, std::string> usb = {{"device.bus", "usb"}, {"device.api", "alsa"}};
    const std::map<std::string, std::string> bluez = {{"device.bus", "bluetooth"}, {"device.api", "bluez"}};
    // A PipeWire bluetooth node carries no device.bus, so the api value alone must be enough to
    // classify it as bluetooth.
    const std::map<std::string, std::string> pipewireBluez = {{"device.api", "bluez5"}};
    const std::vector<RouteCase> cases = {
        {"laptop speakers", pci, PulsePort{"analog-output-speaker", "Speakers", PA_DEVICE_PORT_TYPE_SPEAKER}, 0,
         true, "built-in", OutputRoute::speakers},
        {"headphone jack", pci, PulsePort{"analog-output-headphones", "Headphones", PA_DEVICE_PORT_TYPE_HEADPHONES},
         0, true, "built-in", OutputRoute::headphones},
        {"headset jack by name", pci, PulsePort{"analog-output-headset", "Headset", PA_DEVICE_PORT_TYPE_UNKNOWN}, 0,
         true, "built-in", OutputRoute::headphones},
        {"speaker by name", pci, PulsePort{"analog-output-speaker", "Speakers", PA_DEVICE_PORT_TYPE_UNKNOWN}, 0,
         true, "built-in", OutputRoute::speakers},
        {"line out", pci, PulsePort{"analog-output-lineout", "Line Out", PA_DEVICE_PORT_TYPE_LINE}, 0, true,
         "built-in", OutputRoute::unknown},
        {"built-in without port", pci, std::nullopt, 0, false, "built-in", OutputRoute::unknown},
        {"hdmi port on a pci card", pci, PulsePort{"hdmi-output-0", "HDMI / DisplayPort", PA_DEVICE_PORT_TYPE_HDMI},
         0, false, "hdmi", OutputRoute::speakers},
        {"displayport", pci, PulsePort{"dp-output-1", "DisplayPort 1", PA_DEVICE_PORT_TYPE_UNKNOWN}, 0, false,
         "displayport", OutputRoute::speakers},
        {"bluetooth headset", bluez, PulsePort{"headset-output", "Headset", PA_DEVICE_PORT_TYPE_HEADSET}, 3, true,
         "bluetooth", OutputRoute::headphones},
        {"bluetooth speaker", bluez, PulsePort{"speaker-output", "Speaker", PA_DEVICE_PORT_TYPE_SPEAKER}, 3, false,
         "bluetooth", OutputRoute::speakers},
        {"bluetooth under pipewire", pipewireBluez, std::nullopt, 4, true, "bluetooth", OutputRoute::headphones},
        {"usb headset", usb, PulsePort{"analog-output", "Analog Output", PA_DEVICE_PORT_TYPE_ANALOG}, 5, true, "usb",
         OutputRoute::headphones},
        {"usb dac", usb, PulsePort{"analog-output", "Analog Output", PA_DEVICE_PORT_TYPE_ANALOG}, 5, false, "usb",
         OutputRoute::unknown},
        {"null sink", {{"device.class", "abstract"}}, std::nullopt, std::nullopt, false, "virtual",
         OutputRoute::unknown},
        {"filter sink", {{"device.class", "filter"}}, std::nullopt, std::nullopt, false, "virtual",
         OutputRoute::unknown},
        {"pipewire virtual node", {{"node.virtual", "true"}, {"device.class", "sound"}}, std::nullopt, 7, false,
         "virtual", OutputRoute::unknown},
        {"other bus on a card", {{"device.bus", "firewire"}}, std::nullopt, 2, false, "other", OutputRoute::unknown},
    };
    // The computed transport, not the expected one, is fed to route, so a wrong transport word
    // shows up in both checks.
    for (const RouteCase& c : cases) {
        PulseSink sink;
        sink.properties = c.properties;
        sink.activePort = c.port;
        sink.card = c.card;
        const std::string transport = AudioDevices::transportWord(sink);
        EXPECT_EQ(transport, c.transport) << c.what;
        EXPECT_EQ(AudioDevices::route(transport, sink, c.hasInput), c.route) << c.what;
    }
    // A default sink has no port or properties, so the route rests only on the transport word and
    // hasInput: an airplay word gives speakers and an unknown word gives unknown even with an
    // input.
    PulseSink any;
    EXPECT_EQ(AudioDevices::route("airplay", any, false), OutputRoute::speakers);
    EXPECT_EQ(AudioDevices::route("unknown", any, true), OutputRoute::unknown);
}

// Each null sink also exposes a ".monitor" source; the listing must leave it out, so only the two
// null sources remain, in the order they were added.
TEST(AudioDevices, ListsInputsWithoutMonitors) {
    test::PulseDaemon daemon({{"speakers", 48000, 2}});
    daemon.addNullSource("mic", 16000, 1);
    daemon.addNullSource("line", 44100, 2);
    daemon.setDefaultSource("line");

    const auto devices = AudioDevices::listInputDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].uid, "mic");
    EXPECT_FALSE(devices[0].name.empty());
    EXPECT_EQ(devices[0].sampleRate, 16000);
    EXPECT_FALSE(devices[0].isDefault);
    EXPECT_EQ(devices[1].uid, "line");
    EXPECT_EQ(devices[1].sampleRate, 44100);
    EXPECT_TRUE(devices[1].isDefault);

    // device() still finds a monitor by its uid although the listing skips it, and uid matching is
    // case sensitive, so "MIC" finds nothing.
    ASSERT_TRUE(AudioDevices::device("speakers.monitor").has_value());
    EXPECT_FALSE(AudioDevices::device("MIC").has_value());
    EXPECT_EQ(AudioDevices::deviceName("mic"), devices[0].name);
    EXPECT_FALSE(AudioDevices::deviceName("absent").has_value());
}

// A null sink is described as virtual with an unknown route, and the default UID follows
// setDefaultSink.
TEST(AudioDevices, DescribesTheDefaultOutput) {
    test::PulseDaemon daemon({{"speakers"}, {"other"}});
    EXPECT_EQ(AudioDevices::defaultOutputDeviceUID(), "speakers");
    EXPECT_EQ(AudioDevices::defaultOutputTransportDescription(), "virtual");
    EXPECT_EQ(AudioDevices::outputRoute(), (OutputDeviceInfo{"Null Output", "virtual", OutputRoute::unknown}));
    daemon.setDefaultSink("other");
    EXPECT_EQ(AudioDevices::defaultOutputDeviceUID(), "other");
}

// With no sinks, only defaultOutputDeviceUID throws; the description and route queries return
// fixed "unknown"/"Unknown" values instead.
TEST(AudioDevices, WithoutDefaultOutput) {
    test::PulseDaemon daemon(std::vector<test::NullSink>{});
    try {
        AudioDevices::defaultOutputDeviceUID();
        FAIL() << "expected an error";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::internalError);
        EXPECT_STREQ(error.what(), "no default output device");
    }
    EXPECT_EQ(AudioDevices::defaultOutputTransportDescription(), "unknown");
    EXPECT_EQ(AudioDevices::outputRoute(), (OutputDeviceInfo{"Unknown", "unknown", OutputRoute::unknown}));
    EXPECT_TRUE(AudioDevices::listInputDevices().empty());
}

// rfind at position 0 returning 0 means the message begins with the prefix. Listing and the
// default UID throw, but outputRoute and device() fall back without throwing.
TEST(AudioDevices, WithoutServer) {
    test::MissingPulseServer server;
    try {
        AudioDevices::listInputDevices();
        FAIL() << "expected an error";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::internalError);
        EXPECT_EQ(std::string(error.what()).rfind("pa_context_connect failed: ", 0), 0u) << error.what();
    }
    EXPECT_THROW(AudioDevices::defaultOutputDeviceUID(), CaptureError);
    EXPECT_EQ(AudioDevices::outputRoute(), (OutputDeviceInfo{"Unknown", "unknown", OutputRoute::unknown}));
    EXPECT_FALSE(AudioDevices::device("mic").has_value());
}

}  // namespace
}  // namespace tallowin
