// The audio hardware and loopback driver on a PulseAudio server (also PipeWire's), through
// libpulse's threaded main loop.
//
// Devices: a sink is a device with an output side and, through its monitor source, an input side
// (id 0x01000000 + sink index); a source that is not a monitor is an input-only device
// (id 0x02000000 + source index). Names are the servers' descriptions. The connection is made on
// the first request and made again on a later request after the server went away; every wait on
// the server is bounded by the timeout, after which the call fails with
// kAudioHardwareNotRunningError. Listener calls come from a notifier thread of this object.
// Listeners stay registered while the server is away; the request that reconnects compares the
// defaults and watched volumes with what was last seen and reports a difference, once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "zent/pal/audio_hardware.h"

namespace zent::pal {

class PulseAudioHardware : public AudioHardware, public LoopbackDriver {
public:
    struct Options {
        std::chrono::milliseconds timeout{5000};
        std::string server;  // empty: libpulse's default (PULSE_SERVER, then the user's server)
    };

    PulseAudioHardware();
    explicit PulseAudioHardware(Options options);
    ~PulseAudioHardware() override;
    PulseAudioHardware(const PulseAudioHardware&) = delete;
    PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

    // Waits until every server event received so far has been examined and the listener calls it
    // caused have returned (tests use it to show that nothing more is coming). False on timeout.
    bool settle();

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

    // LoopbackDriver: a sink described "zENTROK Audio Device"; install loads a null sink with that
    // description for this server session (nothing is written to the server's configuration).
    bool isInstalled() override;
    OSStatus install() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Device id scheme.
inline constexpr AudioObjectID kPulseSinkIdBase = 0x01000000;
inline constexpr AudioObjectID kPulseSourceIdBase = 0x02000000;

}  // namespace zent::pal
