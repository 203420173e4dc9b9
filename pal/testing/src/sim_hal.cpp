/*
 * Simulates an audio system in memory, with devices, defaults, volumes, IO procedures and property
 * listeners, so that tests can script events and failures. The device calls take mutex_ and then
 * go through enter, which logs them and may return a scripted error before any state is touched.
 * Changes to a default or a volume only queue a notification, and listeners hear of it when the
 * test calls drainNotifications. Starting an IO procedure only marks it as running; it runs on the
 * thread that calls pushInput or pullOutput, with mutex_ released. Converter failures come in by
 * another way, a static hook that leads to the most recently built SimHal.
 */
#include "zent/pal/testing/sim_hal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "converter_faults.h"
#include "listener_registry.h"
#include "volume_curve.h"

namespace zent::pal::testing {

// The SimHal whose converter failures apply (the latest one made), and the hook that reaches it.
struct SimHalAccess {
    // Guards owner(). The lock order is this mutex first and a SimHal's mutex_ second, as in hook,
    // so code that already holds mutex_ must not take this one.
    static std::mutex& mutex() {
        static auto* m = new std::mutex;  // converters may run on threads that outlive a test
        return *m;
    }
    static SimHal*& owner() {
        static SimHal* o = nullptr;
        return o;
    }
    // Keeps the mutex for the whole call, so the owner's destructor, which takes the same mutex
    // first, cannot finish while converterFault is still using the object. With no owner,
    // converters see no simulated failure.
    static OSStatus hook(detail::ConverterCall call) {
        std::lock_guard lock(mutex());
        SimHal* o = owner();
        if (!o) return kAudioHardwareNoError;
        return o->converterFault(call == detail::ConverterCall::New ? SimOp::ConverterNew
                                                                    : SimOp::ConverterFill);
    }
};

namespace {

// The SimHal whose IO procedure this thread is running, if any.
thread_local const SimHal* tInsideProc = nullptr;

// Marks the current thread as being inside a procedure of hal for the life of the object. The
// former value is put back rather than cleared, so that if a procedure of one SimHal drives a
// second one, the thread still counts as inside the first when the inner call returns.
struct InsideProc {
    explicit InsideProc(const SimHal* hal) : saved(tInsideProc) { tInsideProc = hal; }
    ~InsideProc() { tInsideProc = saved; }
    const SimHal* saved;
};

// Keys 0 and 1 belong to the default devices. They share one key space with volumeKey, whose
// results are at least 2, so the two kinds cannot collide.
uint64_t defaultKey(AudioDirection d) { return d == AudioDirection::Output ? 1 : 0; }
uint64_t volumeKey(AudioObjectID device, AudioScope scope) {
    // The id is widened before the shift so that its high bits survive. Device 5 gives 1282 for
    // input and 1283 for output; a scope other than input counts as output here.
    return (uint64_t(device) << 8) | (scope == kAudioObjectPropertyScopeInput ? 2 : 3);
}
const char* dirName(AudioDirection d) { return d == AudioDirection::Output ? "output" : "input"; }
const char* scopeName(AudioScope s) {
    return s == kAudioObjectPropertyScopeInput    ? "input"
           : s == kAudioObjectPropertyScopeOutput ? "output"
                                                  : "global";
}
const char* kindName(VolumeKind k) {
    return k == VolumeKind::Scalar ? "scalar" : k == VolumeKind::Decibels ? "decibels" : "virtualmain";
}
std::string num(uint64_t v) { return std::to_string(v); }

// Decibels on the real layer's curve. Scalars stay exact (the server's 1/65536 steps are not
// kept here, so that a test reads back the very value it set).
float quantized(float s) { return std::clamp(s, 0.0f, 1.0f); }
float scalarToDb(float s) { return detail::decibelsFromScalar(s); }
float dbToScalar(float db) { return detail::scalarFromDecibels(db); }

}  // namespace

// The table is indexed by the enum's value without a bounds check, so its order and length must
// follow SimOp exactly. The strings also open the entries of the call log, so changing one changes
// what tests read there.
const char* simOpName(SimOp op) {
    static const char* names[] = {"getDevices",
                                  "getDeviceName",
                                  "getManufacturer",
                                  "getDefaultDevice",
                                  "setDefaultDevice",
                                  "addDefaultDeviceListener",
                                  "removeDefaultDeviceListener",
                                  "addVolumeListener",
                                  "removeVolumeListener",
                                  "getStreamFormat",
                                  "getChannelCount",
                                  "getNominalSampleRate",
                                  "getAvailableSampleRates",
                                  "isVolumeSettable",
                                  "getVolume",
                                  "setVolume",
                                  "createIOProcID",
                                  "startIOProc",
                                  "stopIOProc",
                                  "destroyIOProcID",
                                  "getWritableLinearPCMFormatsSize",
                                  "getWritableLinearPCMFormats",
                                  "AudioConverterNew",
                                  "AudioConverterFillComplexBuffer"};
    return names[static_cast<int>(op)];
}

// The newest SimHal takes over the converter hook from an earlier one that is still alive.
SimHal::SimHal()
    : writable_(standardWritableLinearPCMFormats()),
      listeners_(std::make_unique<detail::ListenerRegistry>()) {
    std::lock_guard lock(SimHalAccess::mutex());
    SimHalAccess::owner() = this;
    detail::setConverterFaultHook(&SimHalAccess::hook);
}

SimHal::~SimHal() {
    {
        std::lock_guard lock(SimHalAccess::mutex());
        // An older SimHal that dies after a newer one was built must leave the newer one's hook in
        // place. When the current owner dies, the hook is removed and not handed back to an
        // earlier object.
        if (SimHalAccess::owner() == this) {
            SimHalAccess::owner() = nullptr;
            detail::setConverterFaultHook(nullptr);
        }
    }
    std::unique_lock lock(mutex_);
    // Waits for procedures still running on other threads, since they return into pushInput or
    // pullOutput, which use this object's members again.
    for (auto& [id, p] : procs_) stopLocked(lock, p);
}

// Compares with this object, so a procedure of one SimHal may still call another SimHal.
bool SimHal::insideIOProc() const { return tInsideProc == this; }

// The common entry of the scriptable calls; the caller must hold mutex_. The log entry is written
// first, so refused and failing calls show up in the log too. The check for an IO procedure comes
// before the scripted failures, so a call refused there does not use up a queued one.
OSStatus SimHal::enter(SimOp op, const std::string& args, AudioObjectID device) {
    log_.push_back(std::string(simOpName(op)) + (args.empty() ? "" : " " + args));
    // The real layer runs IO procedures where it cannot serve calls.
    if (insideIOProc()) return kAudioHardwareIllegalOperationError;
    // Failures set for the device win over those set for any device (key 0), and within each key
    // the queue wins over the permanent status. With one queued error A for device 7 and a
    // permanent error B for any device, the first call on 7 gives A and later ones B. A queued
    // success status counts as well: it lets one call through ahead of a permanent failure.
    for (AudioObjectID target : {device, AudioObjectID(0)}) {
        auto it = failNext_.find({op, target});
        if (it != failNext_.end() && !it->second.empty()) {
            OSStatus s = it->second.front();
            it->second.pop_front();
            return s;
        }
        auto a = failAlways_.find({op, target});
        if (a != failAlways_.end()) return a->second;
        // With no device both targets are the same key, so a second round would only repeat the
        // lookup.
        if (device == 0) break;
    }
    return kAudioHardwareNoError;
}

// Follows the order of enter, queue first and permanent status second, but looks only at failures
// set without a device. It takes mutex_ itself, writes nothing to the call log and also works
// inside an IO procedure.
OSStatus SimHal::converterFault(SimOp op) {
    std::lock_guard lock(mutex_);
    auto it = failNext_.find({op, AudioObjectID(0)});
    if (it != failNext_.end() && !it->second.empty()) {
        OSStatus s = it->second.front();
        it->second.pop_front();
        return s;
    }
    auto a = failAlways_.find({op, AudioObjectID(0)});
    return a == failAlways_.end() ? kAudioHardwareNoError : a->second;
}

// The pointer leads into devices_, so use it only while mutex_ is held and the device has not been
// erased. It must be looked up again after the lock was released.
SimHal::Device* SimHal::find(AudioObjectID device) {
    auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : &it->second;
}

// Null means that this side has no volume at all: the device has no channels there, or the scope
// is neither input nor output. A non-null result therefore has at least one element, which the
// averaging in getVolume relies on.
std::vector<float>* SimHal::volumes(Device& d, AudioScope scope) {
    if (scope == kAudioObjectPropertyScopeInput && d.spec.inputChannels) return &d.inputVolumes;
    if (scope == kAudioObjectPropertyScopeOutput && d.spec.outputChannels) return &d.outputVolumes;
    return nullptr;
}

// A format without a format id is filled in from the sample rate and channel count, but only for a
// side that has channels. The new device does not become a default and no notification is queued;
// ids count upwards and are not reused after a removal.
AudioObjectID SimHal::addDevice(const SimDeviceSpec& spec) {
    std::lock_guard lock(mutex_);
    Device d{spec, {}, {}};
    if (!d.spec.inputFormat.mFormatID && spec.inputChannels)
        d.spec.inputFormat = makeLinearPCMFormat(spec.sampleRate, spec.inputChannels, 32, true);
    if (!d.spec.outputFormat.mFormatID && spec.outputChannels)
        d.spec.outputFormat = makeLinearPCMFormat(spec.sampleRate, spec.outputChannels, 32, true);
    d.inputVolumes.assign(spec.inputChannels, quantized(spec.volume));
    d.outputVolumes.assign(spec.outputChannels, quantized(spec.volume));
    AudioObjectID id = nextId_++;
    devices_[id] = d;
    return id;
}

void SimHal::removeDevice(AudioObjectID device) {
    std::unique_lock lock(mutex_);
    // The procedures are stopped while the device still exists, but their entries stay in procs_.
    // The client can thus still destroy its ids afterwards, while startIOProc on them fails with
    // the bad device error.
    for (auto& [pid, p] : procs_) {
        if (p.device == device) stopLocked(lock, p);
    }
    devices_.erase(device);
    // As the sound servers do: another device of that side takes over, and listeners hear of it.
    for (AudioDirection dir : {AudioDirection::Input, AudioDirection::Output}) {
        AudioObjectID& slot = dir == AudioDirection::Output ? defaultOutput_ : defaultInput_;
        if (slot != device) continue;
        // The slot stays 0 if no remaining device has channels on this side, and the change is
        // queued even then. If output device 3 goes and only an input-only device 4 is left, the
        // default output becomes 0 and getDefaultDevice reports an error.
        slot = 0;
        for (const auto& [id, d] : devices_) {
            if (dir == AudioDirection::Output ? d.spec.outputChannels : d.spec.inputChannels) {
                slot = id;
                break;
            }
        }
        queueDefaultChange(dir);
    }
}

// Neither checks the device nor queues a notification, which suits the setup of a starting state.
// Passing 0 leaves the side without a default.
void SimHal::setDefaultQuietly(AudioDirection direction, AudioObjectID device) {
    std::lock_guard lock(mutex_);
    (direction == AudioDirection::Output ? defaultOutput_ : defaultInput_) = device;
}

// Acts from outside the client's calls: it is not logged, cannot be made to fail and does not
// check that the device exists. Choosing the current default again queues nothing.
void SimHal::userChangesDefault(AudioDirection direction, AudioObjectID device) {
    std::lock_guard lock(mutex_);
    AudioObjectID& slot = direction == AudioDirection::Output ? defaultOutput_ : defaultInput_;
    if (slot == device) return;
    slot = device;
    queueDefaultChange(direction);
}

// Sets all channels of the side, even on a device whose volume is not settable for clients. Unlike
// setVolume it queues a notification even when the value stays the same. An unknown device or a
// side without channels is ignored.
void SimHal::userChangesVolume(AudioObjectID device, AudioScope scope, float scalar) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    std::vector<float>* v = d ? volumes(*d, scope) : nullptr;
    if (!v) return;
    std::fill(v->begin(), v->end(), quantized(scalar));
    queueVolumeChange(device, scope);
}

