// The capture controller: what is recorded, from which device, and the play-through.
// Every function but the callbacks takes (or runs under) the controller lock.
#pragma once

#include <cstdint>

#include "soundtap/soundtap.h"

// Start task of the command queue: the microphone permission, then start_capture.
void request_microphone_permission(int streamId);
// The permission request alone; nothing calls it.
void do_request_microphone_permission(int streamId);
// One start; the last two parameters are not read.
void start_capture(int streamId, int sampleRate, int = 0, int = 0);
void startSpeakerCapture();
void startMicCapture();
// Stop task of the command queue.
void stop_capture(int streamId);

zent::pal::OSStatus onOutputAudioDeviceChanged(zent::pal::AudioObjectID, uint32_t,
                                               const zent::pal::AudioObjectPropertyAddress*, void*);
zent::pal::OSStatus onInputAudioDeviceChanged(zent::pal::AudioObjectID, uint32_t,
                                              const zent::pal::AudioObjectPropertyAddress*, void*);
void NewInputBufferHandler(char* data, int length, void* userData);
void onRecorderError(long errorCode, int platformErrorCode);
void onPlayerError(long errorCode, int platformErrorCode);
void setoutputcallback(void (*callback)(const char*, int));
void setCaptureErrorCallback(void (*callback)(int, long, int));
zent::pal::OSStatus MyGetDefaultInputDeviceSampleRate(double* rate);

namespace soundtap {
// Tests: releases the recorder and the player, removes the listeners and clears the controller's
// state, as in a freshly loaded library.
void resetCaptureControllerForTest();
}  // namespace soundtap
