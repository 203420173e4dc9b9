#include "zent/pal/pulse_audio_hardware.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "listener_registry.h"

namespace zent::pal {
namespace {

constexpr uint32_t kMaxIndex = 0x00FFFFFF;

bool isSinkId(AudioObjectID id) { return (id & 0xFF000000u) == kPulseSinkIdBase; }
bool isSourceId(AudioObjectID id) { return (id & 0xFF000000u) == kPulseSourceIdBase; }

// A snapshot of a sink or source: what the device model needs of it.
struct DeviceInfo {
    AudioObjectID id = 0;
    bool isSink = false;
    uint32_t index = PA_INVALID_INDEX;
    std::string name;       // the server's name (the sink's, or the source's)
    std::string inputName;  // source to record from: the sink's monitor, or the source itself
    uint32_t inputIndex = PA_INVALID_INDEX;
    std::string description;  // what users see
    std::string vendor;
    pa_sample_spec spec{};
    pa_channel_map map{};
    pa_cvolume outputVolume{};  // sink volume
    pa_cvolume inputVolume{};   // monitor or source volume
    bool inputVolumeKnown = false;
};

// The format streams use for a device: its own when it is linear PCM we handle, else float32.
pa_sample_format_t streamSampleFormat(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return f;
        default:
            return PA_SAMPLE_FLOAT32LE;
    }
}

AudioStreamBasicDescription formatForSpec(const pa_sample_spec& spec) {
    pa_sample_format_t f = streamSampleFormat(spec.format);
    bool big =
        f == PA_SAMPLE_S16BE || f == PA_SAMPLE_S24BE || f == PA_SAMPLE_S32BE || f == PA_SAMPLE_FLOAT32BE;
    bool isFloat = f == PA_SAMPLE_FLOAT32LE || f == PA_SAMPLE_FLOAT32BE;
    uint32_t bits = (f == PA_SAMPLE_S16LE || f == PA_SAMPLE_S16BE)   ? 16
                    : (f == PA_SAMPLE_S24LE || f == PA_SAMPLE_S24BE) ? 24
                                                                     : 32;
    return makeLinearPCMFormat(spec.rate, spec.channels, bits, isFloat, big);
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

}  // namespace

struct IOProcRecord {
    PulseAudioHardware::Impl* impl = nullptr;
    AudioObjectID device = 0;
    AudioDirection direction = AudioDirection::Input;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    pa_stream* stream = nullptr;
    pa_context* streamContext = nullptr;  // the context the stream belongs to
    AudioStreamBasicDescription format{};
    double sampleTime = 0;
};

struct PulseAudioHardware::Impl {
    Options options;
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;  // guarded by the main loop lock, as is everything below up to the listeners
    bool connecting = false;
    std::string defaultSink, defaultSource;
    bool defaultsKnown = false;
    std::map<uint64_t, pa_cvolume> volumes;  // last seen volume per (device, side)
    std::map<AudioDeviceIOProcID, std::unique_ptr<IOProcRecord>> procs;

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

    // Waits (main loop lock held) until done() or the timeout.
    bool waitFor(const std::function<bool()>& done) {
        if (done()) return true;
        struct Timer {
            pa_threaded_mainloop* ml;
            bool fired = false;
        } timer{ml};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(options.timeout.count()) * PA_USEC_PER_MSEC);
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

