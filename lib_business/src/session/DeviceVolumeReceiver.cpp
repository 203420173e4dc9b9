/*
 * Looks up audio devices by name and passes on volume changes of the ones being watched. The
 * constructor fills a table of ids and names, which later calls search; a second table holds the
 * devices whose listener the audio system accepted. Volume reads by name and the removal of
 * listeners work only on that second table, so a device has to be added first. Changes arrive in a
 * static function that finds its object through the client data, reads the volume anew and calls a
 * copy of the callback.
 */
#include "DeviceVolumeReceiver.h"

#include <cstdio>
#include <vector>

#include "zent/pal/audio_hardware.h"

namespace pal = zent::pal;

namespace {

// As many devices as the device list is read for; later ones are not known.
constexpr size_t kMaxDevices = 128;

}  // namespace

DeviceVolumeReceiver::DeviceVolumeReceiver() { init(); }

DeviceVolumeReceiver::DeviceVolumeReceiver(std::string name) : DeviceVolumeReceiver() {
    addVolumeChangedListener(name);
}

DeviceVolumeReceiver::~DeviceVolumeReceiver() {
    // Also tries again the devices whose earlier removal failed, since they are still in the
    // table.
    for (const auto& [id, name] : mRegisteredDevices) unregistAudioDeviceVolumeChange(id);
}

void DeviceVolumeReceiver::init() {
    std::vector<pal::AudioObjectID> devices;
    // On failure the table stays empty, so every name looks up as 0 and nothing can be watched.
    if (pal::audioHardware().getDevices(devices) != pal::kAudioHardwareNoError) return;
    if (devices.size() > kMaxDevices) devices.resize(kMaxDevices);
    for (pal::AudioObjectID id : devices) {
        std::string name;
        // A device whose name cannot be read is left out, and the rest are still taken.
        if (pal::audioHardware().getDeviceName(id, name) != pal::kAudioHardwareNoError) continue;
        mDeviceTable[id] = name;
    }
}

void DeviceVolumeReceiver::setVolumeChangedCb(VolumeChangedCb callback) {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mVolumeChangedCb = std::move(callback);
}

unsigned DeviceVolumeReceiver::getDeviceIdWithName(std::string name) {
    // The map is ordered by id, so with ids 41 and 57 under one name the answer is 41.
    for (const auto& [id, deviceName] : mDeviceTable) {
        if (deviceName == name) return id;
    }
    return 0;
}

unsigned DeviceVolumeReceiver::addVolumeChangedListener(std::string name) {
    if (name.empty()) return 0;
    const unsigned id = getDeviceIdWithName(name);
    // An id of 0 is never in the table, because the next line returns before one could be stored.
    if (isDeviceRegisted(id)) return id;
    if (id == 0) return 0;
    if (!registAudioDeviceVolumeChange(id)) return 0;
    // Entered only after the audio system accepted the listener; this entry is what allows volume
    // reads and tells the destructor what to remove.
    mRegisteredDevices[id] = name;
    return id;
}

void DeviceVolumeReceiver::removeVolumeChangedListener(std::string name) {
    if (name.empty()) return;
    const unsigned id = getDeviceIdWithName(name);
    // Covers an unknown name too, as its id 0 is never registered.
    if (!isDeviceRegisted(id)) return;
    // A failed removal keeps the entry, so the listener is not added a second time later.
    if (unregistAudioDeviceVolumeChange(id)) mRegisteredDevices.erase(id);
}

float DeviceVolumeReceiver::getAudioDeviceVolume(std::string name) {
    if (name.empty()) return -1.0f;
    const unsigned id = getDeviceIdWithName(name);
    if (id == 0 || !isDeviceRegisted(id)) return -1.0f;
    return getVolumeOfDevice(id);
}

pal::OSStatus DeviceVolumeReceiver::volumeChangedListener(unsigned objectId, unsigned,
                                                          const pal::AudioObjectPropertyAddress*,
                                                          void* clientData) {
    if (clientData == nullptr) return 0;
    auto* receiver = static_cast<DeviceVolumeReceiver*>(clientData);
    const float volume = receiver->getVolumeOfDevice(objectId);
    VolumeChangedCb callback;
    {
        // The callback is copied under the lock and called outside it, so it may itself call
        // setVolumeChangedCb() without a deadlock. It can receive -1 when the read failed and has
        // to filter that out.
        std::lock_guard<std::mutex> lock(receiver->mCallbackMutex);
        callback = receiver->mVolumeChangedCb;
    }
    // Only the loopback device is ever watched, so every change is reported under its name.
    if (callback) callback(volume, pal::kLoopbackDeviceName);
    return 0;
}

float DeviceVolumeReceiver::getVolumeOfDevice(unsigned deviceId) {
    float volume = 0.0f;
    // A failed read is no volume at all: reported as -1, never as a (low) 0.
    if (pal::audioHardware().getVolume(deviceId, pal::kAudioObjectPropertyScopeOutput,
                                       pal::kAudioObjectPropertyElementMain, pal::VolumeKind::VirtualMain,
                                       volume) != pal::kAudioHardwareNoError) {
        return -1.0f;
    }
    return volume;
}

bool DeviceVolumeReceiver::isDeviceRegisted(unsigned deviceId) {
    return mRegisteredDevices.count(deviceId) != 0;
}

bool DeviceVolumeReceiver::registAudioDeviceVolumeChange(unsigned deviceId) {
    return pal::audioHardware().addVolumeListener(deviceId, pal::kAudioObjectPropertyScopeOutput,
                                                  volumeChangedListener, this) == pal::kAudioHardwareNoError;
}

bool DeviceVolumeReceiver::unregistAudioDeviceVolumeChange(unsigned deviceId) {
    // Device, scope, function and client data have to stay the same as in
    // registAudioDeviceVolumeChange(), or the removal would not name the listener that was added.
    return pal::audioHardware().removeVolumeListener(deviceId, pal::kAudioObjectPropertyScopeOutput,
                                                     volumeChangedListener,
                                                     this) == pal::kAudioHardwareNoError;
}

unsigned DeviceVolumeReceiver::getDefaultDeviceId() {
    pal::AudioObjectID device = 0;
    if (pal::audioHardware().getDefaultDevice(pal::AudioDirection::Output, device) !=
        pal::kAudioHardwareNoError) {
        std::fprintf(stderr, "Cannot find default output device!\n");
        return 0;
    }
    return device;
}
