#include "zent/pal/pulse_audio_hardware.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "listener_registry.h"
#include "pulse_devices.h"
#include "pulse_stream_io.h"

namespace zent::pal {
namespace {

using detail::Device;
using detail::formatForSpec;
using detail::Node;

constexpr int kRetryMs = 500;            // between two reconnection attempts
constexpr int kStaleDefaultMs = 500;     // a set default not reported by then: the connection is stale
constexpr int kUnknownDefaultMs = 2000;  // a default naming no device for so long: look on a fresh connection
constexpr const char* kLoopbackModuleArgs =
    // Quoted so that PulseAudio and PipeWire read the description alike.
    "sink_name=zentrok_audio_device sink_properties=\"device.description='zENTROK Audio Device'\"";

uint32_t fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

bool usableId(AudioObjectID id) {
    return id != kAudioObjectUnknown && id != kAudioObjectSystemObject && id != kAudioDeviceNotFound;
}

// The n-th candidate id of a device key ("sink:<name>" or "source:<name>").
AudioObjectID candidateId(const std::string& key, int n) {
    AudioObjectID id = fnv1a(n == 0 ? key : key + "#" + std::to_string(n));
    return usableId(id) ? id : candidateId(key, n + 1);
}

float toScalar(pa_volume_t v) { return std::clamp(float(double(v) / double(PA_VOLUME_NORM)), 0.0f, 1.0f); }
pa_volume_t fromScalar(float s) {
    s = std::clamp(s, 0.0f, 1.0f);
    return pa_volume_t(std::lround(double(s) * double(PA_VOLUME_NORM)));
}
float toDecibels(pa_volume_t v) {
    double db = pa_sw_volume_to_dB(v);
    if (!std::isfinite(db)) return -96.0f;
    return std::clamp(float(db), -96.0f, 0.0f);
}
pa_volume_t fromDecibels(float db) {
    db = std::clamp(db, -96.0f, 0.0f);
    return pa_sw_volume_from_dB(db);
}

struct Notification {
    uint64_t key;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
};

uint64_t defaultKey(AudioDirection d) { return d == AudioDirection::Output ? 1 : 0; }
uint64_t volumeKey(AudioObjectID device, AudioScope scope) {
    return (uint64_t(device) << 8) | (scope == kAudioObjectPropertyScopeInput ? 2 : 3);
}

template <typename Info>
Node nodeOf(const Info* i) {
    Node n;
    n.index = i->index;
    n.name = i->name ? i->name : "";
    n.description = i->description && *i->description ? i->description : n.name;
    const char* vendor = pa_proplist_gets(i->proplist, "device.vendor.name");
    n.vendor = vendor ? vendor : "";
    n.driver = i->driver ? i->driver : "";
    n.spec = i->sample_spec;
    n.map = i->channel_map;
    n.volume = i->volume;
    return n;
}

}  // namespace

// The connection, the device table and its ids, the notifier and volume. The IO procedures are
// its stream IO's (pulse_stream_io.h), which reaches the connection and the table only through
// the PulseStreamHost calls.
struct PulseAudioHardware::Impl final : detail::PulseStreamHost {
    Options options;
    pa_threaded_mainloop* ml = nullptr;

    // ---- guarded by the main loop lock --------------------------------------------------------
    pa_context* ctx = nullptr;
    bool synced = false;      // ctx is ready and the table holds the server's state
    bool down = false;        // the server was lost or stopped answering: calls fail at once
    bool everSynced = false;  // the table and the last reported state mean something
    bool destroying = false;
    int pendingSync = 0;                      // answers still awaited before the table is complete
    bool provisioned = false;                 // this object loaded the loopback device
    std::map<uint32_t, Node> sinks, sources;  // by server index
    std::string defaultSink, defaultSource;
    std::map<std::string, AudioObjectID> idByKey;  // every device key seen by this object
    std::map<AudioObjectID, std::string> keyById;
    // What listeners were last told (or the state when they started listening).
    bool reportedDefaultsKnown = false;
    std::string reportedSink, reportedSource;
    std::map<uint64_t, pa_cvolume> reportedVolumes;
    detail::PulseStreamIO streams{*this};  // the IO procedures
    std::set<pa_time_event*> timers;
    pa_time_event* attemptTimer = nullptr;
    pa_time_event* retryTimer = nullptr;
    pa_time_event* unknownDefaultTimer = nullptr;
    std::string unknownDefaultsSeen;  // the defaults a fresh connection was last made for

    detail::ListenerRegistry listeners;  // its lock is taken after the main loop lock, never before

    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<Notification> queue;
    bool delivering = false;
    bool stopping = false;
    std::thread notifier;

    // ---- main loop helpers -------------------------------------------------------------------

    struct Lock {
        explicit Lock(pa_threaded_mainloop* m) : m(m) { pa_threaded_mainloop_lock(m); }
        ~Lock() { pa_threaded_mainloop_unlock(m); }
        pa_threaded_mainloop* m;
    };

    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(ml); }
    void wake() override { pa_threaded_mainloop_signal(ml, 0); }
    pa_context* context() const override { return ctx; }

