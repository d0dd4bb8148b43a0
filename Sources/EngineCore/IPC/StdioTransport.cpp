#include "EngineCore/IPC/StdioTransport.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include "EngineCore/IPC/Wire.hpp"
#include "EngineCore/Util/Log.hpp"

namespace tallowin {

namespace {

bool isHorizontalSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isHorizontalSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isHorizontalSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

StdioTransport::StdioTransport(int inputFd, int outputFd) : inputFd_(inputFd), outputFd_(outputFd) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

StdioTransport::~StdioTransport() {
    stopReading();
    ::close(stopFd_);
}

void StdioTransport::stopReading() {
    if (readerThread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        readerThread_.join();
    }
}

void StdioTransport::start(std::function<void(CoreMessage)> onMessage, std::function<void()> onEOF) {
    if (readerThread_.joinable()) {
        return;
    }
    readerThread_ = std::thread([this, onMessage = std::move(onMessage), onEOF = std::move(onEOF)] {
        ::pthread_setname_np(::pthread_self(), "stdin-reader");
        readLoop(onMessage, onEOF);
    });
}

void StdioTransport::readLoop(const std::function<void(CoreMessage)>& onMessage,
                              const std::function<void()>& onEOF) {
    std::string pending;
    char chunk[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{inputFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // standard input can no longer be read
        }
        if (fds[1].revents != 0) {
            return;  // the transport is going away: no end-of-input callback
        }
        const ssize_t count = ::read(inputFd_, chunk, sizeof chunk);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(count));
        std::size_t lineStart = 0;
        for (std::size_t newline; (newline = pending.find('\n', lineStart)) != std::string::npos;) {
            std::string_view line(pending.data() + lineStart, newline - lineStart);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            handleLine(line, onMessage);
            lineStart = newline + 1;
        }
        pending.erase(0, lineStart);
    }
    // A last line without a line feed still counts.
    handleLine(pending, onMessage);
    onEOF();
}

void StdioTransport::handleLine(std::string_view line, const std::function<void(CoreMessage)>& onMessage) {
    line = trimmed(line);
    if (line.empty()) {
        return;
    }
    CoreMessage message;
    try {
        message = Wire::decodeCore(line);
    } catch (const std::exception& error) {
        log(std::string("failed to parse incoming line: ") + error.what());
        return;
    }
    onMessage(std::move(message));
}

void StdioTransport::send(const EngineMessage& message) {
    std::string line;
    try {
        line = Wire::encode(message);
    } catch (const std::exception& error) {
        log(std::string("failed to encode outgoing message: ") + error.what());
        return;
    }
    line.push_back('\n');
    std::lock_guard lock(writeLock_);
    if (pipeClosed_) {
        return;
    }
    if (!writeAll(line, outputFd_)) {
        const int error = errno;
        pipeClosed_ = true;
        log("stdout closed (errno " + std::to_string(error) + "); stopping event writes");
    }
}

bool StdioTransport::pipeClosed() const {
    std::lock_guard lock(writeLock_);
    return pipeClosed_;
}

}  // namespace tallowin
