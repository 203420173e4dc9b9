// The audio device model: devices, defaults, formats, volume, change listeners and IO procedures.
//
// Devices: every output device also has an input side (what it plays, as on a loopback device);
// an input-only device has no output side. Ids are stable for the life of the device, never 0 and
// never 0xFFFFFFFF. Every call returns a status (0 = success) and is safe from any thread except
// from inside an IO procedure, which must not call back into the hardware.
//
// Listeners run on a notifier thread of the implementation, never inside a set call and never
// while an implementation lock is held, so a listener may take the caller's own locks and call
// back into the hardware. A change made by this process raises listeners too. Listeners fire
// only on a real change. Removing a listener does not wait for a call in progress; once removal
// has returned, no new call of it starts.
#pragma once

#include <memory>
#include <vector>

#include "zent/pal/audio_export.h"
#include "zent/pal/audio_types.h"

namespace zent::pal {

enum class AudioDirection { Input, Output };

enum class VolumeKind {
    Scalar,       // 0..1
    Decibels,     // -96..0 dB
    VirtualMain,  // 0..1, all channels together (element must be 0)
};

struct SampleRateRange {
    double mMinimum;
    double mMaximum;
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // Device list, in a stable order.
    virtual OSStatus getDevices(std::vector<AudioObjectID>& devices) = 0;
    virtual OSStatus getDeviceName(AudioObjectID device, std::string& name) = 0;
    // Empty text with success when the device names no manufacturer.
    virtual OSStatus getManufacturer(AudioObjectID device, std::string& manufacturer) = 0;

    virtual OSStatus getDefaultDevice(AudioDirection direction, AudioObjectID& device) = 0;
    // Fails (kAudioHardwareBadObjectError) for 0, 0xFFFFFFFF, an unknown id or a device without
    // that side. Listeners hear of the change afterwards, asynchronously.
    virtual OSStatus setDefaultDevice(AudioDirection direction, AudioObjectID device) = 0;

    // Listener on the system object for the default device of one direction. The listener
    // receives (kAudioObjectSystemObject, 1, {kAudioHardwarePropertyDefault...Device, global, 0}).
    virtual OSStatus addDefaultDeviceListener(AudioDirection direction, AudioObjectPropertyListenerProc proc,
                                              void* clientData) = 0;
    // Fails (kAudioHardwareIllegalOperationError) when that (proc, clientData) is not registered.
    virtual OSStatus removeDefaultDeviceListener(AudioDirection direction,
                                                 AudioObjectPropertyListenerProc proc, void* clientData) = 0;
    // Listener on a device's main volume of one scope; receives (device, 1, {'vmvc', scope, 0}).
    virtual OSStatus addVolumeListener(AudioObjectID device, AudioScope scope,
                                       AudioObjectPropertyListenerProc proc, void* clientData) = 0;
    virtual OSStatus removeVolumeListener(AudioObjectID device, AudioScope scope,
                                          AudioObjectPropertyListenerProc proc, void* clientData) = 0;

    // Stream format of the input or output side (scope input or output).
    virtual OSStatus getStreamFormat(AudioObjectID device, AudioScope scope,
                                     AudioStreamBasicDescription& format) = 0;
    // Channels of a side; 0 with success for a side the device does not have.
    virtual OSStatus getChannelCount(AudioObjectID device, AudioScope scope, uint32_t& channels) = 0;
    virtual OSStatus getNominalSampleRate(AudioObjectID device, double& rate) = 0;
    virtual OSStatus getAvailableSampleRates(AudioObjectID device, AudioScope scope,
                                             std::vector<SampleRateRange>& rates) = 0;

    // Volume. Element 0 is all channels (their mean when read), element k channel k.
    // hasVolume: whether the element exists on that side.
    virtual bool hasVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind) = 0;
    virtual OSStatus isVolumeSettable(AudioObjectID device, AudioScope scope, uint32_t element,
                                      VolumeKind kind, bool& settable) = 0;
    virtual OSStatus getVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                               float& value) = 0;
    // Values out of range are clamped. Volume listeners hear of the change afterwards.
    virtual OSStatus setVolume(AudioObjectID device, AudioScope scope, uint32_t element, VolumeKind kind,
                               float value) = 0;

    // IO procedures. create names the side the procedure serves. After stop (or destroy) has
    // returned the procedure never runs again. Stop on a procedure that is not running succeeds.
    virtual OSStatus createIOProcID(AudioObjectID device, AudioDirection direction, AudioDeviceIOProc proc,
                                    void* clientData, AudioDeviceIOProcID& id) = 0;
    virtual OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    virtual OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) = 0;

    // The linear PCM formats the system can write into a sound file: the size of the list in bytes
    // (40 per format) and the list itself.
    virtual OSStatus getWritableLinearPCMFormatsSize(uint32_t& byteSize) = 0;
    virtual OSStatus getWritableLinearPCMFormats(std::vector<AudioStreamBasicDescription>& formats) = 0;
};

// Provisioning of the loopback device "zENTROK Audio Device".
class LoopbackDriver {
public:
    virtual ~LoopbackDriver() = default;
    virtual bool isInstalled() = 0;
    // Makes the device exist; 0 on success (also when it already exists).
    virtual OSStatus install() = 0;
};

inline constexpr const char* kLoopbackDeviceName = "zENTROK Audio Device";

// The process's audio hardware: the PulseAudio one, unless a test installed another. The objects
// live until the process ends (listener and IO threads may run until then).
ZENT_PAL_AUDIO_API AudioHardware& audioHardware();
ZENT_PAL_AUDIO_API LoopbackDriver& loopbackDriver();
// Installs replacements (tests); null restores the system ones. Not to be done while callers use them.
ZENT_PAL_AUDIO_API void installAudioHardware(std::shared_ptr<AudioHardware> hardware);
ZENT_PAL_AUDIO_API void installLoopbackDriver(std::shared_ptr<LoopbackDriver> driver);

// The linear PCM formats of sound files on this system (int 16/24/32 and float 32, both byte
// orders); what getWritableLinearPCMFormats returns on Linux.
ZENT_PAL_AUDIO_API std::vector<AudioStreamBasicDescription> standardWritableLinearPCMFormats();

// A packed interleaved linear PCM format record.
ZENT_PAL_AUDIO_API AudioStreamBasicDescription makeLinearPCMFormat(double rate, uint32_t channels,
                                                                   uint32_t bits, bool isFloat,
                                                                   bool bigEndian = false,
                                                                   bool nonInterleaved = false);

}  // namespace zent::pal
