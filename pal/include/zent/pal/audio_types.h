// Audio device model types shared by the audio hardware interface, its implementations and the
// format converter. Status values are four-character codes, as they appear in logs and host texts.
#pragma once

#include <cstdint>
#include <string>

namespace zent::pal {

using OSStatus = int32_t;
using AudioObjectID = uint32_t;

constexpr uint32_t fourCC(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

// Statuses.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(fourCC("!str"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCC("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(fourCC("!dat"));
inline constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourCC("!hog"));
// The format converter's own statuses.
inline constexpr OSStatus kAudioConverterErr_FormatNotSupported = OSStatus(fourCC("fmt?"));
inline constexpr OSStatus kAudioConverterErr_InvalidInputSize = OSStatus(fourCC("insz"));

// Objects. Device ids are never 0 (no object) and never 0xFFFFFFFF (the "not found" answer).
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectID kAudioDeviceNotFound = 0xFFFFFFFF;

// Property selectors, scopes and elements, for listener addresses and logs.
inline constexpr uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");
inline constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
inline constexpr uint32_t kAudioHardwarePropertyDevices = fourCC("dev#");
inline constexpr uint32_t kAudioDevicePropertyStreamFormat = fourCC("sfmt");
inline constexpr uint32_t kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
inline constexpr uint32_t kAudioDevicePropertyVolumeScalar = fourCC("volm");
inline constexpr uint32_t kAudioDevicePropertyVolumeDecibels = fourCC("vold");
inline constexpr uint32_t kAudioHardwareServiceDeviceProperty_VirtualMainVolume = fourCC("vmvc");

enum AudioScope : uint32_t {
    kAudioObjectPropertyScopeGlobal = fourCC("glob"),
    kAudioObjectPropertyScopeInput = fourCC("inpt"),
    kAudioObjectPropertyScopeOutput = fourCC("outp"),
};
inline constexpr uint32_t kAudioObjectPropertyElementMain = 0;

struct AudioObjectPropertyAddress {
    uint32_t mSelector;
    uint32_t mScope;
    uint32_t mElement;
};

// Stream format record (40 bytes).
struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "the format record is 40 bytes");

inline constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr uint32_t kAudioFileCAFType = fourCC("caff");
inline constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 0x2;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kAudioFormatFlagIsAlignedHigh = 0x10;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

// One buffer of a buffer list. A list is allocated with room for mNumberBuffers entries.
struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

struct AudioTimeStamp {
    double mSampleTime;  // frames since the stream started
    uint64_t mHostTime;  // CLOCK_MONOTONIC in nanoseconds
};

// Listener for default-device and volume changes: object that changed, the addresses that
// changed, the client data given at registration. The return value is ignored.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID objectId, uint32_t addressCount,
                                                     const AudioObjectPropertyAddress* addresses,
                                                     void* clientData);

// IO procedure of a device. An input procedure receives the recorded bytes in inputData (one
// interleaved buffer in the device's input stream format) and a null outputData; an output
// procedure fills outputData's first buffer (zeroed beforehand; in the output stream format).
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                       void* clientData);
struct OpaqueAudioDeviceIOProc;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProc*;  // null: none

}  // namespace zent::pal
