#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "EngineCore/ASR/AsrEngine.hpp"

namespace tallowin {

// An engine's model preparation, run at most once at a time: concurrent callers share one job, success is
// permanent, a failure lets the next call start a new job. The job runs on a thread of its own, so a caller
// that stops waiting does not stop it. Declare it as an engine's last member: destruction waits for a
// running job, which may still use the engine.
class SingleFlightPreparation {
public:
    using Job = std::function<void(const AsrProgress&)>;

    explicit SingleFlightPreparation(Job job);
    ~SingleFlightPreparation();

    SingleFlightPreparation(const SingleFlightPreparation&) = delete;
    SingleFlightPreparation& operator=(const SingleFlightPreparation&) = delete;

    bool isPrepared() const;
    // Callers inside prepare() waiting for a job's outcome; lets a caller tell that others have joined.
    std::size_t waitingCallers() const;

    // Returns at once when prepared (no progress). Otherwise joins the running job or starts one with this
    // call's progress callback, then waits for its outcome (rethrowing its error) or until stop is requested.
    void prepare(const AsrProgress& progress, std::stop_token stop = {});

private:
    struct Flight {
        bool finished = false;
        std::exception_ptr error;
    };

    void run(const std::shared_ptr<Flight>& flight, const AsrProgress& progress);

    Job job_;
    mutable std::mutex lock_;
    std::condition_variable_any finished_;
    bool prepared_ = false;
    std::size_t waiting_ = 0;
    std::shared_ptr<Flight> preparing_;
    std::thread worker_;
};

}  // namespace tallowin
