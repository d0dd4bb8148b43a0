#include "EngineCore/IPC/StdioTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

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

// Cuts a byte stream into lines in linear time: only the bytes just read are searched for a line feed, a
// line read whole in one chunk is handed out without a copy, and a line longer than the limit is dropped as
// it arrives instead of being buffered.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLength) : maxLength_(maxLength) {}

    // Calls onLine(line) for each line completed by `bytes` (its line feed and a carriage return before it
    // removed) and onDropped(length) for each over-long line completed.
    template <typename OnLine, typename OnDropped>
    void feed(std::string_view bytes, const OnLine& onLine, const OnDropped& onDropped) {
        while (!bytes.empty()) {
            const std::size_t newline = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, newline);
            const bool complete = newline != std::string_view::npos;
            if (!dropping_ && piece.size() > maxLength_ - pending_.size()) {
                dropping_ = true;
                dropped_ = pending_.size();
                std::string().swap(pending_);  // the memory goes back at once
            }
            if (dropping_) {
                dropped_ += piece.size();
            } else if (complete && pending_.empty()) {
                onLine(withoutReturn(piece));  // nothing pending: the line is done
                bytes.remove_prefix(newline + 1);
                continue;
            } else {
                append(piece);
            }
            if (!complete) {
                return;
            }
            endLine(onLine, onDropped);
            bytes.remove_prefix(newline + 1);
        }
    }

    // End of input: an unfinished last line counts as a line.
    template <typename OnLine, typename OnDropped>
    void finish(const OnLine& onLine, const OnDropped& onDropped) {
        if (dropping_ || !pending_.empty()) {
            endLine(onLine, onDropped);
        }
    }

private:
    static std::string_view withoutReturn(std::string_view line) {
        return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    }

    void append(std::string_view piece) {
        const std::size_t needed = pending_.size() + piece.size();
        if (needed > pending_.capacity()) {  // grow geometrically, but never past the limit
            pending_.reserve(std::min(std::max(needed, 2 * pending_.capacity()), maxLength_));
        }
        pending_.append(piece);
    }

    template <typename OnLine, typename OnDropped>
    void endLine(const OnLine& onLine, const OnDropped& onDropped) {
        if (dropping_) {
            onDropped(dropped_);
            dropping_ = false;
            return;
        }
        onLine(withoutReturn(pending_));
        if (pending_.capacity() > kKeptCapacity) {
            std::string().swap(pending_);
        } else {
            pending_.clear();
        }
    }

    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    const std::size_t maxLength_;
    std::string pending_;        // the start of the current line while it fits the limit
    bool dropping_ = false;      // the current line is over the limit
    std::uint64_t dropped_ = 0;  // its length so far while dropping
};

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
    LineSplitter lines(maxLineLength);
    const auto onLine = [&](std::string_view line) { handleLine(line, onMessage); };
    const auto onDropped = [](std::uint64_t length) {
        log("dropped an input line of " + std::to_string(length) + " bytes, longer than the limit of " +
            std::to_string(maxLineLength));
    };
    std::vector<char> chunk(64 * 1024);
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
        const ssize_t count = ::read(inputFd_, chunk.data(), chunk.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(count)), onLine, onDropped);
    }
    lines.finish(onLine, onDropped);  // a last line without a line feed still counts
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
