/*
 * Runs a PulseAudio client on its own libpulse main-loop thread and offers blocking queries over
 * it. The loop thread holds mutex_ except while it is inside poll. A thread holding a Lock
 * therefore has the loop paused and may use the context, and waiting threads sleep on changed_
 * until a callback signals. Each request is a heap Reply kept in pending_; its libpulse callback
 * fills it and completes it. await turns such a request into a return value or a PulseError. Quiet
 * wishes let holders stretch the loop's sleeps.
 */
#include "Platform/Pulse/PulseConnection.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>
#include <utility>

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include "Platform/Pulse/PulseError.hpp"

namespace tallowin {
namespace {

// libpulse receives a pointer to this object as userdata, and it stays alive in pending_ until its
// callback calls complete.
template <class Value>
struct Reply : PulseConnection::PendingReply {
    std::function<void(int, Value)> done;
    Value value{};

    // Completes the reply and frees it; nothing may touch `this` afterwards.
    void complete(int error) {
        // done and value are moved out first because finish erases this reply from pending_ and
        // destroys it; the callback then runs on locals only.
        auto callback = std::move(done);
        Value result = std::move(value);
        owner->finish(this);
        callback(error, std::move(result));
    }
};

std::string text(const char* value) {
    return value != nullptr ? value : "";
}

std::optional<std::uint32_t> cardIndex(std::uint32_t index) {
    return index == PA_INVALID_INDEX ? std::nullopt : std::optional<std::uint32_t>(index);
}

PulseSource makeSource(const pa_source_info& info) {
    PulseSource source;
    source.name = text(info.name);
    source.description = text(info.description);
    source.rate = info.sample_spec.rate;
    source.channels = info.sample_spec.channels;
    source.channelMap = info.channel_map;
    source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    source.card = cardIndex(info.card);
    return source;
}

PulseSink makeSink(const pa_sink_info& info) {
    PulseSink sink;
    sink.name = text(info.name);
    sink.description = text(info.description);
    sink.rate = info.sample_spec.rate;
    sink.channels = info.sample_spec.channels;
    sink.channelMap = info.channel_map;
    sink.monitorSourceName = text(info.monitor_source_name);
    sink.card = cardIndex(info.card);
    void* state = nullptr;
    // pa_proplist_iterate walks the keys through the opaque state and returns null after the last
    // one; a key without a text value is stored as empty.
    while (const char* key = ::pa_proplist_iterate(info.proplist, &state)) {
        sink.properties[key] = text(::pa_proplist_gets(info.proplist, key));
    }
    if (info.active_port != nullptr) {
        sink.activePort = PulsePort{text(info.active_port->name), text(info.active_port->description),
                                    static_cast<std::uint32_t>(info.active_port->type)};
    }
    return sink;
}

// Info-list callbacks: eol > 0 ends the list, eol < 0 reports an error (PA_ERR_NOENTITY for an unknown name).
template <class Value, class Info, class Add>
void onInfo(pa_context* context, const Info* info, int eol, void* userdata, Add add) {
    // Entries arrive one call each with eol 0 and are only added; the reply completes on the
    // closing or failing call, after which userdata is gone.
    auto* reply = static_cast<Reply<Value>*>(userdata);
    if (eol < 0) {
        reply->complete(::pa_context_errno(context));
    } else if (eol > 0) {
        reply->complete(0);
    } else if (info != nullptr) {
        add(*reply, *info);
    }
}

// Hands one libpulse operation to `reply`; when libpulse refuses to start it, the reply completes at once.
template <class R>
void launch(const PulseConnection& connection, R* reply, pa_operation* operation) {
    // A null operation means no callback will come, so the reply is completed here. Otherwise only
    // the handle is released, and the callback completes the reply later.
    if (operation == nullptr) {
        reply->complete(connection.lastError());
    } else {
        ::pa_operation_unref(operation);
    }
}

}  // namespace

PulseConnection::PulseConnection(const std::string& clientName) {
    mainloop_ = ::pa_mainloop_new();
    if (mainloop_ == nullptr) {
        throw PulseError("pa_mainloop_new", PA_ERR_INTERNAL);
    }
    ::pa_mainloop_set_poll_func(mainloop_, &PulseConnection::poll, this);
    context_ = ::pa_context_new(::pa_mainloop_get_api(mainloop_), clientName.c_str());
    if (context_ == nullptr) {
        close();
        throw PulseError("pa_context_new", PA_ERR_INTERNAL);
    }
    ::pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        close();
        throw PulseError("pa_mainloop_run", PA_ERR_INTERNAL);
    }
    int error = 0;
    {
        Lock lock(*this);
        // Connecting under Lock keeps the loop thread out until wait releases mutex_, and
        // NOAUTOSPAWN starts no server when none runs. onContextState signals each state change,
        // so the loop below re-checks after every wait.
        if (::pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = lastError() != 0 ? lastError() : PA_ERR_CONNECTIONREFUSED;
        } else {
            for (;;) {
                const pa_context_state_t state = ::pa_context_get_state(context_);
                if (state == PA_CONTEXT_READY) {
                    break;
                }
                if (!PA_CONTEXT_IS_GOOD(state)) {
                    error = lastError() != 0 ? lastError() : PA_ERR_CONNECTIONREFUSED;
                    break;
                }
                wait();
            }
        }
    }
    // close takes the Lock itself and then joins the loop thread, which needs mutex_ to finish, so
    // close must run after the locked block.
    if (error != 0) {
        close();
        throw PulseError("pa_context_connect", error);
    }
}

