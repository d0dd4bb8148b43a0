#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "EngineCore/ASR/AsrEngine.hpp"
#include "EngineCore/IPC/Messages.hpp"
#include "EngineCore/IPC/StdioTransport.hpp"
#include "EngineCore/MessageStream.hpp"

namespace tallowin {

class CaptureSession;

// Serves the host: every message except ping joins one in-order stream, and one loop thread handles them
// strictly one at a time. End of input, a signal (requestShutdown) or "shutdown" ends the loop; the
// controller then cleans up and exits the process with status 0.
class EngineController {
public:
    // Ends the process with the given status. The default flushes C stdio and exits at once, abandoning any
    // thread still running (model preparation), without running static destructors under it.
    using ExitFunction = std::function<void(int status)>;
    [[noreturn]] static void exitProcess(int status);

    explicit EngineController(std::shared_ptr<StdioTransport> transport, ExitFunction exit = exitProcess);
    ~EngineController();  // ends the loop without cleanup and joins it; stops the transport's reader first
    EngineController(const EngineController&) = delete;
    EngineController& operator=(const EngineController&) = delete;

    // Starts the transport's reader and the loop thread, then returns. Call once.
    void run();

    // Finishes the message stream: messages already in it are still handled. Any thread, any number of times.
    void requestShutdown();

private:
    void onMessage(CoreMessage message);
    void loop();
    // False when the loop must end at once ("shutdown").
    bool handle(const CoreMessage& message);
    void cleanupAndExit();

    void handleHello(const core::Hello& request);
    void handlePrepareModels(const core::PrepareModels& request);
    void handleListDevices(const core::ListDevices& request);
    void handleStartSession(const core::StartSession& request);
    void handleStopSession(const core::StopSession& request);
    // Stops the active session and answers "session_stopped" with stopId.
    void stopActiveSession(const std::string& stopId);

    // The cached engine when it was made for this id and language, else a new one that replaces it.
    std::shared_ptr<AsrEngine> engineFor(const std::string& engineId, const std::string& language);

    // Runs work on a thread of its own that the loop does not wait for. The controller owns it: finished
    // threads are reaped as new ones start, and destruction asks the rest to stop and joins them. At process
    // exit they are abandoned.
    void startBackground(std::function<void(std::stop_token)> work);

    std::shared_ptr<StdioTransport> transport_;
    ExitFunction exit_;
    // Touched only by the loop thread.
    std::shared_ptr<CaptureSession> session_;  // the one active session
    std::optional<std::string> activeStopId_;  // id of the "stop_session" being handled
    std::shared_ptr<AsrEngine> asrEngine_;     // made for exactly asrEngineId_ and asrLanguage_
    std::string asrEngineId_ = "parakeet-tdt-v3";
    std::string asrLanguage_ = "auto";
    struct Background {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Background> background_;  // touched only by the loop thread and the destructor after it
    MessageStream messages_;
    std::atomic<bool> destroying_{false};
    std::thread loopThread_;
};

}  // namespace tallowin
