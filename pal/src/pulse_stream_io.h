// The IO procedures of the PulseAudio layer: one record or playback stream per started
// procedure, its callbacks, and its restart when the server returns.
//
// Threads and locks: everything here runs with the main loop lock of the layer's threaded main
// loop held, either on the main loop thread (stream callbacks, timers, the connection's own
// callbacks) or on a caller's thread (the layer's public calls, which never run on the main loop
// thread). No other lock is taken. Waits (PulseStreamHost::waitFor, PulseStreamHost::lookup)
// release the main loop lock until they return, so the loop thread may change streams meanwhile.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <map>
#include <memory>

#include "pulse_devices.h"

namespace zent::pal::detail {

// What stream IO needs of the connection and the device table. Every call is made with the main
// loop lock held.
class PulseStreamHost {
public:
    // The connection's context; null while there is none (streams are then all detached).
    virtual pa_context* context() const = 0;
    // Signals the main loop, so that a waiting caller looks again.
    virtual void wake() = 0;
    // Waits (caller's thread) until done() or the layer's timeout; false on timeout.
    virtual bool waitFor(const std::function<bool()>& done) = 0;
    // Runs fn on the main loop thread, lock held, after ms milliseconds (0: on the next loop turn).
    // Timers still pending when the layer goes are dropped without running.
    virtual pa_time_event* after(int ms, std::function<void()> fn) = 0;
    // The server stopped answering: drop the connection and reconnect in the background (which
    // detaches every stream first, see PulseStreamIO::detachAll).
    virtual void lose() = 0;
    // A device of the table, or false when the table does not hold it.
    virtual bool findDevice(AudioObjectID id, Device& out) const = 0;
    // A caller's device: connects first when needed (caller's thread; may wait, and a fresh
    // connection detaches every stream first). Fails with the layer's status:
    // kAudioHardwareNotRunningError without a server, kAudioHardwareBadObjectError for a device
    // the table does not hold.
    virtual OSStatus lookup(AudioObjectID id, Device& out) = 0;

protected:
    ~PulseStreamHost() = default;
};

class PulseStreamIO;

// One IO procedure: made by create, gone with destroy. Its stream comes and goes with start, stop,
// the connection and its device.
//
// Ownership: the main loop lock guards every field. create writes the first group (caller's
// thread) before any stream can reach the record; nothing writes it afterwards. The rest is
// written on callers' threads and on the main loop thread, as noted on each.
struct IOProcRecord {
    PulseStreamIO* io = nullptr;
    AudioObjectID device = 0;
    AudioDirection direction = AudioDirection::Input;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    // The device's format when the procedure was made: its owner has set up its conversions for
    // it, so every stream of the procedure uses it, also after a reconnection that finds the device
    // at another rate or channel count (the server converts).
    pa_sample_spec spec{};
    pa_channel_map map{};
    AudioStreamBasicDescription format{};

    // Started by the caller and not stopped: runs again after a reconnection. Set by start and
    // cleared by stop (caller's thread); cleared by restartStarted and deviceGone (main loop thread).
    bool started = false;
    // Set by beginStream (start on a caller's thread, restartStarted on the main loop thread);
    // cleared by detachStream from start, stop, destroy, detachAll (either thread) and from the
    // main loop thread after the stream failed (onStreamState).
    pa_stream* stream = nullptr;
    // Frames since the stream began: reset by beginStream (either thread), advanced by onRead and
    // onWrite (main loop thread).
    double sampleTime = 0;
    // A record stream asked for its steady fragments after its short first ones: reset by
    // beginStream (either thread), set by onRead (main loop thread).
    bool steadyFragments = false;
    // Input from a PulseAudio null sink: the sink's server index, until it has been woken (see
    // onStreamState). Set by beginStream (either thread), cleared by onStreamState (main loop
    // thread).
    uint32_t wakeSink = PA_INVALID_INDEX;
};

// The layer's IO procedures. Owned by the layer's Impl, which is its host and outlives it.
class PulseStreamIO {
public:
    explicit PulseStreamIO(PulseStreamHost& host) : host_(host) {}
    PulseStreamIO(const PulseStreamIO&) = delete;
    PulseStreamIO& operator=(const PulseStreamIO&) = delete;

    // The public calls of the same names, on a caller's thread, after the layer's checks (a
    // running main loop, not its thread, a non-null proc for create).
    OSStatus create(AudioObjectID device, AudioDirection direction, AudioDeviceIOProc proc, void* clientData,
                    AudioDeviceIOProcID& id);
    OSStatus start(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus destroy(AudioObjectID device, AudioDeviceIOProcID id);

    // From the connection (either thread).
    // The context is about to go: streams die with it. Their records stay, and the started ones
    // run again after restartStarted.
    void detachAll();
    // The table is complete on a fresh connection: started procedures run again on their devices;
    // those whose device is gone stay stopped.
    void restartStarted();
    // A device was removed from the server: its procedures stop for good.
    void deviceGone(AudioObjectID device);

private:
    void detachStream(IOProcRecord& rec);
    OSStatus beginStream(IOProcRecord& rec, const Device& d);
    void suspendBriefly(bool sink, uint32_t index);
    static void onRead(pa_stream* s, size_t, void* u);
    static void onWrite(pa_stream* s, size_t nbytes, void* u);
    static void onStreamState(pa_stream* s, void* u);

    PulseStreamHost& host_;
    // Every procedure made and not destroyed, by id (its record's address). Guarded by the main
    // loop lock: callers insert and erase (create, destroy); both threads walk it.
    std::map<AudioDeviceIOProcID, std::unique_ptr<IOProcRecord>> procs_;
};

}  // namespace zent::pal::detail
