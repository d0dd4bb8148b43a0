#include "EngineCore/EngineController.hpp"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include <pthread.h>

#include "EngineCore/Util/Log.hpp"

namespace tallowin {

void EngineController::exitProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

EngineController::EngineController(std::shared_ptr<StdioTransport> transport, ExitFunction exit)
    : transport_(std::move(transport)), exit_(std::move(exit)) {}

EngineController::~EngineController() {
    destroying_ = true;
    // The reader calls into this object; it must stop before anything else goes.
    transport_->stopReading();
    messages_.finish();
    if (loopThread_.joinable()) {
        loopThread_.join();
    }
}

void EngineController::run() {
    if (loopThread_.joinable()) {
        return;
    }
    transport_->start([this](CoreMessage message) { onMessage(std::move(message)); },
                      [this] { messages_.finish(); });
    loopThread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "controller");
        loop();
    });
}

void EngineController::requestShutdown() {
    messages_.finish();
}

void EngineController::onMessage(CoreMessage message) {
    if (const auto* ping = std::get_if<core::Ping>(&message)) {
        // Answered here, on the reader thread, so a pong may overtake replies still queued.
        transport_->send(engine::Pong{ping->id});
        return;
    }
    messages_.add(std::move(message));
}

void EngineController::loop() {
    while (std::optional<CoreMessage> message = messages_.next()) {
        if (destroying_) {
            return;
        }
        if (!handle(*message)) {
            break;
        }
    }
    if (!destroying_) {
        cleanupAndExit();
    }
}

bool EngineController::handle(const CoreMessage& message) {
    return std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, core::Hello>) {
                handleHello(m);
            } else if constexpr (std::is_same_v<M, core::PrepareModels>) {
                handlePrepareModels(m);
            } else if constexpr (std::is_same_v<M, core::ListDevices>) {
                handleListDevices(m);
            } else if constexpr (std::is_same_v<M, core::StartSession>) {
                handleStartSession(m);
            } else if constexpr (std::is_same_v<M, core::StopSession>) {
                handleStopSession(m);
            } else if constexpr (std::is_same_v<M, core::Ping>) {
                // Answered by onMessage; never queued.
            } else if constexpr (std::is_same_v<M, core::Unknown>) {
                log("ignoring unknown message type: " + m.type);
            } else {
                static_assert(std::is_same_v<M, core::Shutdown>);
                return false;
            }
            return true;
        },
        message);
}

void EngineController::cleanupAndExit() {
    log("shutting down");
    if (session_) {
        stopActiveSession(activeStopId_.value_or(""));
    }
    exit_(0);
}

void EngineController::handleHello(const core::Hello& /*request*/) {
    log("hello is not supported yet");
}

void EngineController::handlePrepareModels(const core::PrepareModels& /*request*/) {
    log("prepare_models is not supported yet");
}

void EngineController::handleListDevices(const core::ListDevices& /*request*/) {
    log("list_devices is not supported yet");
}

void EngineController::handleStartSession(const core::StartSession& /*request*/) {
    log("start_session is not supported yet");
}

void EngineController::handleStopSession(const core::StopSession& request) {
    if (!session_) {
        transport_->send(engine::Error{ErrorCode::noActiveSession, "no active session to stop", false, std::nullopt});
        return;
    }
    stopActiveSession(request.id);
}

void EngineController::stopActiveSession(const std::string& /*stopId*/) {
    // No session can be active until capture sessions exist; handleStartSession never sets one yet.
    log("stopping a session is not supported yet");
    session_.reset();
}

}  // namespace tallowin
