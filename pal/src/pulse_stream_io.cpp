#include "pulse_stream_io.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace zent::pal::detail {
namespace {

// The drivers of PulseAudio's null sink and null source (see beginStream).
constexpr const char* kPulseNullSinkDriver = "module-null-sink.c";
constexpr const char* kPulseNullSourceDriver = "module-null-source.c";

// A record stream starts with short fragments, so that its first audio reaches the procedure within
// tens of milliseconds of the start; once this much audio has come, it asks for the steady ones.
// Every fragment, and every request of a playback stream, wakes this process's main loop (and the
// IO procedure); a wake-up costs more CPU than the audio it carries, so the steady size trades CPU
// against how late the play-through of a captured sound output is heard (from 40 ms to 60 ms: the
// main loop's CPU a sixth to a third lower, the play-through heard 40 to 90 ms later).
constexpr int kFirstFragmentMs = 10;
constexpr int kFragmentMs = 60;
constexpr double kFirstFragmentsMs = 100;
// Playback keeps this much more than one request queued: the time the procedure has to answer a
// request before the output runs dry.
constexpr int kPlaybackMarginMs = 40;

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

// ---- procedures (caller's thread, lock held) ----------------------------------------------------

OSStatus PulseStreamIO::create(AudioObjectID device, AudioDirection direction, AudioDeviceIOProc proc,
                               void* clientData, AudioDeviceIOProcID& id) {
    Device d;
    if (OSStatus s = host_.lookup(device, d))
        return s == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : s;
    if (direction == AudioDirection::Output && !d.isSink) return kAudioHardwareIllegalOperationError;
    if (direction == AudioDirection::Input && !d.input) return kAudioHardwareIllegalOperationError;
    auto rec = std::make_unique<IOProcRecord>();
    rec->io = this;
    rec->device = device;
    rec->direction = direction;
    rec->proc = proc;
    rec->clientData = clientData;
    const Node& side = direction == AudioDirection::Input ? *d.input : *d.node;
    rec->spec = side.spec;
    rec->spec.format = streamSampleFormat(side.spec.format);
    rec->map = side.map;
    rec->format = formatForSpec(side.spec);
    id = reinterpret_cast<AudioDeviceIOProcID>(rec.get());
    procs_[id] = std::move(rec);
    return kAudioHardwareNoError;
}

OSStatus PulseStreamIO::start(AudioObjectID device, AudioDeviceIOProcID id) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    IOProcRecord& rec = *it->second;
    if (rec.stream && pa_stream_get_state(rec.stream) == PA_STREAM_READY) return kAudioHardwareNoError;
    detachStream(rec);
    Device d;
    if (OSStatus s = host_.lookup(device, d))
        return s == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : s;
    if (OSStatus s = beginStream(rec, d)) return s;
    pa_stream* s = rec.stream;
    pa_stream_ref(s);  // ours: the stream may be let go of while the lock is released in the wait
    bool ready = host_.waitFor([&] {
        pa_stream_state_t st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    bool ok = ready && rec.stream == s && pa_stream_get_state(s) == PA_STREAM_READY;
    pa_stream_unref(s);
    if (!ok) {
        if (rec.stream == s) detachStream(rec);
        if (!ready) host_.lose();
        return ready ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
    }
    rec.started = true;
    return kAudioHardwareNoError;
}

OSStatus PulseStreamIO::stop(AudioObjectID device, AudioDeviceIOProcID id) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    // Stream callbacks run on the main loop thread with the lock held: once detached here, the
    // procedure cannot be running and will not run again.
    detachStream(*it->second);
    it->second->started = false;
    return kAudioHardwareNoError;
}

OSStatus PulseStreamIO::destroy(AudioObjectID device, AudioDeviceIOProcID id) {
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    detachStream(*it->second);
    procs_.erase(it);
    return kAudioHardwareNoError;
}

// ---- the connection's events (lock held) --------------------------------------------------------

void PulseStreamIO::detachAll() {
    for (auto& [id, rec] : procs_) detachStream(*rec);
}

void PulseStreamIO::restartStarted() {
    for (auto& [id, rec] : procs_) {
        if (!rec->started || rec->stream) continue;
        Device d;
        if (!host_.findDevice(rec->device, d) || beginStream(*rec, d) != kAudioHardwareNoError)
            rec->started = false;
    }
}

void PulseStreamIO::deviceGone(AudioObjectID device) {
    for (auto& [pid, rec] : procs_) {
        if (rec->device != device) continue;
        detachStream(*rec);
        rec->started = false;
    }
}

// ---- streams (lock held) ------------------------------------------------------------------------

void PulseStreamIO::detachStream(IOProcRecord& rec) {
    if (!rec.stream) return;
    pa_stream_set_read_callback(rec.stream, nullptr, nullptr);
    pa_stream_set_write_callback(rec.stream, nullptr, nullptr);
    pa_stream_set_state_callback(rec.stream, nullptr, nullptr);
    if (pa_stream_get_state(rec.stream) == PA_STREAM_READY ||
        pa_stream_get_state(rec.stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(rec.stream);
    pa_stream_unref(rec.stream);
    rec.stream = nullptr;
}

void PulseStreamIO::onRead(pa_stream* s, size_t, void* u) {
    auto* rec = static_cast<IOProcRecord*>(u);
    for (;;) {
        const void* data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
        if (data) {
            AudioTimeStamp ts{rec->sampleTime, nowNs()};
            AudioBufferList list{1, {{rec->format.mChannelsPerFrame, uint32_t(n), const_cast<void*>(data)}}};
            rec->proc(rec->device, &ts, &list, &ts, nullptr, nullptr, rec->clientData);
            if (rec->format.mBytesPerFrame) rec->sampleTime += double(n / rec->format.mBytesPerFrame);
        }
        pa_stream_drop(s);
        if (!rec->stream) return;
        if (!rec->steadyFragments && rec->sampleTime * 1000 >= kFirstFragmentsMs * rec->format.mSampleRate) {
            rec->steadyFragments = true;
            pa_buffer_attr attr;
            attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
            attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &rec->spec));
            // No answer is awaited: a server that keeps the short fragments costs CPU, nothing else.
            if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr))
                pa_operation_unref(op);
        }
    }
}