// Adds to the statuses already queued for the operation, so several calls build a sequence that is
// used up in order.
void SimHal::failNext(SimOp op, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) failNext_[{op, AudioObjectID(0)}].push_back(status);
}

// Replaces an earlier permanent status for the same key. It stays in force until it is replaced or
// clearFailures is called.
void SimHal::failAlways(SimOp op, OSStatus status) {
    std::lock_guard lock(mutex_);
    failAlways_[{op, AudioObjectID(0)}] = status;
}

void SimHal::failNext(SimOp op, AudioObjectID device, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) failNext_[{op, device}].push_back(status);
}

void SimHal::failAlways(SimOp op, AudioObjectID device, OSStatus status) {
    std::lock_guard lock(mutex_);
    failAlways_[{op, device}] = status;
}

void SimHal::clearFailures() {
    std::lock_guard lock(mutex_);
    failNext_.clear();
    failAlways_.clear();
}

void SimHal::setWritableFormats(std::vector<AudioStreamBasicDescription> formats) {
    std::lock_guard lock(mutex_);
    writable_ = std::move(formats);
}

// Expects mutex_ to be held and only appends to the queue. Two changes before a drain make two
// notifications, and neither carries the new device, so a listener has to ask for the current one.
void SimHal::queueDefaultChange(AudioDirection direction) {
    uint32_t selector = direction == AudioDirection::Output ? kAudioHardwarePropertyDefaultOutputDevice
                                                            : kAudioHardwarePropertyDefaultInputDevice;
    pending_.push_back({defaultKey(direction),
                        kAudioObjectSystemObject,
                        {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
}

void SimHal::queueVolumeChange(AudioObjectID device, AudioScope scope) {
    pending_.push_back(
        {volumeKey(device, scope),
         device,
         {kAudioHardwareServiceDeviceProperty_VirtualMainVolume, scope, kAudioObjectPropertyElementMain}});
}

size_t SimHal::pendingNotifications() {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

size_t SimHal::listenerCount() { return listeners_->count(); }

// Listeners are called on the calling thread, until the queue is empty. Changes that a listener
// makes are queued behind the rest and delivered in the same run, so a listener that causes a new
// change at each call keeps this loop going.
size_t SimHal::drainNotifications() {
    size_t delivered = 0;
    for (;;) {
        Notification n;
        {
            // The lock ends before deliver, because a listener may call back into this object and
            // mutex_ would then be taken twice by one thread.
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return delivered;
            n = pending_.front();
            pending_.pop_front();
        }
        delivered += listeners_->deliver(n.key, n.object, n.address);
    }
}

std::vector<std::string> SimHal::callLog() {
    std::lock_guard lock(mutex_);
    return log_;
}

void SimHal::clearCallLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// As in the other getters, the caller's variable is written only on success and keeps its old
// content after an error.
OSStatus SimHal::getDevices(std::vector<AudioObjectID>& devices) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetDevices, "")) return s;
    devices.clear();
    for (const auto& [id, d] : devices_) devices.push_back(id);
    return kAudioHardwareNoError;
}

OSStatus SimHal::getDeviceName(AudioObjectID device, std::string& name) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetDeviceName, num(device), device)) return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    name = d->spec.name;
    return kAudioHardwareNoError;
}

