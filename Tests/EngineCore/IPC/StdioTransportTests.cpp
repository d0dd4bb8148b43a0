/*
 * Exercises StdioTransport over real pipes. start runs a reader on its own thread, which splits
 * input into lines, decodes each line with Wire into a CoreMessage for the first callback, and
 * calls the second callback once at end of input. send encodes an engine message and writes it as
 * one whole line, even when several threads send at once. Lines longer than maxLineLength are
 * dropped, and so are messages that fail to encode. A failed write marks the output closed for
 * good. Pipe closes its ends on destruction, so the reader sees end of input once the write end
 * closes.
 */
#include "EngineCore/IPC/StdioTransport.hpp"
#include "EngineCore/IPC/Wire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace tallowin;

namespace {

// A pipe whose ends close with the object.
struct Pipe {
    // -1 marks a closed end, so closeRead and closeWrite can be called repeatedly and the
    // destructor never closes an end twice.
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
    void put(std::string_view bytes) const { ASSERT_EQ(::write(write, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Everything until every write end is closed.
    std::string readToEnd() const {
        std::string all;
        char buffer[4096];
        // Read blocks until data arrives and stops on 0, which means every write end is closed, or
        // on an error.
        for (ssize_t got; (got = ::read(read, buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }
};

}  // namespace

TEST(StdioTransport, DeliversMessagesInOrderThenEndOfInputOnce) {
    Pipe input;
    Pipe output;
    StdioTransport transport(input.read, output.write);
    std::vector<CoreMessage> received;
    std::atomic<int> ends{0};
    std::promise<void> ended;
    std::thread::id readerThread;
    transport.start(
        [&](CoreMessage message) {
            readerThread = std::this_thread::get_id();
            received.push_back(std::move(message));
        },
        [&] {
            ++ends;
            ended.set_value();
        });
    // The blank line yields nothing, a CRLF ending is accepted, and the final line without a
    // newline is still delivered at end of input.
    input.put("{\"type\":\"hello\",\"id\":\"a\"}\n\n{\"type\":\"stop_session\",\"id\":\"b\"}\r\n{\"type\":\"shutdown\"}");
    // Closing the only write end gives the reader its end of input.
    input.closeWrite();
    ended.get_future().wait();
    const std::vector<CoreMessage> expected = {core::Hello{"a", std::nullopt}, core::StopSession{"b"}, core::Shutdown{}};
    EXPECT_EQ(received, expected);
    EXPECT_EQ(ends, 1);
    // Callbacks run on the reader thread, not on the thread that called start.
    EXPECT_NE(readerThread, std::this_thread::get_id());
}

TEST(StdioTransport, ALineOfTheLimitIsReadWholeAndOneByteMoreIsDroppedWhateverTheWriteSizes) {
    // Blanks pad a ping to the exact length; they are trimmed once the line is read.
    const std::string ping = "{\"type\":\"ping\",\"id\":\"edge\"}";
    std::string atLimit = ping;
    // Spaces pad the ping to exactly maxLineLength bytes.
    atLimit.resize(StdioTransport::maxLineLength, ' ');
    const std::string input =
        atLimit + "\n" + atLimit + " \n" + "{\"type\":\"ping\",\"id\":\"after\"}\n" + atLimit + "x";
    // A 4093-byte piece splits lines at odd offsets, while 1 MiB and the whole input hand several
    // lines to the reader in one write.
    for (const std::size_t piece : {std::size_t{4093}, std::size_t{1} << 20, input.size()}) {
        SCOPED_TRACE(piece);
        Pipe in;
        // An output of -1 is passed because this transport only reads.
        StdioTransport transport(in.read, -1);
        std::vector<CoreMessage> received;
        std::promise<void> ended;
        transport.start([&](CoreMessage message) { received.push_back(std::move(message)); },
                        [&] { ended.set_value(); });
        std::thread writer([&] {
            for (std::size_t at = 0; at < input.size(); at += piece) {
                in.put(std::string_view(input).substr(at, piece));
            }
            in.closeWrite();
        });
        ended.get_future().wait();
        writer.join();
        // Both over-long lines, the last one ended by end of input, bring nothing.
        EXPECT_EQ(received, (std::vector<CoreMessage>{core::Ping{"edge"}, core::Ping{"after"}}));
    }
}

TEST(StdioTransport, StopReadingEndsTheReaderWithoutEndOfInput) {
    Pipe input;
    Pipe output;
    std::atomic<int> ends{0};
    {
        StdioTransport transport(input.read, output.write);
        transport.start([](CoreMessage) {}, [&] { ++ends; });
        // A second call is allowed, and the end-of-input callback must not run, which is checked
        // after the transport is destroyed.
        transport.stopReading();
        transport.stopReading();
    }
    EXPECT_EQ(ends, 0);
}

TEST(StdioTransport, LinesFromManyThreadsNeverInterleave) {
    Pipe output;
    StdioTransport transport(-1, output.write);
    // Pipes guarantee an atomic write only up to PIPE_BUF bytes, so unbroken lines depend on the
    // transport serialising senders.
    std::string text(5000, 'x');  // longer than an atomic pipe write
    std::string everything;
    // Draining the pipe in parallel keeps it from filling up and blocking the senders.
    std::thread reader([&] { everything = output.readToEnd(); });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each id "t-i" is unique, so 4 threads × 50 sends give 200 distinct ids.
                transport.send(engine::Pong{std::to_string(t) + "-" + std::to_string(i) + text});
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    output.closeWrite();
    reader.join();
    std::set<std::string> seen;
    std::size_t start = 0;
    // Decoding each newline-split piece throws, or std::get throws, if two lines were interleaved.
    for (std::size_t end; (end = everything.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto message = Wire::decodeEngine(std::string_view(everything).substr(start, end - start));
        seen.insert(std::get<engine::Pong>(message).id);
    }
    // The output ends with a newline and leaves no partial line behind.
    EXPECT_EQ(start, everything.size());
    EXPECT_EQ(seen.size(), 200u);
}

TEST(StdioTransport, UnencodableMessagesAreDroppedAndTheTransportStaysUsable) {
    Pipe output;
    StdioTransport transport(-1, output.write);
    // Infinity cannot be encoded, so this send writes nothing and leaves the pipe open.
    transport.send(engine::Levels{"s", std::numeric_limits<double>::infinity(), 0});
    transport.send(engine::Pong{"after"});
    EXPECT_FALSE(transport.pipeClosed());
    output.closeWrite();
    EXPECT_EQ(output.readToEnd(), "{\"id\":\"after\",\"type\":\"pong\",\"v\":1}\n");
}

TEST(StdioTransport, AFailedWriteClosesOutputForGood) {
    Pipe output;
    output.closeRead();
    // With SIGPIPE ignored, writing to a pipe that has no reader fails with EPIPE instead of
    // ending the process.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    StdioTransport transport(-1, output.write);
    transport.send(engine::Pong{"1"});
    EXPECT_TRUE(transport.pipeClosed());
    // Output stays closed for every later send.
    transport.send(engine::Pong{"2"});
    EXPECT_TRUE(transport.pipeClosed());
    ::signal(SIGPIPE, previous);
}
