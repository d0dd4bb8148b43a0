/*
 * Runs the engine's control side: the transport's reader hands each message to onMessage, which
 * answers pings at once and queues everything else, and one controller thread takes queued
 * messages in order and dispatches them by type. Model preparation runs on background jthreads
 * that get a stop token and report through the transport. At most one capture session is held, and
 * the ASR engine is cached by engine id and language. The loop ends on Shutdown or when the queue
 * is finished, then stops any open session and calls the exit function.
 */
#include "EngineCore/EngineController.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <type_traits>
#include <variant>

#include <pthread.h>

#include "EngineCore/ASR/AsrEngineRegistry.hpp"
#include "EngineCore/Capture/AudioDevices.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Session/CaptureSession.hpp"
#include "EngineCore/Util/Log.hpp"
#include "Platform/Foundation/TextExcerpt.hpp"

namespace tallowin {

// Flushes every C stream first because _Exit runs no destructors or atexit handlers, so buffered
// output would otherwise be lost.
void EngineController::exitProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

EngineController::EngineController(std::shared_ptr<StdioTransport> transport, ExitFunction exit)
    : transport_(std::move(transport)), exit_(std::move(exit)) {}

EngineController::~EngineController() {
    // With this set the loop returns without cleanupAndExit, so destroying the controller never
    // calls the exit function.
    destroying_ = true;
    // The reader calls into this object; it must stop before anything else goes.
    transport_->stopReading();
    // Finishing the queue wakes the loop thread so the join below can return.
    messages_.finish();
    if (loopThread_.joinable()) {
        loopThread_.join();
    }
    background_.clear();  // asks each preparation wait to stop, then joins it
}

void EngineController::run() {
    // A second call returns at once: the transport and the loop thread are started only once.
    if (loopThread_.joinable()) {
        return;
    }
    // The second callback finishes the queue, which is what lets the loop end when the transport
    // stops delivering messages.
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
    messages_.yield(std::move(message));
}

void EngineController::loop() {
    // Messages are handled one at a time in arrival order; a slow handler such as a session start
    // or stop delays every later message except pings.
    while (std::optional<CoreMessage> message = messages_.next()) {
        if (destroying_) {
            return;
        }
        // handle returns false only for Shutdown; breaking out leads to the same cleanup as a
        // finished queue.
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
                log("ignoring unknown message type: " + sonoscribe::textExcerpt(m.type));
            } else {
                // A message type added to the variant without a branch here fails this assertion
                // at compile time.
                static_assert(std::is_same_v<M, core::Shutdown>);
                return false;
            }
            return true;
        },
        message);
}

void EngineController::cleanupAndExit() {
    log("shutting down");
    // A session still open at shutdown is stopped and reported under the pending stop id, or an
    // empty id when no stop request is being served.
    if (session_) {
        stopActiveSession(activeStopId_.value_or(""));
    }
    exit_(0);
}

std::shared_ptr<AsrEngine> EngineController::engineFor(const std::string& engineId, const std::string& language) {
    // The cached engine is reused only for the same id and language; otherwise a new one replaces
    // it, and background tasks still holding the old one keep it alive through their shared_ptr.
    if (asrEngine_ && asrEngineId_ == engineId && asrLanguage_ == language) {
        return asrEngine_;
    }
    asrEngine_ = AsrEngineRegistry::make(engineId, language);
    asrEngineId_ = engineId;
    asrLanguage_ = language;
    return asrEngine_;
}