OSStatus SimHal::getManufacturer(AudioObjectID device, std::string& manufacturer) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetManufacturer, num(device), device)) return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    manufacturer = d->spec.manufacturer;
    return kAudioHardwareNoError;
}

OSStatus SimHal::getDefaultDevice(AudioDirection direction, AudioObjectID& device) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetDefaultDevice, dirName(direction))) return s;
    AudioObjectID id = direction == AudioDirection::Output ? defaultOutput_ : defaultInput_;
    // No default is reported as an error and not as device 0 with success.
    if (id == 0) return kAudioHardwareUnspecifiedError;
    device = id;
    return kAudioHardwareNoError;
}

OSStatus SimHal::setDefaultDevice(AudioDirection direction, AudioObjectID device) {
    std::lock_guard lock(mutex_);
    if (OSStatus s =
            enter(SimOp::SetDefaultDevice, std::string(dirName(direction)) + " " + num(device), device))
        return s;
    Device* d = find(device);
    bool hasSide =
        d && (direction == AudioDirection::Output ? d->spec.outputChannels : d->spec.inputChannels);
    // A device that is missing and one without channels on this side give the same error. The
    // notification below is queued only for a real change of the default.
    if (!hasSide) return kAudioHardwareBadObjectError;
    AudioObjectID& slot = direction == AudioDirection::Output ? defaultOutput_ : defaultInput_;
    if (slot != device) {
        slot = device;
        queueDefaultChange(direction);
    }
    return kAudioHardwareNoError;
}