PulseConnection::~PulseConnection() {
    close();
}

void PulseConnection::close() {
    if (mainloop_ == nullptr) {
        return;
    }
    if (context_ != nullptr) {
        // Callbacks are cleared first, under Lock, so the loop thread cannot call into this object
        // while the context is torn down.
        Lock lock(*this);
        ::pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        ::pa_context_set_state_callback(context_, nullptr, nullptr);
        ::pa_context_disconnect(context_);
        ::pa_context_unref(context_);
        context_ = nullptr;
    }
    // No loop thread exists when the constructor failed to start one; the loop is then freed
    // directly.
    if (thread_.joinable()) {
        {
            Lock lock(*this);
            ::pa_mainloop_quit(mainloop_, 0);
        }
        {
            std::lock_guard guard(quietMutex_);
            // stopping_ breaks any quiet sleep, so the loop gets back to poll, sees the quit and
            // returns, and the join can finish.
            stopping_ = true;
        }
        quietEnds_.notify_all();
        // No callback of this connection runs after this line.
        thread_.join();
    }
    ::pa_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    // Replies whose callbacks never ran are destroyed here without their done being called.
    pending_.clear();
}

void PulseConnection::run() {
    // Signals belong to the process's other threads.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "pulse-events");
    // mutex_ is held for the loop's whole run and is released only inside poll.
    std::lock_guard lock(mutex_);
    ::pa_mainloop_run(mainloop_, nullptr);
}

int PulseConnection::poll(pollfd* fds, unsigned long count, int timeout, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    // Other threads can take Lock only while the loop is here. errno is saved across the relock
    // because libpulse reads it after a failed poll.
    self->mutex_.unlock();
    const int result = ::poll(fds, count, self->sleepQuietly(timeout));
    const int error = errno;
    self->mutex_.lock();
    errno = error;
    return result;
}

// Returns the timeout that poll should still use. A sleep happens only while some holder wants
// quiet, no thread waits and nothing is stopping. It ends at the earliest wish, after
// maxQuietSpell, or at libpulse's timeout. Example: a 100 ms timeout with the nearest wish 30 ms
// away sleeps 30 ms and then polls for about 70.
int PulseConnection::sleepQuietly(int timeout) {
    std::unique_lock guard(quietMutex_);
    if (quietWishes_.empty() || waiters_ > 0 || stopping_) {
        return timeout;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point until = now + maxQuietSpell;
    for (const auto& wish : quietWishes_) {
        until = std::min(until, wish.second);
    }
    if (timeout >= 0) {
        until = std::min(until, now + std::chrono::milliseconds(timeout));
    }
    if (until <= now) {
        return timeout;
    }
    // A thread entering wait, or close, ends the sleep through the predicate; any other
    // notification leaves it running.
    quietEnds_.wait_until(guard, until, [this] { return waiters_ > 0 || stopping_; });
    if (timeout < 0) {
        return timeout;
    }
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now).count();
    return static_cast<int>(std::max<std::int64_t>(0, timeout - slept));
}

// Each holder has one wish, and a new deadline replaces the earlier one.
void PulseConnection::quietUntil(const void* holder, Clock::time_point until) {
    std::lock_guard guard(quietMutex_);
    for (auto& wish : quietWishes_) {
        if (wish.first == holder) {
            wish.second = until;
            return;
        }
    }
    quietWishes_.emplace_back(holder, until);
}