void PulseStreamIO::onWrite(pa_stream* s, size_t nbytes, void* u) {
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

void PulseStreamIO::onStreamState(pa_stream* s, void* u) {
    auto* rec = static_cast<IOProcRecord*>(u);
    PulseStreamIO* self = rec->io;
    if (rec->stream == s && pa_stream_get_state(s) == PA_STREAM_READY && rec->wakeSink != PA_INVALID_INDEX) {
        // PulseAudio's null sink, while nobody asks it for short latency, renders blocks of up
        // to two seconds and plans the next one only when a block ends: a stream on its input
        // side, though it asked for short latency, would get nothing until then. Suspended and
        // resumed, the sink starts a block now, in the new latency. What plays into it loses
        // nothing: the sink is heard only through its input side, which carries on from where
        // it was.
        const uint32_t sink = rec->wakeSink;
        rec->wakeSink = PA_INVALID_INDEX;
        self->suspendBriefly(true, sink);
    }
    if (rec->stream == s && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
        // Not from inside the stream's own callback: let go of it on the next loop turn, unless
        // the procedure was destroyed meanwhile (looked up by its id; the stream, held here, is
        // not another's).
        pa_stream_ref(s);
        const auto id = reinterpret_cast<AudioDeviceIOProcID>(rec);
        self->host_.after(0, [self, id, s] {
            auto it = self->procs_.find(id);
            if (it != self->procs_.end() && it->second->stream == s) self->detachStream(*it->second);
            pa_stream_unref(s);
        });
    }
    self->host_.wake();
}

// Suspends and at once resumes a sink or a source (no wait): it starts afresh.
void PulseStreamIO::suspendBriefly(bool sink, uint32_t index) {
    pa_context* ctx = host_.context();
    for (int suspend : {1, 0}) {
        pa_operation* op = sink ? pa_context_suspend_sink_by_index(ctx, index, suspend, nullptr, nullptr)
                                : pa_context_suspend_source_by_index(ctx, index, suspend, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }
}

// Connects a stream for the procedure (no wait).
OSStatus PulseStreamIO::beginStream(IOProcRecord& rec, const Device& d) {
    // A sink whose input side (its monitor) the table does not hold yet has nothing to record.
    if (rec.direction == AudioDirection::Input ? !d.input : !d.isSink) return kAudioHardwareBadDeviceError;
    const Node& side = rec.direction == AudioDirection::Input ? *d.input : *d.node;
    const pa_sample_spec& spec = rec.spec;
    rec.sampleTime = 0;
    rec.steadyFragments = false;
    // Not a sink that someone suspended: it stays as they left it.
    rec.wakeSink = rec.direction == AudioDirection::Input && d.isSink &&
                           d.node->driver == kPulseNullSinkDriver && !d.node->suspended
                       ? d.node->index
                       : PA_INVALID_INDEX;
    pa_stream* s = pa_stream_new(host_.context(),
                                 rec.direction == AudioDirection::Input ? "zENTROK record" : "zENTROK play",
                                 &spec, &rec.map);
    if (!s) return kAudioHardwareUnspecifiedError;
    rec.stream = s;
    pa_stream_set_state_callback(s, &PulseStreamIO::onStreamState, &rec);
    // Record fragments: short first, then steady (see onRead). Playback asks for one steady
    // fragment at a time and keeps that and its margin queued, so that a record fragment arriving
    // a little late does not leave the output without audio.
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFirstFragmentMs * PA_USEC_PER_MSEC, &spec));
    attr.tlength = uint32_t(pa_usec_to_bytes((kFragmentMs + kPlaybackMarginMs) * PA_USEC_PER_MSEC, &spec));
    attr.minreq = uint32_t(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc;
    if (rec.direction == AudioDirection::Input) {
        if (!d.isSink && d.node->driver == kPulseNullSourceDriver && !d.node->suspended) {
            // PulseAudio's null source, idle, makes its silence in blocks of up to two seconds
            // and hands a stream that joins all it made since its last block, at once: seconds
            // from before the start, which a recorder that converts what it finds would then
            // wait for as long again. Suspended and resumed just before the stream joins, it
            // has made nothing yet. (Asked on this connection, both come before the stream.)
            suspendBriefly(false, d.node->index);
        }
        pa_stream_set_read_callback(s, &PulseStreamIO::onRead, &rec);
        rc = pa_stream_connect_record(s, side.name.c_str(), &attr, flags);
    } else {
        pa_stream_set_write_callback(s, &PulseStreamIO::onWrite, &rec);
        rc = pa_stream_connect_playback(s, side.name.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc != 0) {
        detachStream(rec);
        return kAudioHardwareUnspecifiedError;
    }
    return kAudioHardwareNoError;
}

}  // namespace zent::pal::detail
