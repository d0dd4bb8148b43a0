#include <csignal>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "EngineCore/EngineController.hpp"
#include "EngineCore/IPC/StdioTransport.hpp"
#include "EngineCore/Util/Log.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "tallowin-engine/Probes.hpp"

namespace {

bool hasArgument(int argc, char** argv, std::string_view flag) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && flag == argv[i]) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tallowin;
    if (hasArgument(argc, argv, "--probe-system-audio")) {
        runSystemAudioProbe();
    }
    if (hasArgument(argc, argv, "--probe-output-route")) {
        runOutputRouteProbe();
    }

    // Engine mode; other arguments are ignored.
    EngineController controller(std::make_shared<StdioTransport>());

    // SIGINT and SIGTERM reach only the main loop, which turns them into an orderly shutdown. A closed
    // stdout must fail writes, not kill the process.
    MainLoop mainLoop;
    MainLoop::ignoreSignal(SIGPIPE);
    mainLoop.onSignal(SIGINT, [&controller] { controller.requestShutdown(); });
    mainLoop.onSignal(SIGTERM, [&controller] { controller.requestShutdown(); });

    log("tallowin-engine starting (pid " + std::to_string(::getpid()) + ")");
    controller.run();
    mainLoop.run();  // the controller ends the process
    return 0;
}
