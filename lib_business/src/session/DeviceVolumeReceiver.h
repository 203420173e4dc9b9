// Watches the main output volume of audio devices picked by name and reports every change through
// one callback.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "zent/pal/audio_types.h"

class DeviceVolumeReceiver {
public:
    using VolumeChangedCb = std::function<void(float volume, std::string deviceName)>;

    // Reads the device table once; it is never refreshed.
    DeviceVolumeReceiver();
    // The same, then watches the device of that name.
    explicit DeviceVolumeReceiver(std::string name);
    // Stops the listeners still registered, so that no change reaches a receiver that is gone.
    ~DeviceVolumeReceiver();
    DeviceVolumeReceiver(const DeviceVolumeReceiver&) = delete;
    DeviceVolumeReceiver& operator=(const DeviceVolumeReceiver&) = delete;

    void init();
    void setVolumeChangedCb(VolumeChangedCb callback);
    // The watched device's id, or 0 when nothing was added; a name watched already is not added
    // twice.
    unsigned addVolumeChangedListener(std::string name);
    void removeVolumeChangedListener(std::string name);
    // The main output volume (0..1) of a watched device; -1 for an empty name, a device that is
    // not watched, and a failed read.
    float getAudioDeviceVolume(std::string name);
    // The lowest id whose name is exactly name, 0 when none.
    unsigned getDeviceIdWithName(std::string name);

    static zent::pal::OSStatus volumeChangedListener(unsigned objectId, unsigned addressCount,
                                                     const zent::pal::AudioObjectPropertyAddress* addresses,
                                                     void* clientData);

    // The main output volume of a device, -1 when it cannot be read.
    float getVolumeOfDevice(unsigned deviceId);
    bool isDeviceRegisted(unsigned deviceId);
    bool registAudioDeviceVolumeChange(unsigned deviceId);
    bool unregistAudioDeviceVolumeChange(unsigned deviceId);
    // The default output device, 0 when it cannot be read.
    unsigned getDefaultDeviceId();

private:
    // Read on the audio system's notification thread while the start-up may still set it.
    VolumeChangedCb mVolumeChangedCb;
    std::mutex mCallbackMutex;
    std::map<unsigned, std::string> mDeviceTable;
    std::map<unsigned, std::string> mRegisteredDevices;
};
