#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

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

// One client connection to the sound server with its own event thread (a threaded mainloop).
//
// Blocking queries must not be made from the event thread. Callbacks registered through this class and
// through record streams run on the event thread with the connection lock held; holding `Lock` from any other
// thread therefore excludes them.
class PulseConnection {
public:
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
        pa_threaded_mainloop* mainloop_;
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

    // With the lock held: sleep until the event thread signals (any state change or reply).
    void wait();
    void signal();
    // The error code of the last failed libpulse call on this connection.
    int lastError() const;
    // True while the connection to the server is up.
    bool isConnected() const;

    pa_context* context() const { return context_; }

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
    static void onContextState(pa_context* context, void* userdata);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                               void* userdata);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::function<void()> serverChanged_;
    std::list<std::unique_ptr<PendingReply>> pending_;
};

}  // namespace tallowin
