#include "Platform/Dispatch/MainLoop.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tallowin {

namespace {

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

MainLoop::MainLoop() {
    sigset_t empty;
    ::sigemptyset(&empty);
    signalFd_ = ::signalfd(-1, &empty, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) {
        throw systemError("signalfd");
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        const auto error = systemError("eventfd");
        ::close(signalFd_);
        throw error;
    }
}

MainLoop::~MainLoop() {
    ::close(wakeFd_);
    ::close(signalFd_);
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
    std::lock_guard lock(mutex_);
    sigset_t mask;
    ::sigemptyset(&mask);
    for (const auto& [number, unused] : handlers_) {
        ::sigaddset(&mask, number);
    }
    if (::sigaddset(&mask, signalNumber) != 0) {
        throw std::invalid_argument("not a signal number: " + std::to_string(signalNumber));
    }
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, signalNumber);
    // Block before ignoring: a blocked signal stays pending for the signalfd even though its disposition is
    // ignore, while an unblocked ignored one would be discarded.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &one, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    ignoreSignal(signalNumber);
    if (::signalfd(signalFd_, &mask, 0) < 0) {
        throw systemError("signalfd");
    }
    handlers_[signalNumber] = std::move(handler);
}

void MainLoop::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void MainLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void MainLoop::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
        }
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemError("poll");
        }
        if ((fds[0].revents & POLLIN) != 0) {
            drainSignals();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
            drainWork();
        }
    }
}

void MainLoop::drainWork() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty() || stopRequested_) {
                return;
            }
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

void MainLoop::drainSignals() {
    signalfd_siginfo info{};
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            const auto found = handlers_.find(static_cast<int>(info.ssi_signo));
            if (found == handlers_.end()) {
                continue;
            }
            handler = found->second;
        }
        handler();
    }
}

}  // namespace tallowin