void PulseConnection::endQuietSpell(const void* holder) {
    {
        std::lock_guard guard(quietMutex_);
        // This only removes the wish; a sleep already under way keeps the deadline it computed.
        std::erase_if(quietWishes_, [holder](const auto& wish) { return wish.first == holder; });
    }
    quietEnds_.notify_all();
}

PulseConnection::Lock::Lock(PulseConnection& connection) : mutex_(connection.mutex_) {
    mutex_.lock();
}

PulseConnection::Lock::~Lock() {
    mutex_.unlock();
}

// Called with mutex_ held. Counting itself in waiters_ and notifying ends a quiet sleep, so the
// loop reaches poll and can deliver the callback that signals changed_.
void PulseConnection::wait() {
    {
        std::lock_guard guard(quietMutex_);
        ++waiters_;
    }
    quietEnds_.notify_all();
    changed_.wait(mutex_);
    std::lock_guard guard(quietMutex_);
    --waiters_;
}

void PulseConnection::signal() {
    changed_.notify_all();
}

int PulseConnection::lastError() const {
    return context_ != nullptr ? ::pa_context_errno(context_) : PA_ERR_BADSTATE;
}

bool PulseConnection::isConnected() const {
    return context_ != nullptr && ::pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Runs on the loop thread for each state change, and wakes the constructor's connect loop and any
// await.
void PulseConnection::onContextState(pa_context*, void* userdata) {
    static_cast<PulseConnection*>(userdata)->signal();
}

// The reply is owned by pending_. self remembers its position so that finish erases it without a
// search, and owner lets complete reach this connection.
template <class Reply>
Reply* PulseConnection::makePending() {
    auto reply = std::make_unique<Reply>();
    Reply* raw = reply.get();
    raw->owner = this;
    pending_.push_front(std::move(reply));
    raw->self = pending_.begin();
    return raw;
}

void PulseConnection::finish(PendingReply* reply) {
    pending_.erase(reply->self);
}

template <class Value, class Start>
Value PulseConnection::await(const char* call, Start start) {
    // The Lock is held except inside wait, so the callback cannot run before result exists. The
    // callback runs on the loop thread with mutex_ held, so writing result needs no other lock.
    Lock lock(*this);
    std::optional<std::pair<int, Value>> result;
    start([this, &result](int error, Value value) {
        result.emplace(error, std::move(value));
        signal();
    });
    while (!result) {
        // A dropped connection may never answer, so each wake checks it again instead of waiting
        // on.
        if (!isConnected()) {
            throw PulseError(call, PA_ERR_CONNECTIONTERMINATED);
        }
        wait();
    }
    if (result->first != 0) {
        throw PulseError(call, result->first);
    }
    return std::move(result->second);
}

void PulseConnection::requestServerInfo(std::function<void(int, PulseServerInfo)> done) {
    auto* reply = makePending<Reply<PulseServerInfo>>();
    reply->done = std::move(done);
    launch(*this, reply, ::pa_context_get_server_info(
        context_,
        [](pa_context* context, const pa_server_info* info, void* userdata) {
            auto* self = static_cast<Reply<PulseServerInfo>*>(userdata);
            if (info == nullptr) {
                self->complete(::pa_context_errno(context));
                return;
            }
            self->value = {text(info->default_sink_name), text(info->default_source_name)};
            self->complete(0);
        },
        reply));
}

void PulseConnection::requestSink(const std::string& name, std::function<void(int, PulseSink)> done) {
    auto* reply = makePending<Reply<PulseSink>>();
    reply->done = std::move(done);
    launch(*this, reply, ::pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
            // An unknown name completes through onInfo with PA_ERR_NOENTITY, which sink() turns
            // into an empty answer.
            onInfo<PulseSink>(context, info, eol, userdata, [](Reply<PulseSink>& self, const pa_sink_info& sink) {
                self.value = makeSink(sink);
            });
        },
        reply));
}

PulseServerInfo PulseConnection::serverInfo() {
    return await<PulseServerInfo>("pa_context_get_server_info",
                                  [this](auto done) { requestServerInfo(std::move(done)); });
}