OSStatus SimHal::addDefaultDeviceListener(AudioDirection direction, AudioObjectPropertyListenerProc proc,
                                          void* clientData) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::AddDefaultDeviceListener, dirName(direction))) return s;
    if (!proc) return kAudioHardwareIllegalOperationError;
    listeners_->add(defaultKey(direction), proc, clientData);
    return kAudioHardwareNoError;
}

OSStatus SimHal::removeDefaultDeviceListener(AudioDirection direction, AudioObjectPropertyListenerProc proc,
                                             void* clientData) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::RemoveDefaultDeviceListener, dirName(direction))) return s;
    return listeners_->remove(defaultKey(direction), proc, clientData) ? kAudioHardwareNoError
                                                                       : kAudioHardwareIllegalOperationError;
}

OSStatus SimHal::addVolumeListener(AudioObjectID device, AudioScope scope,
                                   AudioObjectPropertyListenerProc proc, void* clientData) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::AddVolumeListener, num(device) + " " + scopeName(scope), device)) return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    // A null procedure is reported with the same error as a side that has no volume.
    if (!volumes(*d, scope) || !proc) return kAudioHardwareUnknownPropertyError;
    listeners_->add(volumeKey(device, scope), proc, clientData);
    return kAudioHardwareNoError;
}

OSStatus SimHal::removeVolumeListener(AudioObjectID device, AudioScope scope,
                                      AudioObjectPropertyListenerProc proc, void* clientData) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::RemoveVolumeListener, num(device) + " " + scopeName(scope), device))
        return s;
    // The device is not looked up, so a listener can still be removed after its device has gone.
    return listeners_->remove(volumeKey(device, scope), proc, clientData)
               ? kAudioHardwareNoError
               : kAudioHardwareIllegalOperationError;
}