    // Waits (main loop lock held, caller's thread) until done() or the timeout.
    bool waitFor(const std::function<bool()>& done) override { return waitFor(done, options.timeout); }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        if (done()) return true;
        struct Timer {
            pa_threaded_mainloop* ml;
            bool fired = false;
        } timer{ml};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(std::max<int64_t>(limit.count(), 0)) * PA_USEC_PER_MSEC);
        pa_time_event* ev = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                auto* t = static_cast<Timer*>(u);
                t->fired = true;
                pa_threaded_mainloop_signal(t->ml, 0);
            },
            &timer);
        while (!done() && !timer.fired) pa_threaded_mainloop_wait(ml);
        api->time_free(ev);
        return done();
    }

    // A timer on the main loop thread (lock held when fn runs).
    struct TimerCall {
        Impl* impl;
        std::function<void()> fn;
    };
    pa_time_event* after(int ms, std::function<void()> fn) override {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(ms) * PA_USEC_PER_MSEC);
        auto* call = new TimerCall{this, std::move(fn)};
        pa_time_event* ev = api->time_new(
            api, &tv,
            [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* u) {
                auto* c = static_cast<TimerCall*>(u);
                std::function<void()> fn = std::move(c->fn);
                c->impl->timers.erase(e);
                a->time_free(e);  // the destroy callback frees c
                if (fn) fn();
            },
            call);
        api->time_set_destroy(
            ev, [](pa_mainloop_api*, pa_time_event*, void* u) { delete static_cast<TimerCall*>(u); });
        timers.insert(ev);
        return ev;
    }
    void cancel(pa_time_event*& ev) {
        if (ev && timers.erase(ev)) pa_threaded_mainloop_get_api(ml)->time_free(ev);
        ev = nullptr;
    }

    // Runs an operation to completion (lock held, caller's thread). A server that does not answer
    // in time counts as lost.
    bool complete(pa_operation* op, const std::function<bool()>& done) {
        if (!op) return false;
        pa_operation_set_state_callback(
            op, [](pa_operation*, void* u) { static_cast<Impl*>(u)->wake(); }, this);
        bool ok = waitFor([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        bool timedOut = !ok;
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (timedOut) lose();
        return ok && done();
    }

    // ---- connection ----------------------------------------------------------------------------

    // Makes sure the table is usable (lock held, caller's thread).
    OSStatus ready() {
        if (synced) return kAudioHardwareNoError;
        if (down) return kAudioHardwareNotRunningError;  // a reconnection runs in the background
        if (!ctx) beginAttempt();
        waitFor([&] { return synced || down; });
        if (synced) return kAudioHardwareNoError;
        if (!down) lose();  // the first connection did not come up in time
        return kAudioHardwareNotRunningError;
    }

    void beginAttempt() {
        cancel(retryTimer);
        dropContext();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "zENTROK");
        ctx = pa_context_new_with_proplist(api, "zENTROK", props);
        pa_proplist_free(props);
        if (!ctx) {
            lose();
            return;
        }
        pa_context_set_state_callback(ctx, &Impl::onContextState, this);
        if (pa_context_connect(ctx, options.server.empty() ? nullptr : options.server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            lose();
            return;
        }
        cancel(attemptTimer);
        attemptTimer = after(int(options.timeout.count()), [this] {
            attemptTimer = nullptr;
            if (!synced) lose();
        });
    }

    // The server still answers but this connection's view of it went stale: read it all again on
    // a fresh connection, now. Callers wait for it as for a first connection; started procedures
    // run again on it and listeners hear what changed.
    void reconnectNow() {
        cancel(retryTimer);
        dropContext();
        down = false;
        beginAttempt();
    }

    // The connection is gone or unusable: every call fails at once until a reconnection succeeds.
    void lose() override {
        cancel(attemptTimer);
        dropContext();
        down = true;
        synced = false;
        if (!destroying && !retryTimer) {
            retryTimer = after(kRetryMs, [this] {
                retryTimer = nullptr;
                if (!destroying) beginAttempt();
            });
        }
        wake();
    }

    void dropContext() {
        // Streams die with their context; their records stay and start again after a reconnection.
        streams.detachAll();
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
        synced = false;
        pendingSync = 0;
    }

    static void onContextState(pa_context* c, void* u) {
        auto* self = static_cast<Impl*>(u);
        if (c != self->ctx) return;
        pa_context_state_t s = pa_context_get_state(c);
        if (s == PA_CONTEXT_READY) {
            self->onReady();
        } else if (!PA_CONTEXT_IS_GOOD(s)) {
            // Not from inside the context's own callback: drop it on the next loop turn.
            self->after(0, [self, c] {
                if (c == self->ctx) self->lose();
            });
        }
        self->wake();
    }

    // Connected: subscribe, then read the whole state once; events keep it current from then on.
    void onReady() {
        sinks.clear();
        sources.clear();
        pa_context_set_subscribe_callback(ctx, &Impl::onServerEvent, this);
        pa_operation* op = pa_context_subscribe(
            ctx,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                   PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr);
        if (op) pa_operation_unref(op);
        pendingSync = 3;
        requestServerInfo(true);
        op = pa_context_get_sink_info_list(ctx, &Impl::onSinkInfoSync, this);
        if (op) pa_operation_unref(op);
        op = pa_context_get_source_info_list(ctx, &Impl::onSourceInfoSync, this);
        if (op) pa_operation_unref(op);
    }

    void syncStepDone() {
        if (pendingSync > 0 && --pendingSync == 0) onSynced();
    }

    static void onSinkInfoSync(pa_context* c, const pa_sink_info* i, int eol, void* u) {
        auto* self = static_cast<Impl*>(u);
        if (c != self->ctx) return;
        if (eol) {
            self->syncStepDone();
            return;
        }
        if (i) self->putSink(i);
    }
    static void onSourceInfoSync(pa_context* c, const pa_source_info* i, int eol, void* u) {
        auto* self = static_cast<Impl*>(u);
        if (c != self->ctx) return;
        if (eol) {
            self->syncStepDone();
            return;
        }
        if (i) self->putSource(i);
    }

    void putSink(const pa_sink_info* i) {
        Node n = nodeOf(i);
        n.suspended = i->state == PA_SINK_SUSPENDED;
        n.monitorSource = i->monitor_source;
        sinks[i->index] = std::move(n);
    }
    void putSource(const pa_source_info* i) {
        Node n = nodeOf(i);
        n.suspended = i->state == PA_SOURCE_SUSPENDED;
        n.monitorOfSink = i->monitor_of_sink;
        sources[i->index] = std::move(n);
    }

    struct ServerInfoRequest {
        Impl* impl;
        bool sync;
    };
    void requestServerInfo(bool sync) {
        auto* r = new ServerInfoRequest{this, sync};
        pa_operation* op = pa_context_get_server_info(
            ctx,
            [](pa_context* c, const pa_server_info* i, void* u) {
                std::unique_ptr<ServerInfoRequest> r(static_cast<ServerInfoRequest*>(u));
                Impl* self = r->impl;
                if (c != self->ctx) return;
                if (i) {
                    self->defaultSink = i->default_sink_name ? i->default_sink_name : "";
                    self->defaultSource = i->default_source_name ? i->default_source_name : "";
                }
                if (r->sync) {
                    self->syncStepDone();
                } else {
                    self->changed();
                }
            },
            r);
        if (op) {
            pa_operation_unref(op);
        } else {
            delete r;
        }
    }

    // The table is complete after a (re)connection.
    void onSynced() {
        cancel(attemptTimer);
        bool reconnection = everSynced;
        assignIds();
        if (reconnection && provisioned && !hasLoopbackSink()) {
            // Our loopback device went with the old server: load it again, then carry on.
            pa_operation* op = pa_context_load_module(
                ctx, "module-null-sink", kLoopbackModuleArgs,
                [](pa_context* c, uint32_t, void* u) {
                    auto* self = static_cast<Impl*>(u);
                    if (c != self->ctx) return;
                    // Its sink and monitor come with the next answers: read them before going on.
                    self->pendingSync = 2;
                    pa_operation* o = pa_context_get_sink_info_list(c, &Impl::onSinkInfoSync, self);
                    if (o) pa_operation_unref(o);
                    o = pa_context_get_source_info_list(c, &Impl::onSourceInfoSync, self);
                    if (o) pa_operation_unref(o);
                    self->provisionedAgain = true;
                },
                this);
            if (op) {
                pa_operation_unref(op);
                return;
            }
        }
        finishSync();
    }
    bool provisionedAgain = false;

    void finishSync() {
        provisionedAgain = false;
        assignIds();
        synced = true;
        down = false;
        everSynced = true;
        // Started procedures run again on their devices; those whose device is gone stay stopped
        // (their owners hear of it through the default-device listeners).
        streams.restartStarted();
        changed();
        wake();
    }

    // ---- ids ----------------------------------------------------------------------------------

    static std::string keyOf(bool isSink, const std::string& name) {
        return (isSink ? "sink:" : "source:") + name;
    }

    void assignIds() {
        std::vector<std::string> fresh;
        for (const auto& [i, n] : sinks) {
            std::string k = keyOf(true, n.name);
            if (!idByKey.count(k)) fresh.push_back(k);
        }
        for (const auto& [i, n] : sources) {
            if (n.monitorOfSink != PA_INVALID_INDEX) continue;
            std::string k = keyOf(false, n.name);
            if (!idByKey.count(k)) fresh.push_back(k);
        }
        std::sort(fresh.begin(), fresh.end());
        fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
        for (const auto& k : fresh) {
            for (int n = 0;; ++n) {
                AudioObjectID id = candidateId(k, n);
                if (keyById.count(id)) continue;
                idByKey[k] = id;
                keyById[id] = k;
                break;
            }
        }
    }

    // ---- the device table (lock held) ----------------------------------------------------------

    const Node* sinkNamed(const std::string& name) const {
        for (const auto& [i, n] : sinks) {
            if (n.name == name) return &n;
        }
        return nullptr;
    }
    const Node* sourceNamed(const std::string& name) const {
        for (const auto& [i, n] : sources) {
            if (n.name == name) return &n;
        }
        return nullptr;
    }
    bool hasLoopbackSink() const {
        for (const auto& [i, n] : sinks) {
            if (n.description == kLoopbackDeviceName) return true;
        }
        return false;
    }
    // The loopback sink and its monitor (its input side) are both in the table.
    bool loopbackComplete() const {
        for (const auto& [i, n] : sinks) {
            if (n.description == kLoopbackDeviceName && sources.count(n.monitorSource)) return true;
        }
        return false;
    }

    Device deviceOfSink(const Node& n) const {
        Device d;
        d.id = idByKey.count(keyOf(true, n.name)) ? idByKey.at(keyOf(true, n.name)) : 0;
        d.isSink = true;
        d.node = &n;
        auto m = sources.find(n.monitorSource);
        d.input = m == sources.end() ? nullptr : &m->second;
        return d;
    }
    Device deviceOfSource(const Node& n) const {
        Device d;
        d.id = idByKey.count(keyOf(false, n.name)) ? idByKey.at(keyOf(false, n.name)) : 0;
        d.node = &n;
        d.input = &n;
        return d;
    }

    // Sinks first, then sources, each by server index.
    std::vector<Device> devices() const {
        std::vector<Device> out;
        for (const auto& [i, n] : sinks) out.push_back(deviceOfSink(n));
        for (const auto& [i, n] : sources) {
            if (n.monitorOfSink == PA_INVALID_INDEX) out.push_back(deviceOfSource(n));
        }
        return out;
    }

    bool findDevice(AudioObjectID id, Device& out) const override {
        auto k = keyById.find(id);
        if (k == keyById.end()) return false;
        const std::string& key = k->second;
        if (key.rfind("sink:", 0) == 0) {
            const Node* n = sinkNamed(key.substr(5));
            if (!n) return false;
            out = deviceOfSink(*n);
            return true;
        }
        const Node* n = sourceNamed(key.substr(7));
        if (!n || n->monitorOfSink != PA_INVALID_INDEX) return false;
        out = deviceOfSource(*n);
        return true;
    }

    // A call's device: the table must be usable and hold it.
    OSStatus lookup(AudioObjectID id, Device& out) override {
        if (OSStatus s = ready()) return s;
        return findDevice(id, out) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    }

    // ---- change reports (loop thread or caller, lock held) -------------------------------------

    void post(const Notification& n) {
        std::lock_guard lock(queueMutex);
        queue.push_back(n);
        queueCv.notify_all();
    }

    // A side that has devices but whose default names none of them.
    bool unknownDefault() const {
        return (!sinks.empty() && !sinkNamed(defaultSink)) ||
               (!sources.empty() && !sourceNamed(defaultSource));
    }
    // PipeWire's pulse server, restarting, can leave a connection whose default names no device it
    // shows (or without the device the default names), and send nothing more: the microphone
    // would wait for a default input for ever. A default that names no device for a while is looked
    // for again on a fresh connection, once for each such pair of defaults: what a fresh connection
    // also shows is the server's own state (a default the server itself cannot resolve).
    void watchUnknownDefaults() {
        if (!unknownDefault()) {
            cancel(unknownDefaultTimer);
            return;
        }
        if (unknownDefaultTimer) return;
        unknownDefaultTimer = after(kUnknownDefaultMs, [this] {
            unknownDefaultTimer = nullptr;
            if (destroying || !synced || !unknownDefault()) return;
            const std::string seen = defaultSink + '\n' + defaultSource;
            if (seen == unknownDefaultsSeen) return;
            unknownDefaultsSeen = seen;
            reconnectNow();
        });
    }

    // Compares the table with what listeners were last told and reports each difference once.
    void changed() {
        if (!synced) return;
        assignIds();
        // A default that names no device (a server still setting itself up) counts as none.
        std::string sink = sinkNamed(defaultSink) ? defaultSink : std::string();
        std::string source = sourceNamed(defaultSource) ? defaultSource : std::string();
        watchUnknownDefaults();
        if (!reportedDefaultsKnown) {
            reportedSink = sink;
            reportedSource = source;
            reportedDefaultsKnown = true;
        }
        if (sink != reportedSink) {
            reportedSink = sink;
            post({defaultKey(AudioDirection::Output),
                  kAudioObjectSystemObject,
                  {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0}});
        }
        if (source != reportedSource) {
            reportedSource = source;
            post({defaultKey(AudioDirection::Input),
                  kAudioObjectSystemObject,
                  {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0}});
        }
        for (const Device& d : devices()) {
            for (AudioScope scope : {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
                pa_cvolume v;
                if (!sideVolume(d, scope, v)) continue;
                uint64_t key = volumeKey(d.id, scope);
                auto it = reportedVolumes.find(key);
                if (it == reportedVolumes.end()) {
                    reportedVolumes[key] = v;  // first seen: the state to compare with later
                } else if (!pa_cvolume_equal(&it->second, &v)) {
                    it->second = v;
                    post({key, d.id, {kAudioHardwareServiceDeviceProperty_VirtualMainVolume, scope, 0}});
                }
            }
        }
        wake();
    }

    static void onServerEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* u) {
        auto* self = static_cast<Impl*>(u);
        if (c != self->ctx) return;
        auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        pa_operation* op = nullptr;
        switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SERVER:
                self->requestServerInfo(false);
                break;
            case PA_SUBSCRIPTION_EVENT_SINK:
                if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                    auto it = self->sinks.find(index);
                    if (it != self->sinks.end()) {
                        self->deviceGone(true, it->second.name);
                        self->sinks.erase(it);
                    }
                    self->changed();
                    break;
                }
                op = pa_context_get_sink_info_by_index(
                    c, index,
                    [](pa_context* c, const pa_sink_info* i, int eol, void* u) {
                        auto* self = static_cast<Impl*>(u);
                        if (c != self->ctx || eol || !i) return;
                        self->putSink(i);
                        self->changed();
                    },
                    self);
                break;
            case PA_SUBSCRIPTION_EVENT_SOURCE:
                if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                    auto it = self->sources.find(index);
                    if (it != self->sources.end()) {
                        if (it->second.monitorOfSink == PA_INVALID_INDEX)
                            self->deviceGone(false, it->second.name);
                        self->sources.erase(it);
                    }
                    self->changed();
                    break;
                }
                op = pa_context_get_source_info_by_index(
                    c, index,
                    [](pa_context* c, const pa_source_info* i, int eol, void* u) {
                        auto* self = static_cast<Impl*>(u);
                        if (c != self->ctx || eol || !i) return;
                        self->putSource(i);
                        self->changed();
                    },
                    self);
                break;
            default:
                break;
        }
        if (op) pa_operation_unref(op);
    }

    // A device was removed from the server: its procedures stop for good.
    void deviceGone(bool isSink, const std::string& name) {
        auto it = idByKey.find(keyOf(isSink, name));
        if (it == idByKey.end()) return;
        streams.deviceGone(it->second);
    }

    // ---- notifier thread ----------------------------------------------------------------------

    void notifierLoop() {
        std::unique_lock lock(queueMutex);
        for (;;) {
            queueCv.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            Notification n = queue.front();
            queue.pop_front();
            delivering = true;
            lock.unlock();
            listeners.deliver(n.key, n.object, n.address);
            lock.lock();
            delivering = false;
            queueCv.notify_all();
        }
    }

    // ---- volume helpers -----------------------------------------------------------------------

    // The volume of one side, or false when the device has no such side.
    static bool sideVolume(const Device& d, AudioScope scope, pa_cvolume& v) {
        if (scope == kAudioObjectPropertyScopeOutput && d.isSink) {
            v = d.node->volume;
            return true;
        }
        if (scope == kAudioObjectPropertyScopeInput && d.input) {
            v = d.input->volume;
            return true;
        }
        return false;
    }

    static bool elementExists(const pa_cvolume& v, uint32_t element, VolumeKind kind) {
        if (kind == VolumeKind::VirtualMain) return element == 0;
        return element <= v.channels;
    }

    struct Success {
        bool done = false;
        int success = 0;
    };
    static void onSuccess(pa_context*, int success, void* u) {
        auto* r = static_cast<Success*>(u);
        r->success = success;
        r->done = true;
    }
    OSStatus runSuccessOp(pa_operation* op, Success& r) {
        if (!op) return kAudioHardwareUnspecifiedError;
        if (!complete(op, [&] { return r.done; })) return kAudioHardwareNotRunningError;
        return r.success ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
    }

    // ---- this process's other playback ---------------------------------------------------------

    // The playback streams that this process plays on `sink` through connections other than this
    // one (the speech player's, say); empty when the server does not answer.
    std::vector<uint32_t> ownStreamsOn(uint32_t sink) {
        struct Query {
            uint32_t sink;
            uint32_t self;
            std::string pid;
            std::vector<uint32_t> found;
            bool done = false;
        } q{sink, pa_context_get_index(ctx), std::to_string(getpid()), {}, false};
        pa_operation* op = pa_context_get_sink_input_info_list(
            ctx,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                if (eol) {
                    q->done = true;
                    return;
                }
                const char* pid =
                    i->proplist ? pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
                if (i->sink == q->sink && i->client != q->self && pid && q->pid == pid)
                    q->found.push_back(i->index);
            },
            &q);
        if (!complete(op, [&] { return q.done; })) q.found.clear();
        return q.found;
    }
};