void EngineController::startBackground(std::function<void(std::stop_token)> work) {
    // Entries whose work has finished are erased, which joins their threads; running ones stay
    // until the destructor's clear requests a stop and joins them.
    std::erase_if(background_, [](const Background& task) { return task.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([work = std::move(work), finished](std::stop_token stop) {
        work(stop);
        finished->store(true);
    });
    background_.push_back({std::move(thread), std::move(finished)});
}

void EngineController::handleHello(const core::Hello& request) {
    // A known engine id that differs from the current one drops the cached engine; an unknown id
    // is ignored and the current one kept.
    if (request.engine && AsrEngineRegistry::isKnown(*request.engine) && *request.engine != asrEngineId_) {
        asrEngine_.reset();
        asrEngineId_ = *request.engine;
    }
    const bool modelsReady = AsrEngineRegistry::modelsCached(asrEngineId_);
    transport_->send(engine::HelloAck{request.id, protocolVersion, AsrEngineRegistry::engineVersions(), modelsReady});
    // Preloading starts only when the registry reports the models cached, so a hello by itself
    // never starts a download.
    if (!modelsReady) {
        return;
    }
    startBackground([engine = engineFor(asrEngineId_, asrLanguage_)](std::stop_token stop) {
        try {
            engine->prepare([](double, std::string_view) {}, stop);
            if (engine->isReady()) {
                log("ASR models preloaded");
            }
        } catch (const std::exception& error) {
            log(std::string("ASR preload failed: ") + error.what());
        }
    });
}

void EngineController::handlePrepareModels(const core::PrepareModels& request) {
    std::shared_ptr<AsrEngine> engine =
        engineFor(request.engine.value_or(asrEngineId_), request.language.value_or(asrLanguage_));
    startBackground([engine = std::move(engine), transport = transport_, id = request.id](std::stop_token stop) {
        try {
            engine->prepare(
                [&transport](double fraction, std::string_view stage) {
                    transport->send(engine::ModelProgress{fraction * 100, stage == "compiling"
                                                                              ? ModelProgressStage::compiling
                                                                              : ModelProgressStage::downloading});
                },
                stop);
            if (!engine->isReady()) {
                return;  // abandoned at shutdown
            }
            transport->send(engine::ModelsReady{id});
            log("ASR models ready");
        } catch (const std::exception& error) {
            transport->send(engine::Error{.code = ErrorCode::modelDownloadFailed,
                                          .message = std::string("model download/compile failed: ") + error.what()});
        }
    });
}

void EngineController::handleListDevices(const core::ListDevices& request) {
    std::vector<DeviceInfo> items;
    try {
        items = AudioDevices::listInputDevices();
    } catch (const std::exception& error) {
        // The Devices reply is still sent, with no items and no route, so the request gets its
        // answer before the error.
        transport_->send(engine::Devices{request.id, {}, std::nullopt});
        transport_->send(engine::Error{.code = ErrorCode::internal,
                                       .message = std::string("device enumeration failed: ") + error.what()});
        return;
    }
    transport_->send(engine::Devices{request.id, std::move(items), AudioDevices::outputRoute()});
}

void EngineController::handleStartSession(const core::StartSession& request) {
    const auto fail = [&](ErrorCode code, std::string message) {
        transport_->send(engine::Error{.code = code, .message = std::move(message), .sessionId = request.sessionId});
    };
    if (session_) {
        fail(ErrorCode::sessionAlreadyActive, "a session is already active");
        return;
    }
    if (!AsrEngineRegistry::isKnown(request.engine)) {
        fail(ErrorCode::badRequest, "unknown engine id: " + request.engine);
        return;
    }
    std::error_code ignored;
    // The error_code overload keeps a filesystem failure from throwing; it simply counts as not a
    // directory.
    if (!std::filesystem::is_directory(request.dir, ignored)) {
        fail(ErrorCode::badRequest, "session dir does not exist or is not a directory: " + request.dir);
        return;
    }
    std::shared_ptr<AsrEngine> engine = engineFor(request.engine, request.language);
    auto session = std::make_shared<CaptureSession>(
        request.sessionId, std::filesystem::path(request.dir), request.micDeviceUid, request.themSource,
        std::move(engine), [transport = transport_](const EngineMessage& message) { transport->send(message); });
    try {
        session->start();
    } catch (const CaptureError& error) {
        fail(error.protocolCode(), error.what());
        return;
    } catch (const std::exception& error) {
        fail(ErrorCode::internal, std::string("session start failed: ") + error.what());
        return;
    }
    // session_ is set only after start succeeds, so a failed start leaves no session and a later
    // start can try again.
    session_ = std::move(session);
    transport_->send(engine::SessionStarted{request.id, session_->sessionId(), session_->t0EpochMs()});
}

void EngineController::handleStopSession(const core::StopSession& request) {
    if (!session_) {
        transport_->send(engine::Error{.code = ErrorCode::noActiveSession, .message = "no active session to stop"});
        return;
    }
    activeStopId_ = request.id;
    stopActiveSession(request.id);
    activeStopId_.reset();
}

void EngineController::stopActiveSession(const std::string& stopId) {
    CaptureSession::StopResult result = session_->stop();
    // The stop id echoes the request so the caller can match this reply; the session is read
    // before the reset below releases it.
    transport_->send(engine::SessionStopped{stopId, session_->sessionId(), std::move(result.audio), result.stats});
    session_.reset();
}

}  // namespace tallowin
