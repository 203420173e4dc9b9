/*
 * Wraps the platform layer's audio hardware object in stateless calls that reduce its status codes
 * to a device id, a bool or log lines. Look-up by name walks the device list and reads each name
 * through the fixed-size buffer helper. The failure values differ: the look-up gives
 * kAudioDeviceNotFound, the default-device queries give 0, so a caller must test for the one that
 * fits. Nothing is remembered between calls; whoever registers a listener has to track that
 * itself.
 */
#include "AudioUtils.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace com::zentrok::audio {
namespace {

const char* const kTag = "[audio_utils]";
constexpr size_t kNameBufferSize = 256;

using zent::pal::AudioDirection;
using zent::pal::audioHardware;

}  // namespace

AudioObjectID AudioUtils::getAudioDeviceId(const char* name) {
    std::vector<AudioObjectID> devices;
    // A null name and a failed list query give the same answer as a name without a match, so the
    // result alone does not tell a caller which of them happened.
    if (!name || audioHardware().getDevices(devices) != 0) return zent::pal::kAudioDeviceNotFound;
    for (AudioObjectID device : devices) {
        char buffer[kNameBufferSize];
        // A device whose name cannot be read is passed over and the search goes on. The buffer is
        // not filled in that case, so it must not reach the comparison.
        if (get_audio_device_name(device, buffer) != 0) continue;
        if (std::strcmp(buffer, name) == 0) return device;
    }
    return zent::pal::kAudioDeviceNotFound;
}

// The caller's buffer must hold kNameBufferSize bytes. On failure it is left untouched and the
// platform's status is returned.
OSStatus AudioUtils::get_audio_device_name(AudioObjectID device, char* name) {
    std::string text;
    OSStatus status = audioHardware().getDeviceName(device, text);
    if (status != 0) return status;
    // The name as a 256-byte buffer holds it: longer names are cut.
    size_t n = std::min(text.size(), kNameBufferSize - 1);
    std::memcpy(name, text.data(), n);
    // The copy carries no terminator of its own. A 300-byte name gives n = 255, so the zero lands
    // on index 255, the last byte of the buffer.
    name[n] = '\0';
    return 0;
}

AudioObjectID AudioUtils::getDefaultOutputAudioDeviceId() {
    AudioObjectID device = 0;
    if (audioHardware().getDefaultDevice(AudioDirection::Output, device) != 0) return 0;
    return device;
}

AudioObjectID AudioUtils::getDefaultInputAudioDeviceId() {
    AudioObjectID device = 0;
    if (audioHardware().getDefaultDevice(AudioDirection::Input, device) != 0) return 0;
    return device;
}

bool AudioUtils::setAsDefaultOutputAudioDevice(AudioObjectID device) {
    return audioHardware().setDefaultDevice(AudioDirection::Output, device) == 0;
}

bool AudioUtils::registerInputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener) {
    return audioHardware().addDefaultDeviceListener(AudioDirection::Input, listener, nullptr) == 0;
}

bool AudioUtils::unregisterInputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener) {
    return audioHardware().removeDefaultDeviceListener(AudioDirection::Input, listener, nullptr) == 0;
}

bool AudioUtils::registerOutputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener) {
    return audioHardware().addDefaultDeviceListener(AudioDirection::Output, listener, nullptr) == 0;
}

bool AudioUtils::unregisterOutputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener) {
    return audioHardware().removeDefaultDeviceListener(AudioDirection::Output, listener, nullptr) == 0;
}

void AudioUtils::printAudioStreamBasicDescription(const char* name,
                                                  const AudioStreamBasicDescription& format) {
    ZENTLOG::logINFO(kTag, "%s\n", name);
    ZENTLOG::logINFO(kTag, "mSampleRate=%f\n", format.mSampleRate);
    ZENTLOG::logINFO(kTag, "mFormatID=%x\n", format.mFormatID);
    ZENTLOG::logINFO(kTag, "mFormatFlags=%d\n", static_cast<int>(format.mFormatFlags));
    ZENTLOG::logINFO(kTag, "mBytesPerPacket=%d\n", static_cast<int>(format.mBytesPerPacket));
    ZENTLOG::logINFO(kTag, "mFramesPerPacket=%d\n", static_cast<int>(format.mFramesPerPacket));
    ZENTLOG::logINFO(kTag, "mBytesPerFrame=%d\n", static_cast<int>(format.mBytesPerFrame));
    ZENTLOG::logINFO(kTag, "mChannelsPerFrame=%d\n", static_cast<int>(format.mChannelsPerFrame));
    ZENTLOG::logINFO(kTag, "mBitsPerChannel=%d\n", static_cast<int>(format.mBitsPerChannel));
}

}  // namespace com::zentrok::audio