    // Runs an operation to completion (lock held). Cancels it when the server does not answer.
    static void signalLoop(void* u);
    bool complete(pa_operation* op, const std::function<bool()>& done) {
        if (!op) return false;
        // Wake the waiter when the operation ends (its callbacks have all run by then).
        pa_operation_set_state_callback(
            op, [](pa_operation*, void* u) { signalLoop(u); }, this);
        bool ok = waitFor([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok && done();
    }

    void dropContext() {
        // Streams die with their context; their records stay and can be started again later.
        for (auto& [id, rec] : procs) {
            if (rec->stream && rec->streamContext == ctx) detachStream(*rec);
        }
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
        // The last defaults and volumes seen stay: they are what the first answers of the next
        // connection are compared with, so a change across a reconnection is heard, once.
    }

    // Makes sure a ready connection exists (lock held).
    OSStatus connect() {
        // Another caller may be connecting while the lock is released in its wait: let it finish
        // rather than tearing down the context it waits on.
        if (connecting && !waitFor([&] { return !connecting; })) return kAudioHardwareNotRunningError;
        if (ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY) return kAudioHardwareNoError;
        connecting = true;
        OSStatus status = connectLocked();
        connecting = false;
        pa_threaded_mainloop_signal(ml, 0);
        return status;
    }

    OSStatus connectLocked() {
        dropContext();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "zENTROK");
        ctx = pa_context_new_with_proplist(api, "zENTROK", props);
        pa_proplist_free(props);
        if (!ctx) return kAudioHardwareNotRunningError;
        pa_context_set_state_callback(
            ctx, [](pa_context*, void* u) { signalLoop(u); }, this);
        if (pa_context_connect(ctx, options.server.empty() ? nullptr : options.server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            return kAudioHardwareNotRunningError;
        }
        bool ready = waitFor([&] {
            pa_context_state_t s = pa_context_get_state(ctx);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!ready || pa_context_get_state(ctx) != PA_CONTEXT_READY) {
            dropContext();
            return kAudioHardwareNotRunningError;
        }
        pa_context_set_subscribe_callback(ctx, &Impl::onServerEvent, this);
        pa_operation* op = pa_context_subscribe(
            ctx,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                   PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr);
        if (op) pa_operation_unref(op);
        refreshWatchedState();
        return kAudioHardwareNoError;
    }

    // After a reconnection: compare what listeners watch with the server's state now, so that a
    // change made while the connection was down is reported, and later events start from here.
    void refreshWatchedState() {
        bool volumeListeners = false;
        for (uint64_t key : listeners.keys()) volumeListeners = volumeListeners || key > 1;
        if (defaultsKnown) {
            std::string sink, source;
            if (queryDefaults(sink, source)) noteDefaults(sink, source);
        }
        if (volumes.empty()) return;
        std::vector<DeviceInfo> all;
        if (!volumeListeners || listDevicesConnected(all) != kAudioHardwareNoError) {
            volumes.clear();
            return;
        }
        std::map<uint64_t, pa_cvolume> before;
        before.swap(volumes);
        for (const auto& d : all) {
            for (AudioScope scope : {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
                pa_cvolume v;
                if (!sideVolume(d, scope, v)) continue;
                auto it = before.find(volumeKey(d.id, scope));
                if (it != before.end()) volumes[it->first] = it->second;
                noteVolume(d.id, scope, v);
            }
        }
    }

    // ---- queries (lock held, connected) -------------------------------------------------------

    struct ServerDefaults {
        bool done = false;
        std::string sink, source;
    };

    bool queryDefaults(std::string& sink, std::string& source) {
        ServerDefaults r;
        pa_operation* op = pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* i, void* u) {
                auto* r = static_cast<ServerDefaults*>(u);
                if (i) {
                    r->sink = i->default_sink_name ? i->default_sink_name : "";
                    r->source = i->default_source_name ? i->default_source_name : "";
                }
                r->done = true;
            },
            &r);
        if (!complete(op, [&] { return r.done; })) return false;
        sink = r.sink;
        source = r.source;
        return true;
    }

    static void fillFromSink(DeviceInfo& d, const pa_sink_info* i) {
        d.id = kPulseSinkIdBase + i->index;
        d.isSink = true;
        d.index = i->index;
        d.name = i->name ? i->name : "";
        d.inputName = i->monitor_source_name ? i->monitor_source_name : "";
        d.inputIndex = i->monitor_source;
        d.description = i->description && *i->description ? i->description : d.name;
        const char* vendor = pa_proplist_gets(i->proplist, "device.vendor.name");
        d.vendor = vendor ? vendor : "";
        d.spec = i->sample_spec;
        d.map = i->channel_map;
        d.outputVolume = i->volume;
    }

    static void fillFromSource(DeviceInfo& d, const pa_source_info* i) {
        d.id = kPulseSourceIdBase + i->index;
        d.isSink = false;
        d.index = i->index;
        d.name = i->name ? i->name : "";
        d.inputName = d.name;
        d.inputIndex = i->index;
        d.description = i->description && *i->description ? i->description : d.name;
        const char* vendor = pa_proplist_gets(i->proplist, "device.vendor.name");
        d.vendor = vendor ? vendor : "";
        d.spec = i->sample_spec;
        d.map = i->channel_map;
        d.inputVolume = i->volume;
        d.inputVolumeKnown = true;
    }

    struct ListResult {
        bool done = false;
        std::vector<DeviceInfo> devices;
        std::map<uint32_t, pa_cvolume> monitorVolumes;  // source index -> volume, for monitors
    };

    // Every device, sinks first, each group by index; monitors give their volume to their sink.
    OSStatus listDevices(std::vector<DeviceInfo>& out) {
        if (OSStatus s = connect()) return s;
        return listDevicesConnected(out);
    }

    OSStatus listDevicesConnected(std::vector<DeviceInfo>& out) {
        ListResult sinks, sources;
        pa_operation* op = pa_context_get_sink_info_list(
            ctx,
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                auto* r = static_cast<ListResult*>(u);
                if (eol) {
                    r->done = true;
                    return;
                }
                if (!i || i->index > kMaxIndex) return;
                DeviceInfo d;
                fillFromSink(d, i);
                r->devices.push_back(d);
            },
            &sinks);
        if (!complete(op, [&] { return sinks.done; })) return kAudioHardwareNotRunningError;
        op = pa_context_get_source_info_list(
            ctx,
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
                auto* r = static_cast<ListResult*>(u);
                if (eol) {
                    r->done = true;
                    return;
                }
                if (!i || i->index > kMaxIndex) return;
                if (i->monitor_of_sink != PA_INVALID_INDEX) {
                    r->monitorVolumes[i->index] = i->volume;
                    return;
                }
                DeviceInfo d;
                fillFromSource(d, i);
                r->devices.push_back(d);
            },
            &sources);
        if (!complete(op, [&] { return sources.done; })) return kAudioHardwareNotRunningError;
        for (auto& d : sinks.devices) {
            auto it = sources.monitorVolumes.find(d.inputIndex);
            if (it != sources.monitorVolumes.end()) {
                d.inputVolume = it->second;
                d.inputVolumeKnown = true;
            }
        }
        auto byIndex = [](const DeviceInfo& a, const DeviceInfo& b) { return a.index < b.index; };
        std::sort(sinks.devices.begin(), sinks.devices.end(), byIndex);
        std::sort(sources.devices.begin(), sources.devices.end(), byIndex);
        out = std::move(sinks.devices);
        out.insert(out.end(), sources.devices.begin(), sources.devices.end());
        return kAudioHardwareNoError;
    }

