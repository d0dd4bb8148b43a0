#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace tallowin {

// The loop the main thread parks in: it runs work handed to it with async and the handlers of the signals it
// watches, one at a time, on the thread that calls run().
//
// A watched signal never interrupts the process: a minimal handler, on whichever thread the kernel picks,
// only notes it and wakes the loop. (Blocking the signal for a signalfd would not do: libraries such as
// OpenBLAS start threads before main, and an unblocked thread would swallow a signal whose disposition is
// ignore.) Signals that arrive again before the loop gets to them are delivered once. Only one loop at a
// time may watch signals.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Runs handler on the loop each time the signal arrives (1 to 63). A later call for the same signal
    // replaces the handler.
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
    void wake();
    void drainSignals();
    void drainWork();

    int wakeFd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    std::map<int, std::function<void()>> handlers_;
    bool stopRequested_ = false;
};

}  // namespace tallowin
