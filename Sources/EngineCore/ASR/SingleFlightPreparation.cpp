/*
 * Runs the preparation job on one worker thread while any number of prepare() callers wait on a
 * shared Flight record under one mutex and condition variable. run() marks the flight finished and
 * stores its error. It then either sets prepared_ for good or clears preparing_ so that the next
 * prepare() starts a new flight. notify_all wakes every waiter.
 */
#include "EngineCore/ASR/SingleFlightPreparation.hpp"

#include <utility>

namespace tallowin {

SingleFlightPreparation::SingleFlightPreparation(Job job) : job_(std::move(job)) {}

// Joining here makes destruction wait for a running job, so the owner's members that the job uses
// must outlive this object.
SingleFlightPreparation::~SingleFlightPreparation() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool SingleFlightPreparation::isPrepared() const {
    std::lock_guard guard(lock_);
    return prepared_;
}

std::size_t SingleFlightPreparation::waitingCallers() const {
    std::lock_guard guard(lock_);
    return waiting_;
}

void SingleFlightPreparation::prepare(const AsrProgress& progress, std::stop_token stop) {
    std::unique_lock guard(lock_);
    if (prepared_) {
        return;
    }
    if (!preparing_) {
        // A previous job's thread has failed and is at its very end; reap it before starting the next.
        if (worker_.joinable()) {
            worker_.join();
        }
        preparing_ = std::make_shared<Flight>();
        // The flight pointer is captured by value, so run() still completes this flight after a
        // failure has reset preparing_.
        worker_ = std::thread([this, flight = preparing_, progress] { run(flight, progress); });
    }
    // This local copy keeps the caller watching its own flight, even if preparing_ is reset or
    // replaced before it wakes.
    const std::shared_ptr<Flight> flight = preparing_;
    ++waiting_;
    finished_.wait(guard, stop, [&] { return flight->finished; });
    --waiting_;
    // A stop request wakes the caller with the flight unfinished, so it returns quietly without
    // learning the outcome.
    if (flight->finished && flight->error) {
        std::rethrow_exception(flight->error);
    }
}

void SingleFlightPreparation::run(const std::shared_ptr<Flight>& flight, const AsrProgress& progress) {
    std::exception_ptr error;
    try {
        // An empty progress callback is replaced by a no-op, so the job can report without
        // checking.
        job_(progress ? progress : AsrProgress([](double, std::string_view) {}));
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard guard(lock_);
        flight->finished = true;
        flight->error = error;
        if (error) {
            preparing_.reset();
        } else {
            prepared_ = true;
        }
    }
    finished_.notify_all();
}

}  // namespace tallowin