    OSStatus findDevice(AudioObjectID id, DeviceInfo& out) {
        if (id == kAudioObjectUnknown || id == kAudioDeviceNotFound || (!isSinkId(id) && !isSourceId(id)))
            return kAudioHardwareBadObjectError;
        std::vector<DeviceInfo> all;
        if (OSStatus s = listDevices(all)) return s;
        for (auto& d : all) {
            if (d.id == id) {
                out = d;
                return kAudioHardwareNoError;
            }
        }
        return kAudioHardwareBadObjectError;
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

    // ---- events (main loop thread, lock held) -------------------------------------------------

    void post(const Notification& n) {
        std::lock_guard lock(queueMutex);
        queue.push_back(n);
        queueCv.notify_all();
    }

    void noteDefaults(const std::string& sink, const std::string& source) {
        if (!defaultsKnown) {
            defaultSink = sink;
            defaultSource = source;
            defaultsKnown = true;
            return;
        }
        if (sink != defaultSink) {
            defaultSink = sink;
            post({defaultKey(AudioDirection::Output),
                  kAudioObjectSystemObject,
                  {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0}});
        }
        if (source != defaultSource) {
            defaultSource = source;
            post({defaultKey(AudioDirection::Input),
                  kAudioObjectSystemObject,
                  {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0}});
        }
    }

    void noteVolume(AudioObjectID device, AudioScope scope, const pa_cvolume& v) {
        uint64_t key = volumeKey(device, scope);
        auto it = volumes.find(key);
        if (it == volumes.end()) {
            volumes[key] = v;
            return;
        }
        if (pa_cvolume_equal(&it->second, &v)) return;
        it->second = v;
        post({key, device, {kAudioHardwareServiceDeviceProperty_VirtualMainVolume, scope, 0}});
    }

    static void onServerEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* u) {
        auto* self = static_cast<Impl*>(u);
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
        pa_operation* op = nullptr;
        switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SERVER:
                op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* i, void* u) {
                        if (!i) return;
                        static_cast<Impl*>(u)->noteDefaults(
                            i->default_sink_name ? i->default_sink_name : "",
                            i->default_source_name ? i->default_source_name : "");
                    },
                    self);
                break;
            case PA_SUBSCRIPTION_EVENT_SINK:
                op = pa_context_get_sink_info_by_index(
                    c, index,
                    [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                        if (eol || !i || i->index > kMaxIndex) return;
                        static_cast<Impl*>(u)->noteVolume(kPulseSinkIdBase + i->index,
                                                          kAudioObjectPropertyScopeOutput, i->volume);
                    },
                    self);
                break;
            case PA_SUBSCRIPTION_EVENT_SOURCE:
                op = pa_context_get_source_info_by_index(
                    c, index,
                    [](pa_context*, const pa_source_info* i, int eol, void* u) {
                        if (eol || !i || i->index > kMaxIndex) return;
                        bool monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                        if (monitor && i->monitor_of_sink > kMaxIndex) return;
                        AudioObjectID id =
                            monitor ? kPulseSinkIdBase + i->monitor_of_sink : kPulseSourceIdBase + i->index;
                        static_cast<Impl*>(u)->noteVolume(id, kAudioObjectPropertyScopeInput, i->volume);
                    },
                    self);
                break;
            default:
                break;
        }
        if (op) pa_operation_unref(op);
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

    // ---- streams (lock held) ------------------------------------------------------------------

    void detachStream(IOProcRecord& rec) {
        if (!rec.stream) return;
        pa_stream_set_read_callback(rec.stream, nullptr, nullptr);
        pa_stream_set_write_callback(rec.stream, nullptr, nullptr);
        pa_stream_set_state_callback(rec.stream, nullptr, nullptr);
        if (pa_stream_get_state(rec.stream) == PA_STREAM_READY ||
            pa_stream_get_state(rec.stream) == PA_STREAM_CREATING)
            pa_stream_disconnect(rec.stream);
        pa_stream_unref(rec.stream);
        rec.stream = nullptr;
        rec.streamContext = nullptr;
    }

    static uint64_t nowNs() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    }

    static void onRead(pa_stream* s, size_t, void* u) {
        auto* rec = static_cast<IOProcRecord*>(u);
        for (;;) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            if (data) {
                AudioTimeStamp ts{rec->sampleTime, nowNs()};
                AudioBufferList list{1,
                                     {{rec->format.mChannelsPerFrame, uint32_t(n), const_cast<void*>(data)}}};
                rec->proc(rec->device, &ts, &list, &ts, nullptr, nullptr, rec->clientData);
                if (rec->format.mBytesPerFrame) rec->sampleTime += double(n / rec->format.mBytesPerFrame);
            }
            pa_stream_drop(s);
            if (!rec->stream) return;  // stopped from inside the procedure is refused, but be safe
        }
    }

    static void onWrite(pa_stream* s, size_t nbytes, void* u) {
        auto* rec = static_cast<IOProcRecord*>(u);
        uint32_t frame = rec->format.mBytesPerFrame ? rec->format.mBytesPerFrame : 1;
        while (nbytes >= frame) {
            void* buf = nullptr;
            size_t n = nbytes;
            if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf) return;
            n = std::min(n, nbytes);
            n -= n % frame;
            if (n == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            std::memset(buf, 0, n);
            AudioTimeStamp ts{rec->sampleTime, nowNs()};
            AudioBufferList list{1, {{rec->format.mChannelsPerFrame, uint32_t(n), buf}}};
            rec->proc(rec->device, &ts, nullptr, nullptr, &list, &ts, rec->clientData);
            rec->sampleTime += double(n / frame);
            if (pa_stream_write(s, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= n;
        }
    }

    OSStatus startStream(IOProcRecord& rec) {
        DeviceInfo d;
        if (OSStatus s = findDevice(rec.device, d))
            return s == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : s;
        pa_sample_spec spec = d.spec;
        spec.format = streamSampleFormat(spec.format);
        rec.format = formatForSpec(d.spec);
        rec.sampleTime = 0;
        pa_stream* s = pa_stream_new(
            ctx, rec.direction == AudioDirection::Input ? "zENTROK record" : "zENTROK play", &spec, &d.map);
        if (!s) return kAudioHardwareUnspecifiedError;
        rec.stream = s;
        rec.streamContext = ctx;
        pa_stream_set_state_callback(
            s, [](pa_stream*, void* u) { signalLoop(u); }, this);
        // Small buffers (10 ms fragments) keep the latency near what a device callback gives.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.fragsize = uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
        attr.tlength = uint32_t(pa_usec_to_bytes(40 * PA_USEC_PER_MSEC, &spec));
        attr.minreq = uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int rc;
        if (rec.direction == AudioDirection::Input) {
            pa_stream_set_read_callback(s, &Impl::onRead, &rec);
            rc = pa_stream_connect_record(s, d.inputName.c_str(), &attr, flags);
        } else {
            pa_stream_set_write_callback(s, &Impl::onWrite, &rec);
            rc = pa_stream_connect_playback(s, d.name.c_str(), &attr, flags, nullptr, nullptr);
        }
        // Our own reference: the context may be dropped (server gone) while the lock is released.
        pa_stream_ref(s);
        bool ready = rc == 0 && waitFor([&] {
                         pa_stream_state_t st = pa_stream_get_state(s);
                         return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                     });
        bool ok = ready && rec.stream == s && pa_stream_get_state(s) == PA_STREAM_READY;
        pa_stream_unref(s);
        if (!ok) {
            if (rec.stream == s) detachStream(rec);
            return ready ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
        }
        return kAudioHardwareNoError;
    }

    // ---- volume helpers (lock held) -----------------------------------------------------------

    // The volume of one side, or false when the device has no such side.
    static bool sideVolume(const DeviceInfo& d, AudioScope scope, pa_cvolume& v) {
        if (scope == kAudioObjectPropertyScopeOutput && d.isSink) {
            v = d.outputVolume;
            return true;
        }
        if (scope == kAudioObjectPropertyScopeInput && d.inputVolumeKnown) {
            v = d.inputVolume;
            return true;
        }
        return false;
    }

    static bool elementExists(const pa_cvolume& v, uint32_t element, VolumeKind kind) {
        if (kind == VolumeKind::VirtualMain) return element == 0;
        return element <= v.channels;
    }
};

void PulseAudioHardware::Impl::signalLoop(void* u) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(u)->ml, 0);
}