std::vector<PulseSource> PulseConnection::sources() {
    return await<std::vector<PulseSource>>("pa_context_get_source_info_list", [this](auto done) {
        auto* reply = makePending<Reply<std::vector<PulseSource>>>();
        reply->done = std::move(done);
        launch(*this, reply, ::pa_context_get_source_info_list(
            context_,
            [](pa_context* context, const pa_source_info* info, int eol, void* userdata) {
                onInfo<std::vector<PulseSource>>(context, info, eol, userdata,
                                                 [](Reply<std::vector<PulseSource>>& self, const pa_source_info& s) {
                                                     self.value.push_back(makeSource(s));
                                                 });
            },
            reply));
    });
}

std::optional<PulseSource> PulseConnection::source(const std::string& name) {
    using Found = std::optional<PulseSource>;
    return await<Found>("pa_context_get_source_info_by_name", [this, &name](auto done) {
        auto* reply = makePending<Reply<Found>>();
        // An unknown name is an answer, not a failure.
        reply->done = [done = std::move(done)](int error, Found value) {
            done(error == PA_ERR_NOENTITY ? 0 : error, std::move(value));
        };
        launch(*this, reply, ::pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context* context, const pa_source_info* info, int eol, void* userdata) {
                onInfo<Found>(context, info, eol, userdata,
                              [](Reply<Found>& self, const pa_source_info& s) { self.value = makeSource(s); });
            },
            reply));
    });
}

std::optional<PulseSink> PulseConnection::sink(const std::string& name) {
    using Found = std::optional<PulseSink>;
    return await<Found>("pa_context_get_sink_info_by_name", [this, &name](auto done) {
        requestSink(name, [done = std::move(done)](int error, PulseSink sink) {
            if (error == PA_ERR_NOENTITY) {
                done(0, std::nullopt);  // an unknown name is an answer, not a failure
            } else {
                // On any other error the value is dropped, and await throws that error.
                done(error, error == 0 ? Found(std::move(sink)) : std::nullopt);
            }
        });
    });
}

void PulseConnection::setDefaultSink(const std::string& name) {
    awaitSuccess("pa_context_set_default_sink", [&](pa_context_success_cb_t done, void* reply) {
        return ::pa_context_set_default_sink(context_, name.c_str(), done, reply);
    });
}

void PulseConnection::setDefaultSource(const std::string& name) {
    awaitSuccess("pa_context_set_default_source", [&](pa_context_success_cb_t done, void* reply) {
        return ::pa_context_set_default_source(context_, name.c_str(), done, reply);
    });
}

template <class Start>
void PulseConnection::awaitSuccess(const char* call, Start start) {
    // start receives libpulse's success callback and the reply as userdata and returns the
    // operation; a zero success becomes the context's error.
    await<bool>(call, [this, &start](auto done) {
        auto* reply = makePending<Reply<bool>>();
        reply->done = std::move(done);
        launch(*this, reply,
               start(
                   [](pa_context* context, int success, void* userdata) {
                       static_cast<Reply<bool>*>(userdata)->complete(success ? 0 : ::pa_context_errno(context));
                   },
                   reply));
    });
}

std::uint32_t PulseConnection::loadModule(const std::string& name, const std::string& arguments) {
    return await<std::uint32_t>("pa_context_load_module", [this, &name, &arguments](auto done) {
        auto* reply = makePending<Reply<std::uint32_t>>();
        reply->done = std::move(done);
        launch(*this, reply, ::pa_context_load_module(
            context_, name.c_str(), arguments.c_str(),
            [](pa_context* context, std::uint32_t index, void* userdata) {
                auto* self = static_cast<Reply<std::uint32_t>*>(userdata);
                self->value = index;
                // PA_INVALID_INDEX marks a failed load; any other index is the loaded module's.
                self->complete(index == PA_INVALID_INDEX ? ::pa_context_errno(context) : 0);
            },
            reply));
    });
}

void PulseConnection::subscribeServerChanges(std::function<void()> onChange) {
    {
        // The handler is stored under Lock, so onSubscription, which runs on the loop thread with
        // mutex_ held, never sees it half assigned.
        Lock lock(*this);
        serverChanged_ = std::move(onChange);
        ::pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscription, this);
    }
    awaitSuccess("pa_context_subscribe", [this](pa_context_success_cb_t done, void* reply) {
        return ::pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, done, reply);
    });
}

void PulseConnection::unsubscribeServerChanges() {
    // Because callbacks run only with mutex_ held, the handler cannot be running once this
    // returns.
    Lock lock(*this);
    ::pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    serverChanged_ = nullptr;
}

void PulseConnection::onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    // Only server-facility events reach the handler, and the event index is ignored.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER && self->serverChanged_) {
        self->serverChanged_();
    }
}

}  // namespace tallowin