OSStatus SimHal::getStreamFormat(AudioObjectID device, AudioScope scope,
                                 AudioStreamBasicDescription& format) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetStreamFormat, num(device) + " " + scopeName(scope), device)) return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    if (scope == kAudioObjectPropertyScopeInput && d->spec.inputChannels) {
        format = d->spec.inputFormat;
    } else if (scope == kAudioObjectPropertyScopeOutput && d->spec.outputChannels) {
        format = d->spec.outputFormat;
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

// A scope that is neither input nor output gives 0 channels with success, and so does an absent
// side, whereas getStreamFormat answers both with an error.
OSStatus SimHal::getChannelCount(AudioObjectID device, AudioScope scope, uint32_t& channels) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetChannelCount, num(device) + " " + scopeName(scope), device)) return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    channels = scope == kAudioObjectPropertyScopeInput    ? d->spec.inputChannels
               : scope == kAudioObjectPropertyScopeOutput ? d->spec.outputChannels
                                                          : 0;
    return kAudioHardwareNoError;
}

OSStatus SimHal::getNominalSampleRate(AudioObjectID device, double& rate) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetNominalSampleRate, num(device), device)) return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    rate = d->spec.sampleRate;
    return kAudioHardwareNoError;
}

OSStatus SimHal::getAvailableSampleRates(AudioObjectID device, AudioScope scope,
                                         std::vector<SampleRateRange>& rates) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetAvailableSampleRates, num(device) + " " + scopeName(scope), device))
        return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadObjectError;
    // One range whose two ends are equal: a device at 48000 offers 48000 to 48000 and nothing
    // else. The scope only appears in the log.
    rates = {{d->spec.sampleRate, d->spec.sampleRate}};
    return kAudioHardwareNoError;
}