// -----------------------------------------------------------------------------------------------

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
            for (auto& [id, rec] : impl_->procs) impl_->detachStream(*rec);
            impl_->dropContext();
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
        if (impl_->connect()) return false;
        std::string a, b;
        // Two round trips: the first lets every event already sent arrive (and its look-up be
        // sent), the second brings back the answers to those look-ups.
        if (!impl_->queryDefaults(a, b) || !impl_->queryDefaults(a, b)) return false;
    }
    std::unique_lock q(impl_->queueMutex);
    return impl_->queueCv.wait_for(q, impl_->options.timeout,
                                   [&] { return impl_->queue.empty() && !impl_->delivering; });
}

OSStatus PulseAudioHardware::getDevices(std::vector<AudioObjectID>& devices) {
    ZENT_PULSE_GUARD();
    std::vector<DeviceInfo> all;
    if (OSStatus s = impl_->listDevices(all)) return s;
    devices.clear();
    for (const auto& d : all) devices.push_back(d.id);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getDeviceName(AudioObjectID device, std::string& name) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    name = d.description;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getManufacturer(AudioObjectID device, std::string& manufacturer) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    manufacturer = d.vendor;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getDefaultDevice(AudioDirection direction, AudioObjectID& device) {
    ZENT_PULSE_GUARD();
    std::vector<DeviceInfo> all;
    if (OSStatus s = impl_->listDevices(all)) return s;
    std::string sink, source;
    if (!impl_->queryDefaults(sink, source)) return kAudioHardwareNotRunningError;
    impl_->noteDefaults(sink, source);
    for (const auto& d : all) {
        bool match =
            direction == AudioDirection::Output ? (d.isSink && d.name == sink) : (d.inputName == source);
        if (match) {
            device = d.id;
            return kAudioHardwareNoError;
        }
    }
    return kAudioHardwareUnspecifiedError;
}

OSStatus PulseAudioHardware::setDefaultDevice(AudioDirection direction, AudioObjectID device) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    Impl::Success r;
    pa_operation* op;
    if (direction == AudioDirection::Output) {
        if (!d.isSink) return kAudioHardwareBadObjectError;
        op = pa_context_set_default_sink(impl_->ctx, d.name.c_str(), &Impl::onSuccess, &r);
    } else {
        if (d.inputName.empty()) return kAudioHardwareBadObjectError;
        op = pa_context_set_default_source(impl_->ctx, d.inputName.c_str(), &Impl::onSuccess, &r);
    }
    return impl_->runSuccessOp(op, r);
}

