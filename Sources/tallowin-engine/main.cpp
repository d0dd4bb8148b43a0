#include <string>

#include "EngineCore/Util/Log.hpp"

#include <unistd.h>

int main(int /*argc*/, char** /*argv*/) {
    tallowin::log("tallowin-engine starting (pid " + std::to_string(::getpid()) + ")");
    tallowin::log("shutting down");
    return 0;
}
