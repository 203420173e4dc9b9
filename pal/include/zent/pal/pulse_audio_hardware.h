// The audio hardware and loopback driver on a PulseAudio server (also PipeWire's), through
// libpulse's threaded main loop.
//
// Devices: a sink is a device with an output side and, through its monitor source, an input side;
// a source that is not a monitor is an input-only device. Names are the servers' descriptions.
// Ids are derived from the server's name of the sink (or source), so an id names the same device
// in every process and across server restarts (see pulseDeviceId). The device table and the
// defaults are kept current from the server's change events: a query costs no round trip.
//
// The connection is made on the first request. Every wait on the server is bounded by the
// timeout; a lost connection or a wait that timed out makes every call fail at once with
// kAudioHardwareNotRunningError while the layer reconnects by itself, every 500 ms. On
// reconnection it loads the loopback device again if this object had loaded it and it is missing,
// restarts the started IO procedures whose device exists (the others stay stopped) in the format
// they were made with (the server converts when the device came back at another rate), and reports,
// once, any default or volume that differs from what was last reported. A set of a default returns
// once the server reports the new default. Listener calls come from a notifier thread of this
// object. The behaviour is the same on PulseAudio and on PipeWire's PulseAudio server.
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

// The id of a sink (isSink) or of a source that is not a monitor, from its server name: a 32-bit
// FNV-1a hash of "sink:" or "source:" and the name, never 0, 1 (the system object) or 0xFFFFFFFF.
// When two names meet on one id, the name that sorts first keeps it and the other takes the next
// candidate (the hash of the key followed by "#1", "#2"...); an id once given keeps its device in a
// process.
AudioObjectID pulseDeviceId(bool isSink, const std::string& serverName);

}  // namespace zent::pal
