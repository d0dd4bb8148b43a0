#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace tallowin {

// The loop the main thread parks in: it runs work handed to it with async and the handlers of the signals it
// watches, one at a time, on the thread that calls run().
//
// A watched signal is blocked and its disposition set to ignore, so it never interrupts a thread and is only
// seen by the loop (through a signalfd). Build the loop and register its signals before the process starts
// any other thread: threads inherit the blocked mask, and a thread that does not block the signal would
// swallow it. Children started later inherit the blocked mask and the ignored dispositions and should
// reset them.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Runs handler on the loop each time the signal arrives. One handler per signal; a later call replaces it.
    void onSignal(int signalNumber, std::function<void()> handler);

    // Sets a signal's disposition to ignore, for signals that should never stop the process (SIGPIPE).
    static void ignoreSignal(int signalNumber);

    // Runs work on the loop's thread. Callable from any thread.
    void async(std::function<void()> work);

    // Parks the calling thread in the loop until stop() is called.
    void run();

    // Makes run() return after the item it is running. Callable from any thread, also before run().
    void stop();

private:
    void drainWork();
    void drainSignals();

    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    std::map<int, std::function<void()>> handlers_;
    bool stopRequested_ = false;
};

}  // namespace tallowin