// Element 0 is the main control and channels count from 1. The virtual main volume exists on a
// side with channels even if the device has no main volume of its own. On a stereo side with
// channel volumes, elements 1 and 2 exist and 3 does not; getVolume and setVolume depend on this
// limit when they index with element - 1.
bool SimHal::hasVolumeLocked(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind) {
    Device* d = find(device);
    std::vector<float>* v = d ? volumes(*d, scope) : nullptr;
    if (!v) return false;
    if (kind == VolumeKind::VirtualMain) return element == 0;
    if (element == 0) return d->spec.mainVolume;
    return d->spec.channelVolumes && element <= v->size();
}

// Returns a plain bool and so does not go through enter: it is logged, but scripted failures do
// not touch it and it answers inside an IO procedure as well.
bool SimHal::hasVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind) {
    std::lock_guard lock(mutex_);
    log_.push_back("hasVolume " + num(device) + " " + scopeName(scope) + " " + num(element) + " " +
                   kindName(kind));
    return hasVolumeLocked(device, scope, element, kind);
}

OSStatus SimHal::isVolumeSettable(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                                  bool& settable) {
    std::lock_guard lock(mutex_);
    if (OSStatus s =
            enter(SimOp::IsVolumeSettable,
                  num(device) + " " + scopeName(scope) + " " + num(element) + " " + kindName(kind), device))
        return s;
    if (!find(device)) return kAudioHardwareBadObjectError;
    if (!hasVolumeLocked(device, scope, element, kind)) return kAudioHardwareUnknownPropertyError;
    settable = find(device)->spec.volumeSettable;
    return kAudioHardwareNoError;
}

OSStatus SimHal::getVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                           float& value) {
    std::lock_guard lock(mutex_);
    if (OSStatus s =
            enter(SimOp::GetVolume,
                  num(device) + " " + scopeName(scope) + " " + num(element) + " " + kindName(kind), device))
        return s;
    if (!find(device)) return kAudioHardwareBadObjectError;
    if (!hasVolumeLocked(device, scope, element, kind)) return kAudioHardwareUnknownPropertyError;
    std::vector<float>& v = *volumes(*find(device), scope);
    float scalar = 0;
    // The main volume is not stored but is the mean of the channels: 0.2 and 0.6 read as 0.4. The
    // mean is taken over scalars and only then turned into decibels; averaging decibels would give
    // another value.
    if (element == 0) {
        for (float x : v) scalar += x;
        scalar /= float(v.size());
    } else {
        scalar = v[element - 1];
    }
    value = kind == VolumeKind::Decibels ? scalarToDb(scalar) : scalar;
    return kAudioHardwareNoError;
}

OSStatus SimHal::setVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                           float value) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::SetVolume,
                           num(device) + " " + scopeName(scope) + " " + num(element) + " " + kindName(kind) +
                               " " + std::to_string(value),
                           device))
        return s;
    if (!find(device)) return kAudioHardwareBadObjectError;
    if (!hasVolumeLocked(device, scope, element, kind)) return kAudioHardwareUnknownPropertyError;
    Device& d = *find(device);
    // NaN has to be refused here because clamping lets it through, and once stored it would differ
    // from itself in the comparison below, so that unchanged volumes would look changed.
    if (!d.spec.volumeSettable || std::isnan(value)) return kAudioHardwareIllegalOperationError;
    float scalar = kind == VolumeKind::Decibels ? dbToScalar(value) : quantized(value);
    std::vector<float>& v = *volumes(d, scope);
    std::vector<float> before = v;
    // Setting the main volume gives all channels the same value, so a balance is lost: 0.2 and 0.6
    // set to 0.5 become 0.5 and 0.5.
    if (element == 0) {
        std::fill(v.begin(), v.end(), scalar);
    } else {
        v[element - 1] = scalar;
    }
    // Compared after clamping, so a scalar of 1.5 on channels already at 1.0 changes nothing and
    // queues nothing.
    if (v != before) queueVolumeChange(device, scope);
    return kAudioHardwareNoError;
}

