#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "EngineCore/IPC/Messages.hpp"

namespace tallowin {

// Carries the protocol over the process's standard streams: a reader thread ("stdin-reader") turns input
// lines into host messages, and a locked writer turns engine messages into whole output lines.
class StdioTransport {
public:
    // The longest input line read, in bytes without its line feed. The bytes of a longer line are dropped as
    // they arrive, never buffered, and the line is logged once with its length.
    static constexpr std::size_t maxLineLength = std::size_t{16} << 20;

    explicit StdioTransport(int inputFd = STDIN_FILENO, int outputFd = STDOUT_FILENO);
    ~StdioTransport();  // stops reading (onEOF is not called) and joins the reader
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    // Starts the reader once. Both callbacks run on the reader thread: onMessage for every decoded line in
    // input order, then onEOF once at end of input. Later calls are ignored.
    void start(std::function<void(CoreMessage)> onMessage, std::function<void()> onEOF);

    // Writes one line. Never throws; callable from any thread, before start too. A message that cannot be
    // encoded is logged and dropped; after the first failed write every later message is dropped silently.
    void send(const EngineMessage& message);

    // Stops the reader without calling onEOF and joins it. Idempotent; not from the reader's callbacks.
    void stopReading();

    bool pipeClosed() const;

private:
    void readLoop(const std::function<void(CoreMessage)>& onMessage, const std::function<void()>& onEOF);
    void handleLine(std::string_view line, const std::function<void(CoreMessage)>& onMessage);

    const int inputFd_;
    const int outputFd_;
    int stopFd_ = -1;  // eventfd that wakes the reader when the transport goes away
    mutable std::mutex writeLock_;
    bool pipeClosed_ = false;  // guarded by writeLock_
    std::thread readerThread_;
};

}  // namespace tallowin