// -----------------------------------------------------------------------------------------------

AudioObjectID pulseDeviceId(bool isSink, const std::string& serverName) {
    return candidateId((isSink ? "sink:" : "source:") + serverName, 0);
}

PulseAudioHardware::PulseAudioHardware() : PulseAudioHardware(Options()) {}

PulseAudioHardware::PulseAudioHardware(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->ml = pa_threaded_mainloop_new();
    if (impl_->ml) {
        pa_threaded_mainloop_set_name(impl_->ml, "zent-pulse");
        if (pa_threaded_mainloop_start(impl_->ml) < 0) {
            pa_threaded_mainloop_free(impl_->ml);
            impl_->ml = nullptr;
        }
    }
    impl_->notifier = std::thread([this] { impl_->notifierLoop(); });
}

PulseAudioHardware::~PulseAudioHardware() {
    {
        std::lock_guard lock(impl_->queueMutex);
        impl_->stopping = true;
        impl_->queueCv.notify_all();
    }
    impl_->notifier.join();
    if (impl_->ml) {
        {
            Impl::Lock lock(impl_->ml);
            impl_->destroying = true;
            impl_->cancel(impl_->attemptTimer);
            impl_->cancel(impl_->retryTimer);
            impl_->cancel(impl_->unknownDefaultTimer);
            impl_->dropContext();
            while (!impl_->timers.empty()) {
                pa_time_event* ev = *impl_->timers.begin();
                impl_->cancel(ev);
            }
        }
        pa_threaded_mainloop_stop(impl_->ml);
        pa_threaded_mainloop_free(impl_->ml);
    }
}