// A missing device gives the bad device error here, where most calls on a device give the bad
// object error. A null procedure or a side without channels is an illegal operation.
OSStatus SimHal::createIOProcID(AudioObjectID device, AudioDirection direction, AudioDeviceIOProc proc,
                                void* clientData, AudioDeviceIOProcID& id) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::CreateIOProcID, num(device) + " " + dirName(direction), device)) return s;
    Device* d = find(device);
    if (!d) return kAudioHardwareBadDeviceError;
    if (!proc || !(direction == AudioDirection::Input ? d->spec.inputChannels : d->spec.outputChannels))
        return kAudioHardwareIllegalOperationError;
    // The id is a made-up number that serves as a key of procs_ and must not be dereferenced or
    // called.
    id = reinterpret_cast<AudioDeviceIOProcID>(nextProc_);
    nextProc_ += 0x10;
    IOProc p;
    p.device = device;
    p.direction = direction;
    p.proc = proc;
    p.clientData = clientData;
    procs_[id] = p;
    return kAudioHardwareNoError;
}

// Creates no thread; the flag only makes the procedure eligible for pushInput or pullOutput. An
// unknown id, or one made for another device, gives the bad object error.
OSStatus SimHal::startIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::StartIOProc, num(device), device)) return s;
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    if (!find(device)) return kAudioHardwareBadDeviceError;
    it->second.running = true;
    return kAudioHardwareNoError;
}

// Needs mutex_ held through lock, which the wait releases while it sleeps. The flag is cleared
// first so that no new call begins meanwhile. The exception for the calling thread lets a
// procedure remove its own device through removeDevice: waiting for its own call to end would
// block for ever.
OSStatus SimHal::stopLocked(std::unique_lock<std::mutex>& lock, IOProc& p) {
    p.running = false;
    // The procedure never runs after stop returns: wait for a call in progress on another thread.
    idle_.wait(lock, [&] { return p.busy == 0 || p.caller == std::this_thread::get_id(); });
    return kAudioHardwareNoError;
}

OSStatus SimHal::stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    std::unique_lock lock(mutex_);
    if (OSStatus s = enter(SimOp::StopIOProc, num(device), device)) return s;
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    return stopLocked(lock, it->second);
}

OSStatus SimHal::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    std::unique_lock lock(mutex_);
    if (OSStatus s = enter(SimOp::DestroyIOProcID, num(device), device)) return s;
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    // The entry may go only after the wait, since a running call still has its busy count there.
    stopLocked(lock, it->second);
    procs_.erase(it);
    return kAudioHardwareNoError;
}

OSStatus SimHal::getWritableLinearPCMFormatsSize(uint32_t& byteSize) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetWritableFormatsSize, "")) return s;
    // A size in bytes and not a count of formats, so a caller divides by the size of one
    // description.
    byteSize = uint32_t(writable_.size() * sizeof(AudioStreamBasicDescription));
    return kAudioHardwareNoError;
}

OSStatus SimHal::getWritableLinearPCMFormats(std::vector<AudioStreamBasicDescription>& formats) {
    std::lock_guard lock(mutex_);
    if (OSStatus s = enter(SimOp::GetWritableFormats, "")) return s;
    formats = writable_;
    return kAudioHardwareNoError;
}