OSStatus PulseAudioHardware::addDefaultDeviceListener(AudioDirection direction,
                                                      AudioObjectPropertyListenerProc proc,
                                                      void* clientData) {
    if (!proc) return kAudioHardwareIllegalOperationError;
    ZENT_PULSE_GUARD();
    if (OSStatus s = impl_->connect()) return s;
    if (!impl_->defaultsKnown) {
        std::string sink, source;
        if (!impl_->queryDefaults(sink, source)) return kAudioHardwareNotRunningError;
        impl_->noteDefaults(sink, source);
    }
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
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    pa_cvolume v;
    if (!Impl::sideVolume(d, scope, v)) return kAudioHardwareUnknownPropertyError;
    impl_->volumes.emplace(volumeKey(device, scope), v);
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
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    bool has = scope == kAudioObjectPropertyScopeOutput ? d.isSink : scope == kAudioObjectPropertyScopeInput;
    if (!has) return kAudioHardwareUnknownPropertyError;
    format = formatForSpec(d.spec);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getChannelCount(AudioObjectID device, AudioScope scope, uint32_t& channels) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    bool has = scope == kAudioObjectPropertyScopeOutput ? d.isSink : scope == kAudioObjectPropertyScopeInput;
    channels = has ? d.spec.channels : 0;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getNominalSampleRate(AudioObjectID device, double& rate) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    rate = d.spec.rate;
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getAvailableSampleRates(AudioObjectID device, AudioScope,
                                                     std::vector<SampleRateRange>& rates) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    rates = {{double(d.spec.rate), double(d.spec.rate)}};
    return kAudioHardwareNoError;
}