#define ZENT_PULSE_GUARD()                                                 \
    if (!impl_->ml) return kAudioHardwareNotRunningError;                  \
    if (impl_->inLoopThread()) return kAudioHardwareIllegalOperationError; \
    Impl::Lock lock(impl_->ml)

bool PulseAudioHardware::settle() {
    if (!impl_->ml || impl_->inLoopThread()) return false;
    {
        Impl::Lock lock(impl_->ml);
        if (impl_->ready()) return false;
        // Two round trips: the first lets every event already sent arrive (and its look-up be
        // sent), the second brings back the answers to those look-ups.
        for (int i = 0; i < 2; ++i) {
            Impl::Success r;
            pa_operation* op = pa_context_get_server_info(
                impl_->ctx,
                [](pa_context*, const pa_server_info*, void* u) {
                    static_cast<Impl::Success*>(u)->done = true;
                },
                &r);
            if (!impl_->complete(op, [&] { return r.done; })) return false;
        }
    }
    std::unique_lock q(impl_->queueMutex);
    return impl_->queueCv.wait_for(q, impl_->options.timeout,
                                   [&] { return impl_->queue.empty() && !impl_->delivering; });
}

OSStatus PulseAudioHardware::getDevices(std::vector<AudioObjectID>& devices) {
    ZENT_PULSE_GUARD();
    if (OSStatus s = impl_->ready()) return s;
    devices.clear();
    for (const auto& d : impl_->devices()) devices.push_back(d.id);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getDeviceName(AudioObjectID device, std::string& name) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    name = d.node->description;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getManufacturer(AudioObjectID device, std::string& manufacturer) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    manufacturer = d.node->vendor;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getDefaultDevice(AudioDirection direction, AudioObjectID& device) {
    ZENT_PULSE_GUARD();
    if (OSStatus s = impl_->ready()) return s;
    for (const auto& d : impl_->devices()) {
        bool match = direction == AudioDirection::Output ? (d.isSink && d.node->name == impl_->defaultSink)
                                                         : (d.input && d.input->name == impl_->defaultSource);
        if (match) {
            device = d.id;
            return kAudioHardwareNoError;
        }
    }
    return kAudioHardwareUnspecifiedError;
}

OSStatus PulseAudioHardware::setDefaultDevice(AudioDirection direction, AudioObjectID device) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    std::string name;
    Impl::Success r;
    pa_operation* op;
    // This process's own playback on the output that is the default now stays there when the
    // loopback device becomes the default: the server would carry it along (streams follow the
    // default), and what this process plays (its speech) would be captured and sent back up to the
    // device. (The platform layer's own streams never move.)
    uint32_t keepOn = PA_INVALID_INDEX;
    std::vector<uint32_t> keep;
    if (direction == AudioDirection::Output) {
        if (!d.isSink) return kAudioHardwareBadObjectError;
        name = d.node->name;
        const Node* current = impl_->sinkNamed(impl_->defaultSink);
        if (d.node->description == kLoopbackDeviceName && current && current->name != name) {
            keepOn = current->index;
            keep = impl_->ownStreamsOn(keepOn);
        }
        op = pa_context_set_default_sink(impl_->ctx, name.c_str(), &Impl::onSuccess, &r);
        // Asked right behind the default, before anything else this connection asks (a recording
        // of the loopback device, say), and before the server's session manager acts on the new
        // default: a stream that a client moved to a device that is not the default stays there.
        for (uint32_t stream : keep) {
            if (pa_operation* o =
                    pa_context_move_sink_input_by_index(impl_->ctx, stream, keepOn, nullptr, nullptr))
                pa_operation_unref(o);
        }
    } else {
        if (!d.input) return kAudioHardwareBadObjectError;
        name = d.input->name;
        op = pa_context_set_default_source(impl_->ctx, name.c_str(), &Impl::onSuccess, &r);
    }
    if (OSStatus s = impl_->runSuccessOp(op, r)) return s;
    // Return once the server reports the new default, so that a get right after the set sees it
    // (PipeWire acknowledges before its session manager has applied the default).
    // PipeWire's pulse server, when other clients connect at that moment, can also leave a
    // connection with the old default, answering queries with it and sending no change event, until
    // the default changes again: a live connection that still has the old default after a while is
    // replaced by a fresh one, which reads the real default.
    std::string& current = direction == AudioDirection::Output ? impl_->defaultSink : impl_->defaultSource;
    auto reported = [&] { return impl_->synced && current == name; };
    const auto deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        impl_->waitFor([&] { return reported() || impl_->down; },
                       std::min(left, std::chrono::milliseconds(kStaleDefaultMs)));
        if (reported() || impl_->down) break;
        if (impl_->synced) impl_->reconnectNow();  // else a fresh connection is still coming up
    }
    if (reported()) return kAudioHardwareNoError;
    return impl_->down ? kAudioHardwareNotRunningError : kAudioHardwareUnspecifiedError;
}

