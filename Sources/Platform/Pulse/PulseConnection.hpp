#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>

struct pollfd;

namespace tallowin {

struct PulseServerInfo {
    std::string defaultSinkName;    // empty when the server has none
    std::string defaultSourceName;  // empty when the server has none
};

struct PulsePort {
    std::string name;
    std::string description;
    std::uint32_t type = 0;  // pa_device_port_type_t
};

struct PulseSource {
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    pa_channel_map channelMap{};
    bool isMonitor = false;
    std::optional<std::uint32_t> card;
};

struct PulseSink {
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    pa_channel_map channelMap{};
    std::string monitorSourceName;
    std::optional<std::uint32_t> card;
    std::map<std::string, std::string> properties;
    std::optional<PulsePort> activePort;
};

// One client connection to the sound server with its own event thread (a libpulse mainloop run by a thread the
// connection owns and joins).
//
// Blocking queries must not be made from the event thread. Callbacks registered through this class and
// through record streams run on the event thread with the connection lock held; holding `Lock` from any other
// thread therefore excludes them.
class PulseConnection {
public:
    using Clock = std::chrono::steady_clock;
    // The longest the event thread leaves the server's traffic unread for a quiet spell.
    static constexpr std::chrono::milliseconds maxQuietSpell{100};

    // Connects without autospawning a server; throws PulseError("pa_context_connect", …) when that fails.
    explicit PulseConnection(const std::string& clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // The connection lock (recursive); waiting under it releases it.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::recursive_mutex& mutex_;
    };

    // Blocking queries; each throws PulseError naming the libpulse call that failed.
    PulseServerInfo serverInfo();
    std::vector<PulseSource> sources();
    std::optional<PulseSource> source(const std::string& name);  // none when no such source exists
    std::optional<PulseSink> sink(const std::string& name);      // none when no such sink exists
    void setDefaultSink(const std::string& name);
    void setDefaultSource(const std::string& name);
    std::uint32_t loadModule(const std::string& name, const std::string& arguments);

    // Asynchronous queries for the event thread; call with the lock held. The reply callback receives the
    // libpulse error code (0 on success) and the value; an unknown sink is error PA_ERR_NOENTITY.
    void requestServerInfo(std::function<void(int, PulseServerInfo)> reply);
    void requestSink(const std::string& name, std::function<void(int, PulseSink)> reply);

    // Calls onChange on the event thread whenever the server's settings (default sink or source) change.
    // Throws PulseError("pa_context_subscribe", …).
    void subscribeServerChanges(std::function<void()> onChange);
    void unsubscribeServerChanges();

    // With the lock held: sleep until the event thread signals (any state change or reply). The event thread
    // takes no quiet spell while anyone waits here.
    void wait();
    void signal();
    // The error code of the last failed libpulse call on this connection.
    int lastError() const;
    // True while the connection to the server is up.
    bool isConnected() const;

    pa_context* context() const { return context_; }

    // Lets the event thread leave the server's traffic unread until `until`, so that what a busy stream sends
    // meanwhile is handled in one pass instead of one wake-up per packet. Each holder keeps one such wish,
    // replaced by its next call and dropped by endQuietSpell(holder); the thread sleeps until the earliest wish,
    // for at most maxQuietSpell. With the lock held.
    void quietUntil(const void* holder, Clock::time_point until);
    void endQuietSpell(const void* holder);

    // A reply waiting for its libpulse callback; owned here so that nothing leaks when the server goes away.
    struct PendingReply {
        virtual ~PendingReply() = default;
        PulseConnection* owner = nullptr;
        std::list<std::unique_ptr<PendingReply>>::iterator self;
    };
    void finish(PendingReply* reply);

private:
    template <class Value, class Start>
    Value await(const char* call, Start start);
    template <class Start>
    void awaitSuccess(const char* call, Start start);
    template <class Reply>
    Reply* makePending();
    void close();
    void run();
    // Sleeps through the quiet spell the wishes allow, at most `timeout` ms (negative: no limit); returns what
    // is left of the timeout.
    int sleepQuietly(int timeout);
    static int poll(pollfd* fds, unsigned long count, int timeout, void* userdata);
    static void onContextState(pa_context* context, void* userdata);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                               void* userdata);

    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::function<void()> serverChanged_;
    std::list<std::unique_ptr<PendingReply>> pending_;

    std::recursive_mutex mutex_;  // the connection lock; the event thread holds it except while it sleeps
    std::condition_variable_any changed_;
    std::mutex quietMutex_;  // guards the three below
    std::condition_variable quietEnds_;
    std::vector<std::pair<const void*, Clock::time_point>> quietWishes_;
    int waiters_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tallowin
