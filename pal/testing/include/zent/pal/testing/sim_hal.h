// SimHal: an in-process audio hardware for unit tests.
//
// - a device table the test fills (addDevice), with formats, channels, rates and volumes;
// - scripted failures of any operation with a chosen status (failNext / failAlways), so every
//   error path of the callers is reachable;
// - pushInput / pullOutput drive the running IO procedures of a device on the test's thread;
// - set calls made by the code under test queue listener notifications as the real hardware does
//   (never delivered inside the set call); userChangesDefault / userChangesVolume simulate the
//   user; drainNotifications delivers what is pending, synchronously, on the caller's thread;
// - a call log of every operation.
// Format errors of the converter (which is real code, not simulated) are reached through the
// device table: give a device a stream format the converter refuses (say mFormatID 'aac ').
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zent/pal/audio_hardware.h"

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
    void removeDevice(AudioObjectID device);
    // Sets a default without notifying anyone (test set-up).
    void setDefaultQuietly(AudioDirection direction, AudioObjectID device);
    // The user picks another default device / volume: the change is made and listeners are due.
    void userChangesDefault(AudioDirection direction, AudioObjectID device);
    void userChangesVolume(AudioObjectID device, AudioScope scope, float scalar);

    // Scripted failures: the next `times` calls of op (or all, with failAlways) return status.
    void failNext(SimOp op, OSStatus status, int times = 1);
    void failAlways(SimOp op, OSStatus status);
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
    struct Listener {
        uint64_t key;  // 0: default input, 1: default output, else device << 8 | scope side
        AudioObjectPropertyListenerProc proc;
        void* clientData;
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

    OSStatus enter(SimOp op, const std::string& args);  // logs, applies a scripted failure
    Device* find(AudioObjectID device);
    bool hasVolumeLocked(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind);
    std::vector<float>* volumes(Device& d, AudioScope scope);
    void queueDefaultChange(AudioDirection direction);
    void queueVolumeChange(AudioObjectID device, AudioScope scope);
    OSStatus stopLocked(std::unique_lock<std::mutex>& lock, IOProc& p);

    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<AudioObjectID, Device> devices_;
    AudioObjectID nextId_ = 0x01000001;
    AudioObjectID defaultInput_ = 0, defaultOutput_ = 0;
    std::map<SimOp, std::deque<OSStatus>> failNext_;
    std::map<SimOp, OSStatus> failAlways_;
    std::vector<AudioStreamBasicDescription> writable_;
    std::vector<Listener> listeners_;
    std::deque<Notification> pending_;
    std::map<OpaqueAudioDeviceIOProc*, IOProc> procs_;
    uintptr_t nextProc_ = 0x1000;
    std::vector<std::string> log_;
};

}  // namespace zent::pal::testing
