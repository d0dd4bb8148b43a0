/*
 * Runs a single-threaded loop that sleeps in poll on an eventfd and, each time it wakes, runs the
 * handlers of noted signals and then the queued work. async and stop change state under the mutex
 * and then write to the eventfd. noteSignal, the signal handler, sets a bit in pendingSignals and
 * writes to whichever eventfd signalWakeFd holds. That process-wide slot is claimed by the first
 * loop that calls onSignal, so only that loop drains signals, and the destructor clears the claim
 * only if this loop still holds it.
 */
#include "Platform/Dispatch/MainLoop.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tallowin {

namespace {

// Shared with the signal handler, so lock-free atomics only.
std::atomic<int> signalWakeFd{-1};
std::atomic<std::uint64_t> pendingSignals{0};  // bit n: signal n arrived
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

// Does only steps allowed in a signal handler (an atomic or and a write), and restores errno so
// the interrupted code sees its own value.
extern "C" void noteSignal(int signalNumber) {
    const int savedErrno = errno;
    // onSignal admits only numbers 1 to 63, so the shifted bit always fits in the 64-bit mask.
    pendingSignals.fetch_or(std::uint64_t{1} << signalNumber);
    if (const int fd = signalWakeFd.load(); fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    errno = savedErrno;
}

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

MainLoop::MainLoop() {
    // The counter sums every write, so many wakes collapse into one readable event; non-blocking,
    // so the read in run never waits.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw systemError("eventfd");
    }
}

MainLoop::~MainLoop() {
    int ours = wakeFd_;
    // Clears the slot only when it still names this loop's descriptor, leaving another loop's
    // claim alone.
    signalWakeFd.compare_exchange_strong(ours, -1);
    ::close(wakeFd_);
}

void MainLoop::ignoreSignal(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        throw systemError("sigaction");
    }
}

void MainLoop::onSignal(int signalNumber, std::function<void()> handler) {
    if (signalNumber < 1 || signalNumber > 63) {
        throw std::invalid_argument("signal number out of range: " + std::to_string(signalNumber));
    }
    int expected = -1;
    // Passes when no loop has claimed signals yet, or when the owning loop registers again,
    // because the failed exchange then leaves expected equal to wakeFd_.
    if (!signalWakeFd.compare_exchange_strong(expected, wakeFd_) && expected != wakeFd_) {
        throw std::logic_error("another MainLoop already watches signals");
    }
    {
        std::lock_guard lock(mutex_);
        handlers_[signalNumber] = std::move(handler);
    }
    pendingSignals.fetch_and(~(std::uint64_t{1} << signalNumber));  // nothing stale from an earlier loop
    struct sigaction action {};
    action.sa_handler = noteSignal;
    // SA_RESTART lets system calls that the signal interrupts on other threads resume instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        throw systemError("sigaction");
    }
}

void MainLoop::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void MainLoop::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake();
}

void MainLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake();
}

void MainLoop::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                // The request is consumed here, so run() can be called again after returning.
                stopRequested_ = false;
                return;
            }
        }
        pollfd fd{wakeFd_, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemError("poll");
        }
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        drainSignals();
        drainWork();
    }
}

void MainLoop::drainSignals() {
    if (signalWakeFd.load() != wakeFd_) {
        return;
    }
    // Takes and clears all bits at once: a signal arriving while handlers run is kept for the next
    // pass, and repeats before this point run their handler once.
    const std::uint64_t arrived = pendingSignals.exchange(0);
    for (int number = 1; number <= 63; ++number) {
        if ((arrived & (std::uint64_t{1} << number)) == 0) {
            continue;
        }
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = handlers_.find(number); found != handlers_.end()) {
                // The handler is copied out and run without the mutex, so it may itself call
                // async, stop or onSignal.
                handler = found->second;
            }
        }
        if (handler) {
            handler();
        }
    }
}

void MainLoop::drainWork() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            // A stop request leaves the remaining items queued for a later run() instead of
            // running them now.
            if (work_.empty() || stopRequested_) {
                return;
            }
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

}  // namespace tallowin
