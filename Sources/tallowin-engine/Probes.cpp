/*
 * Implements the executable's two diagnostic modes. The system-audio probe starts a tap, counts
 * the buffers and frames its callback delivers during four seconds, and stops it. It exits 0 after
 * at least one buffer, 1 after none, and 2 when starting throws. The output-route probe prints the
 * current output device, its transport and route, and a hint on how the route is treated, then
 * exits 0.
 */
#include "tallowin-engine/Probes.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "EngineCore/Capture/AudioDevices.hpp"
#include "EngineCore/Capture/SystemAudioTap.hpp"
#include "EngineCore/Util/Log.hpp"

namespace tallowin {
namespace {

void writeError(std::string_view text) {
    writeAll(text, STDERR_FILENO);
}

std::string_view hint(OutputRoute route) {
    switch (route) {
        case OutputRoute::speakers: return "→ the far end is in the room; the UI suggests a headset.\n";
        case OutputRoute::headphones: return "→ no acoustic path; no hint shown.\n";
        // Any route that is neither speakers nor headphones, unknown included, gets the can't-tell
        // text below.
        case OutputRoute::unknown: break;
    }
    return "→ can't tell; the UI stays quiet on purpose.\n";
}

}  // namespace

void runSystemAudioProbe() {
    writeError("probing system-audio tap — play something with sound now…\n");
    // Written only by the tap's callback, read only after stop() has returned.
    std::int64_t buffers = 0;
    std::int64_t frames = 0;
    SystemAudioTap tap;
    try {
        tap.start([&](const sonoscribe::PCMBuffer& buffer, std::uint64_t) {
            buffers += 1;
            frames += buffer.frameLength();
        });
    } catch (const std::exception& error) {
        writeError(std::string("FAIL: tap.start threw: ") + error.what() + "\n");
        std::exit(2);
    }
    // The four seconds here are the window the failure message reports.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    tap.stop();
    if (buffers < 1) {
        writeError("FAIL: tap started but delivered 0 buffers in 4s — permission not granted or no prompt fired.\n");
        std::exit(1);
    }
    writeError("PASS: received " + std::to_string(buffers) + " buffers, " + std::to_string(frames) +
               " frames. System audio capture works.\n");
    std::exit(0);
}

void runOutputRouteProbe() {
    const OutputDeviceInfo output = AudioDevices::outputRoute();
    writeError("output device : " + output.name + "\n");
    writeError("transport     : " + output.transport + "\n");
    writeError("route         : " + std::string(rawValue(output.route)) + "\n");
    writeError(hint(output.route));
    std::exit(0);
}

}  // namespace tallowin