OSStatus PulseAudioHardware::addDefaultDeviceListener(AudioDirection direction,
                                                      AudioObjectPropertyListenerProc proc,
                                                      void* clientData) {
    if (!proc) return kAudioHardwareIllegalOperationError;
    ZENT_PULSE_GUARD();
    // While the server is away a listener can still be added: what was last reported is the state
    // the reconnection is compared with.
    if (!impl_->everSynced) {
        if (OSStatus s = impl_->ready()) return s;
    }
    if (impl_->synced) impl_->changed();  // the state it starts from
    impl_->listeners.add(defaultKey(direction), proc, clientData);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::removeDefaultDeviceListener(AudioDirection direction,
                                                         AudioObjectPropertyListenerProc proc,
                                                         void* clientData) {
    // Only the listener table: never waits for the server or for a listener call in progress.
    return impl_->listeners.remove(defaultKey(direction), proc, clientData)
               ? kAudioHardwareNoError
               : kAudioHardwareIllegalOperationError;
}

OSStatus PulseAudioHardware::addVolumeListener(AudioObjectID device, AudioScope scope,
                                               AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!proc) return kAudioHardwareIllegalOperationError;
    ZENT_PULSE_GUARD();
    if (!impl_->everSynced) {
        if (OSStatus s = impl_->ready()) return s;
    }
    Device d;
    if (!impl_->findDevice(device, d)) return kAudioHardwareBadObjectError;
    pa_cvolume v;
    if (!Impl::sideVolume(d, scope, v)) return kAudioHardwareUnknownPropertyError;
    if (impl_->synced) impl_->changed();
    impl_->listeners.add(volumeKey(device, scope), proc, clientData);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::removeVolumeListener(AudioObjectID device, AudioScope scope,
                                                  AudioObjectPropertyListenerProc proc, void* clientData) {
    return impl_->listeners.remove(volumeKey(device, scope), proc, clientData)
               ? kAudioHardwareNoError
               : kAudioHardwareIllegalOperationError;
}

OSStatus PulseAudioHardware::getStreamFormat(AudioObjectID device, AudioScope scope,
                                             AudioStreamBasicDescription& format) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    if (scope == kAudioObjectPropertyScopeOutput && d.isSink) {
        format = formatForSpec(d.node->spec);
    } else if (scope == kAudioObjectPropertyScopeInput && d.input) {
        format = formatForSpec(d.input->spec);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getChannelCount(AudioObjectID device, AudioScope scope, uint32_t& channels) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    channels = scope == kAudioObjectPropertyScopeOutput  ? (d.isSink ? d.node->spec.channels : 0)
               : scope == kAudioObjectPropertyScopeInput ? (d.input ? d.input->spec.channels : 0)
                                                         : 0;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getNominalSampleRate(AudioObjectID device, double& rate) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    rate = d.node->spec.rate;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getAvailableSampleRates(AudioObjectID device, AudioScope,
                                                     std::vector<SampleRateRange>& rates) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    rates = {{double(d.node->spec.rate), double(d.node->spec.rate)}};
    return kAudioHardwareNoError;
}

bool PulseAudioHardware::hasVolume(AudioObjectID device, AudioScope scope, uint32_t element,
                                   VolumeKind kind) {
    if (!impl_->ml || impl_->inLoopThread()) return false;
    Impl::Lock lock(impl_->ml);
    Device d;
    pa_cvolume v;
    return impl_->lookup(device, d) == 0 && Impl::sideVolume(d, scope, v) &&
           Impl::elementExists(v, element, kind);
}

OSStatus PulseAudioHardware::isVolumeSettable(AudioObjectID device, AudioScope scope, uint32_t element,
                                              VolumeKind kind, bool& settable) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    pa_cvolume v;
    if (!Impl::sideVolume(d, scope, v) || !Impl::elementExists(v, element, kind))
        return kAudioHardwareUnknownPropertyError;
    settable = true;  // the server's software volume is always there
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getVolume(AudioObjectID device, AudioScope scope, uint32_t element,
                                       VolumeKind kind, float& value) {
    ZENT_PULSE_GUARD();
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    pa_cvolume v;
    if (!Impl::sideVolume(d, scope, v) || !Impl::elementExists(v, element, kind))
        return kAudioHardwareUnknownPropertyError;
    pa_volume_t raw = element == 0 ? pa_cvolume_avg(&v) : v.values[element - 1];
    value = kind == VolumeKind::Decibels ? toDecibels(raw) : toScalar(raw);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::setVolume(AudioObjectID device, AudioScope scope, uint32_t element,
                                       VolumeKind kind, float value) {
    ZENT_PULSE_GUARD();
    if (std::isnan(value)) return kAudioHardwareIllegalOperationError;
    Device d;
    if (OSStatus s = impl_->lookup(device, d)) return s;
    pa_cvolume v;
    if (!Impl::sideVolume(d, scope, v) || !Impl::elementExists(v, element, kind))
        return kAudioHardwareUnknownPropertyError;
    pa_volume_t raw = kind == VolumeKind::Decibels ? fromDecibels(value) : fromScalar(value);
    if (element == 0) {
        pa_cvolume_set(&v, v.channels, raw);
    } else {
        v.values[element - 1] = raw;
    }
    bool output = scope == kAudioObjectPropertyScopeOutput;
    uint32_t index = output ? d.node->index : d.input->index;
    Impl::Success r;
    pa_operation* op =
        output ? pa_context_set_sink_volume_by_index(impl_->ctx, index, &v, &Impl::onSuccess, &r)
               : pa_context_set_source_volume_by_index(impl_->ctx, index, &v, &Impl::onSuccess, &r);
    if (OSStatus s = impl_->runSuccessOp(op, r)) return s;
    // As with defaults: return once the server reports the new volume.
    impl_->waitFor([&] {
        Device now;
        pa_cvolume cur;
        return !impl_->synced || !impl_->findDevice(device, now) || !Impl::sideVolume(now, scope, cur) ||
               pa_cvolume_equal(&cur, &v);
    });
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID device, AudioDirection direction,
                                            AudioDeviceIOProc proc, void* clientData,
                                            AudioDeviceIOProcID& id) {
    if (!proc) return kAudioHardwareIllegalOperationError;
    ZENT_PULSE_GUARD();
    return impl_->streams.create(device, direction, proc, clientData, id);
}

OSStatus PulseAudioHardware::startIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    ZENT_PULSE_GUARD();
    return impl_->streams.start(device, id);
}

OSStatus PulseAudioHardware::stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    ZENT_PULSE_GUARD();
    return impl_->streams.stop(device, id);
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    ZENT_PULSE_GUARD();
    return impl_->streams.destroy(device, id);
}

