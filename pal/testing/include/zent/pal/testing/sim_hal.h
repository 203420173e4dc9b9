// SimHal: an in-process audio hardware for unit tests.
//
// - a device table the test fills (addDevice), with formats, channels, rates and volumes;
// - scripted failures of any operation with a chosen status (failNext / failAlways), for every
//   device or for one device, so every error path of the callers is reachable (a recorder on one
//   device failing while the player on another works);
// - converter failures with a chosen status (SimOp::ConverterNew / SimOp::ConverterFill): the
//   converter is real code; while this SimHal lives, AudioConverterNew and
//   AudioConverterFillComplexBuffer of this process fail as scripted here;
// - pushInput / pullOutput drive the running IO procedures of a device on the test's thread;
// - set calls made by the code under test queue listener notifications as the real hardware does
//   (never delivered inside the set call); userChangesDefault / userChangesVolume simulate the
//   user; drainNotifications delivers what is pending, synchronously, on the caller's thread;
// - a call log of every operation.
// It behaves as the real layer does where callers can tell: decibels on the same curve, a call
// into the hardware from inside an IO procedure refused (kAudioHardwareIllegalOperationError),
// removal of a default device makes the first remaining device of that side the default and
// notifies, listener removal as audio_hardware.h promises.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zent/pal/audio_hardware.h"

namespace zent::pal::detail {
class ListenerRegistry;
}

namespace zent::pal::testing {

enum class SimOp {
    GetDevices,
    GetDeviceName,
    GetManufacturer,
    GetDefaultDevice,
    SetDefaultDevice,
    AddDefaultDeviceListener,
    RemoveDefaultDeviceListener,
    AddVolumeListener,
    RemoveVolumeListener,
    GetStreamFormat,
    GetChannelCount,
    GetNominalSampleRate,
    GetAvailableSampleRates,
    IsVolumeSettable,
    GetVolume,
    SetVolume,
    CreateIOProcID,
    StartIOProc,
    StopIOProc,
    DestroyIOProcID,
    GetWritableFormatsSize,
    GetWritableFormats,
    ConverterNew,   // AudioConverterNew (no device)
    ConverterFill,  // AudioConverterFillComplexBuffer (no device)
};
const char* simOpName(SimOp op);

struct SimDeviceSpec {
    std::string name;
    std::string manufacturer;
    uint32_t inputChannels = 0;   // 0: no input side
    uint32_t outputChannels = 2;  // 0: no output side
    double sampleRate = 48000;
    // Stream formats; when mFormatID is 0, packed interleaved float32 with the channels above.
    AudioStreamBasicDescription inputFormat{};
    AudioStreamBasicDescription outputFormat{};
    // Volume controls: a main element (0) and/or one per channel; scalar 0..1.
    bool mainVolume = true;
    bool channelVolumes = true;
    bool volumeSettable = true;
    float volume = 1.0f;
};

class SimHal : public AudioHardware {
public:
    SimHal();
    ~SimHal() override;

    // Device table. Ids count from 0x01000001.
    AudioObjectID addDevice(const SimDeviceSpec& spec);
    // Its IO procedures stop. When it was a default device, the first remaining device (lowest id)
    // with that side becomes the default (none: no default) and the default listeners are due.
    void removeDevice(AudioObjectID device);
    // Sets a default without notifying anyone (test set-up).
    void setDefaultQuietly(AudioDirection direction, AudioObjectID device);
    // The user picks another default device / volume: the change is made and listeners are due.
    void userChangesDefault(AudioDirection direction, AudioObjectID device);
    void userChangesVolume(AudioObjectID device, AudioScope scope, float scalar);

    // Scripted failures: the next `times` calls of op (or all, with failAlways) return status.
    // With a device, only calls of op about that device fail (they are served before the ones
    // for every device). The call is logged either way.
    void failNext(SimOp op, OSStatus status, int times = 1);
    void failAlways(SimOp op, OSStatus status);
    void failNext(SimOp op, AudioObjectID device, OSStatus status, int times = 1);
    void failAlways(SimOp op, AudioObjectID device, OSStatus status);
    void clearFailures();
    // The formats getWritableLinearPCMFormats returns (default: the standard list).
    void setWritableFormats(std::vector<AudioStreamBasicDescription> formats);

    // Calls every running input procedure of the device with these bytes; returns how many ran.
    size_t pushInput(AudioObjectID device, const void* data, size_t bytes);
    // Calls the running output procedure of the device for `bytes` bytes and returns what it
    // wrote (empty when none runs).
    std::vector<uint8_t> pullOutput(AudioObjectID device, size_t bytes);
    size_t runningIOProcs(AudioObjectID device);
    size_t ioProcCount(AudioObjectID device);  // created and not destroyed