// Runs the running input procedures of the device one after another on the calling thread and
// returns how many ran. An unknown device gives 0.
size_t SimHal::pushInput(AudioObjectID device, const void* data, size_t bytes) {
    std::vector<AudioDeviceIOProcID> ids;
    std::unique_lock lock(mutex_);
    Device* d = find(device);
    if (!d) return 0;
    uint32_t bpf = d->spec.inputFormat.mBytesPerFrame;
    uint32_t channels = d->spec.inputChannels;
    // The ids are collected first because the lock is released around each call, and procedures
    // may be stopped or destroyed meanwhile. Each is therefore looked up again before its turn,
    // and the format values are copied out because d may not outlive the first unlock.
    for (auto& [id, p] : procs_) {
        if (p.device == device && p.running && p.direction == AudioDirection::Input) ids.push_back(id);
    }
    // Procedures get a writable buffer, so the caller's data is copied. They share this one copy:
    // what one writes into it, the next one sees.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    size_t ran = 0;
    for (auto id : ids) {
        auto it = procs_.find(id);
        if (it == procs_.end() || !it->second.running) continue;
        IOProc& p = it->second;
        ++p.busy;
        p.caller = std::this_thread::get_id();
        AudioTimeStamp ts{p.sampleTime,
                          uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
        // The time stamp above keeps the position of the first frame, and only then does the
        // counter advance, by whole frames: 4096 bytes at 8 bytes per frame add 512, and so do
        // 4100.
        p.sampleTime += bpf ? double(bytes / bpf) : 0;
        AudioDeviceIOProc proc = p.proc;
        void* client = p.clientData;
        lock.unlock();
        AudioBufferList list{1, {{channels, uint32_t(bytes), copy.data()}}};
        {
            InsideProc inside(this);
            proc(device, &ts, &list, &ts, nullptr, nullptr, client);
        }
        lock.lock();
        // Looked up by id again instead of using p across the unlocked call. The count must drop
        // before notify_all, or a thread waiting in stopLocked would wake, still see a busy
        // procedure and go back to sleep.
        auto again = procs_.find(id);
        if (again != procs_.end()) {
            --again->second.busy;
            again->second.caller = {};
        }
        idle_.notify_all();
        ++ran;
    }
    return ran;
}

// Runs only the first running output procedure it finds and does not mix several. An empty result
// means an unknown device, no such procedure, or one that reported no bytes.
std::vector<uint8_t> SimHal::pullOutput(AudioObjectID device, size_t bytes) {
    std::unique_lock lock(mutex_);
    Device* d = find(device);
    if (!d) return {};
    for (auto& [id, p] : procs_) {
        if (p.device != device || !p.running || p.direction != AudioDirection::Output) continue;
        ++p.busy;
        p.caller = std::this_thread::get_id();
        uint32_t bpf = d->spec.outputFormat.mBytesPerFrame;
        AudioTimeStamp ts{p.sampleTime,
                          uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
        p.sampleTime += bpf ? double(bytes / bpf) : 0;
        AudioDeviceIOProc proc = p.proc;
        void* client = p.clientData;
        uint32_t channels = d->spec.outputChannels;
        // The id is copied because the loop's reference should not be used once the lock is
        // released. The loop itself is not continued after the call either, since the method
        // returns from inside it.
        AudioDeviceIOProcID key = id;
        lock.unlock();
        // Zero-filled, so the parts that the procedure leaves alone come back as zeros.
        std::vector<uint8_t> out(bytes, 0);
        AudioBufferList list{1, {{channels, uint32_t(bytes), out.data()}}};
        {
            InsideProc inside(this);
            proc(device, &ts, nullptr, nullptr, &list, &ts, client);
        }
        // The procedure may report fewer bytes than asked for, and the result shrinks to that:
        // 1024 of 4096 returns 1024. A larger report is capped at the size of the buffer.
        out.resize(std::min<size_t>(bytes, list.mBuffers[0].mDataByteSize));
        lock.lock();
        auto again = procs_.find(key);
        if (again != procs_.end()) {
            --again->second.busy;
            again->second.caller = {};
        }
        idle_.notify_all();
        return out;
    }
    return {};
}

size_t SimHal::runningIOProcs(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    return std::count_if(procs_.begin(), procs_.end(),
                         [&](const auto& e) { return e.second.device == device && e.second.running; });
}

// Counts stopped procedures too, and those of a removed device until they are destroyed, so a test
// can find ids that were not given back.
size_t SimHal::ioProcCount(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    return std::count_if(procs_.begin(), procs_.end(),
                         [&](const auto& e) { return e.second.device == device; });
}

}  // namespace zent::pal::testing
