#include <string>
#include <string_view>

#include "EngineCore/Util/Log.hpp"
#include "tallowin-engine/Probes.hpp"

#include <unistd.h>

int main(int argc, char** argv) {
    const auto hasFlag = [&](std::string_view flag) {
        for (int i = 1; i < argc; ++i) {
            if (flag == argv[i]) {
                return true;
            }
        }
        return false;
    };
    if (hasFlag("--probe-system-audio")) {
        tallowin::runSystemAudioProbe();
    }
    if (hasFlag("--probe-output-route")) {
        tallowin::runOutputRouteProbe();
    }
    tallowin::log("tallowin-engine starting (pid " + std::to_string(::getpid()) + ")");
    tallowin::log("shutting down");
    return 0;
}