    // Listener notifications.
    size_t pendingNotifications();
    size_t drainNotifications();
    size_t listenerCount();

    // "op arg arg...", one line per call, in call order.
    std::vector<std::string> callLog();
    void clearCallLog();

    // AudioHardware
    OSStatus getDevices(std::vector<AudioObjectID>& devices) override;
    OSStatus getDeviceName(AudioObjectID device, std::string& name) override;
    OSStatus getManufacturer(AudioObjectID device, std::string& manufacturer) override;
    OSStatus getDefaultDevice(AudioDirection direction, AudioObjectID& device) override;
    OSStatus setDefaultDevice(AudioDirection direction, AudioObjectID device) override;
    OSStatus addDefaultDeviceListener(AudioDirection direction, AudioObjectPropertyListenerProc proc,
                                      void* clientData) override;
    OSStatus removeDefaultDeviceListener(AudioDirection direction, AudioObjectPropertyListenerProc proc,
                                         void* clientData) override;
    OSStatus addVolumeListener(AudioObjectID device, AudioScope scope, AudioObjectPropertyListenerProc proc,
                               void* clientData) override;
    OSStatus removeVolumeListener(AudioObjectID device, AudioScope scope,
                                  AudioObjectPropertyListenerProc proc, void* clientData) override;
    OSStatus getStreamFormat(AudioObjectID device, AudioScope scope,
                             AudioStreamBasicDescription& format) override;
    OSStatus getChannelCount(AudioObjectID device, AudioScope scope, uint32_t& channels) override;
    OSStatus getNominalSampleRate(AudioObjectID device, double& rate) override;
    OSStatus getAvailableSampleRates(AudioObjectID device, AudioScope scope,
                                     std::vector<SampleRateRange>& rates) override;
    bool hasVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind) override;
    OSStatus isVolumeSettable(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                              bool& settable) override;
    OSStatus getVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                       float& value) override;
    OSStatus setVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                       float value) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDirection direction, AudioDeviceIOProc proc,
                            void* clientData, AudioDeviceIOProcID& id) override;
    OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) override;
    OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override;
    OSStatus getWritableLinearPCMFormatsSize(uint32_t& byteSize) override;
    OSStatus getWritableLinearPCMFormats(std::vector<AudioStreamBasicDescription>& formats) override;

private:
    struct Device {
        SimDeviceSpec spec;
        std::vector<float> inputVolumes;   // per channel, scalar
        std::vector<float> outputVolumes;  // per channel, scalar
    };
    struct Notification {
        uint64_t key;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    };
    struct IOProc {
        AudioObjectID device;
        AudioDirection direction;
        AudioDeviceIOProc proc;
        void* clientData;
        bool running = false;
        int busy = 0;
        std::thread::id caller;
        double sampleTime = 0;
    };

    // Logs, refuses a call from inside an IO procedure, applies a scripted failure.
    OSStatus enter(SimOp op, const std::string& args, AudioObjectID device = 0);
    OSStatus converterFault(SimOp op);
    friend struct SimHalAccess;
    Device* find(AudioObjectID device);
    bool hasVolumeLocked(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind);
    std::vector<float>* volumes(Device& d, AudioScope scope);
    void queueDefaultChange(AudioDirection direction);
    void queueVolumeChange(AudioObjectID device, AudioScope scope);
    bool insideIOProc() const;
    OSStatus stopLocked(std::unique_lock<std::mutex>& lock, IOProc& p);

    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<AudioObjectID, Device> devices_;
    AudioObjectID nextId_ = 0x01000001;
    AudioObjectID defaultInput_ = 0, defaultOutput_ = 0;
    // Failures by (op, device); device 0 stands for every device.
    std::map<std::pair<SimOp, AudioObjectID>, std::deque<OSStatus>> failNext_;
    std::map<std::pair<SimOp, AudioObjectID>, OSStatus> failAlways_;
    std::vector<AudioStreamBasicDescription> writable_;
    // Listener keys: 0 default input, 1 default output, else device << 8 | scope side.
    std::unique_ptr<detail::ListenerRegistry> listeners_;
    std::deque<Notification> pending_;
    std::map<OpaqueAudioDeviceIOProc*, IOProc> procs_;
    uintptr_t nextProc_ = 0x1000;
    std::vector<std::string> log_;
};

}  // namespace zent::pal::testing