OSStatus PulseAudioHardware::getWritableLinearPCMFormatsSize(uint32_t& byteSize) {
    byteSize = uint32_t(standardWritableLinearPCMFormats().size() * sizeof(AudioStreamBasicDescription));
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getWritableLinearPCMFormats(std::vector<AudioStreamBasicDescription>& formats) {
    formats = standardWritableLinearPCMFormats();
    return kAudioHardwareNoError;
}

bool PulseAudioHardware::isInstalled() {
    if (!impl_->ml || impl_->inLoopThread()) return false;
    Impl::Lock lock(impl_->ml);
    return impl_->ready() == kAudioHardwareNoError && impl_->hasLoopbackSink();
}

OSStatus PulseAudioHardware::install() {
    ZENT_PULSE_GUARD();
    if (OSStatus s = impl_->ready()) return s;
    if (impl_->hasLoopbackSink()) return kAudioHardwareNoError;
    struct Loaded {
        bool done = false;
        uint32_t index = PA_INVALID_INDEX;
    } r;
    pa_operation* op = pa_context_load_module(
        impl_->ctx, "module-null-sink", kLoopbackModuleArgs,
        [](pa_context*, uint32_t idx, void* u) {
            auto* r = static_cast<Loaded*>(u);
            r->index = idx;
            r->done = true;
        },
        &r);
    if (!op) return kAudioHardwareUnspecifiedError;
    if (!impl_->complete(op, [&] { return r.done; })) return kAudioHardwareNotRunningError;
    if (r.index == PA_INVALID_INDEX) return kAudioHardwareUnspecifiedError;
    impl_->provisioned = true;
    // Return once the device and its input side are in the table, so that the caller finds them
    // right away.
    if (!impl_->waitFor([&] { return !impl_->synced || impl_->loopbackComplete(); }) || !impl_->synced)
        return kAudioHardwareNotRunningError;
    return kAudioHardwareNoError;
}

}  // namespace zent::pal