bool PulseAudioHardware::hasVolume(AudioObjectID device, AudioScope scope, uint32_t element,
                                   VolumeKind kind) {
    if (!impl_->ml || impl_->inLoopThread()) return false;
    Impl::Lock lock(impl_->ml);
    DeviceInfo d;
    pa_cvolume v;
    return impl_->findDevice(device, d) == 0 && Impl::sideVolume(d, scope, v) &&
           Impl::elementExists(v, element, kind);
}

OSStatus PulseAudioHardware::isVolumeSettable(AudioObjectID device, AudioScope scope, uint32_t element,
                                              VolumeKind kind, bool& settable) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    pa_cvolume v;
    if (!Impl::sideVolume(d, scope, v) || !Impl::elementExists(v, element, kind))
        return kAudioHardwareUnknownPropertyError;
    settable = true;  // the server's software volume is always there
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getVolume(AudioObjectID device, AudioScope scope, uint32_t element,
                                       VolumeKind kind, float& value) {
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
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
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d)) return s;
    pa_cvolume v;
    if (!Impl::sideVolume(d, scope, v) || !Impl::elementExists(v, element, kind))
        return kAudioHardwareUnknownPropertyError;
    pa_volume_t raw = kind == VolumeKind::Decibels ? fromDecibels(value) : fromScalar(value);
    if (element == 0) {
        pa_cvolume_set(&v, v.channels, raw);
    } else {
        v.values[element - 1] = raw;
    }
    Impl::Success r;
    pa_operation* op;
    if (scope == kAudioObjectPropertyScopeOutput) {
        op = pa_context_set_sink_volume_by_index(impl_->ctx, d.index, &v, &Impl::onSuccess, &r);
    } else {
        op = pa_context_set_source_volume_by_index(impl_->ctx, d.inputIndex, &v, &Impl::onSuccess, &r);
    }
    return impl_->runSuccessOp(op, r);
}

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID device, AudioDirection direction,
                                            AudioDeviceIOProc proc, void* clientData,
                                            AudioDeviceIOProcID& id) {
    if (!proc) return kAudioHardwareIllegalOperationError;
    ZENT_PULSE_GUARD();
    DeviceInfo d;
    if (OSStatus s = impl_->findDevice(device, d))
        return s == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : s;
    if (direction == AudioDirection::Output && !d.isSink) return kAudioHardwareIllegalOperationError;
    auto rec = std::make_unique<IOProcRecord>();
    rec->impl = impl_.get();
    rec->device = device;
    rec->direction = direction;
    rec->proc = proc;
    rec->clientData = clientData;
    id = reinterpret_cast<AudioDeviceIOProcID>(rec.get());
    impl_->procs[id] = std::move(rec);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::startIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    ZENT_PULSE_GUARD();
    auto it = impl_->procs.find(id);
    if (it == impl_->procs.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    IOProcRecord& rec = *it->second;
    if (rec.stream && rec.streamContext == impl_->ctx && pa_stream_get_state(rec.stream) == PA_STREAM_READY)
        return kAudioHardwareNoError;
    impl_->detachStream(rec);
    if (OSStatus s = impl_->connect()) return s;
    return impl_->startStream(rec);
}

OSStatus PulseAudioHardware::stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    ZENT_PULSE_GUARD();
    auto it = impl_->procs.find(id);
    if (it == impl_->procs.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    // Stream callbacks run on the main loop thread with the lock held: once detached here, the
    // procedure cannot be running and will not run again.
    impl_->detachStream(*it->second);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    ZENT_PULSE_GUARD();
    auto it = impl_->procs.find(id);
    if (it == impl_->procs.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    impl_->detachStream(*it->second);
    impl_->procs.erase(it);
    return kAudioHardwareNoError;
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
    std::vector<AudioObjectID> ids;
    if (getDevices(ids)) return false;
    for (AudioObjectID id : ids) {
        std::string name;
        if (isSinkId(id) && getDeviceName(id, name) == 0 && name == kLoopbackDeviceName) return true;
    }
    return false;
}

OSStatus PulseAudioHardware::install() {
    if (isInstalled()) return kAudioHardwareNoError;
    ZENT_PULSE_GUARD();
    if (OSStatus s = impl_->connect()) return s;
    struct Loaded {
        bool done = false;
        uint32_t index = PA_INVALID_INDEX;
    } r;
    pa_operation* op = pa_context_load_module(
        impl_->ctx, "module-null-sink",
        "sink_name=zentrok_audio_device sink_properties='device.description=\"zENTROK Audio Device\"'",
        [](pa_context*, uint32_t idx, void* u) {
            auto* r = static_cast<Loaded*>(u);
            r->index = idx;
            r->done = true;
        },
        &r);
    if (!op) return kAudioHardwareUnspecifiedError;
    if (!impl_->complete(op, [&] { return r.done; })) return kAudioHardwareNotRunningError;
    return r.index == PA_INVALID_INDEX ? kAudioHardwareUnspecifiedError : kAudioHardwareNoError;
}

}  // namespace zent::pal
