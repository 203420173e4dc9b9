// Device operations of the capture library: look-up by name, default devices, default-device
// listeners and the log of a stream format.
#pragma once

#include "zent/pal/audio_hardware.h"

namespace com::zentrok::audio {

using zent::pal::AudioObjectID;
using zent::pal::AudioObjectPropertyListenerProc;
using zent::pal::AudioStreamBasicDescription;
using zent::pal::OSStatus;

class AudioUtils {
public:
    // The first device of the system's list whose name is name, byte for byte; 0xFFFFFFFF when none.
    static AudioObjectID getAudioDeviceId(const char* name);
    // The device's name into a 256-byte buffer.
    static OSStatus get_audio_device_name(AudioObjectID device, char* name);
    // 0 when the query fails.
    static AudioObjectID getDefaultOutputAudioDeviceId();
    static AudioObjectID getDefaultInputAudioDeviceId();
    static bool setAsDefaultOutputAudioDevice(AudioObjectID device);
    static bool registerInputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener);
    static bool unregisterInputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener);
    static bool registerOutputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener);
    static bool unregisterOutputAudioDeviceChangedListener(AudioObjectPropertyListenerProc listener);
    static void printAudioStreamBasicDescription(const char* name, const AudioStreamBasicDescription& format);
};

}  // namespace com::zentrok::audio
