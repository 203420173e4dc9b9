// soundtap: capture of the computer's microphone or of its sound output (through the loopback
// device "zENTROK Audio Device") as 16 kHz mono signed 16-bit little-endian PCM.
//
// Start and stop requests return at once: they run one at a time, in order, on the library's
// command-queue worker. Failures are reported only through the error callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "zent/pal/audio_types.h"

#if defined(SOUNDTAP_EXPORTS)
#define SOUNDTAP_API __attribute__((visibility("default")))
#else
#define SOUNDTAP_API
#endif

// Capture stream type (a plain int; one stream is captured at a time).
typedef int CaptureStreamType;
enum {
    STREAM_SPEAKER = 0,  // the computer's sound output, played through to the real output device
    STREAM_MIC = 1,      // the default input device
};

// Capture error codes: recorder 100-103, play-through player 200-203. The platform code passed
// with them is the status of the call that failed.
enum : long {
    CAPTURE_ERR_RECORD_FORMAT = 100,     // reading the input device's stream format
    CAPTURE_ERR_RECORD_IOPROC = 101,     // creating the recorder's IO procedure
    CAPTURE_ERR_RECORD_START = 102,      // starting the recording device
    CAPTURE_ERR_RECORD_CONVERTER = 103,  // creating the converter to the delivered format
    CAPTURE_ERR_PLAY_FORMAT = 200,       // reading the output device's stream format
    CAPTURE_ERR_PLAY_IOPROC = 201,       // creating the player's IO procedure
    CAPTURE_ERR_PLAY_START = 202,        // starting the output device
    CAPTURE_ERR_PLAY_CONVERTER = 203,    // creating the converter to the output device's format
};

// Opaque handle; obtainCapturer always returns null and every function ignores it.
typedef void* CapturerHandle;

// Captured PCM: 16000 Hz, mono, signed 16-bit little-endian, whole samples, varying chunk sizes.
// data is valid only during the call. Called on the recorder's read thread.
typedef void (*AudioDataCaptureCb)(const char* data, int byteCount);
// streamId: the stream being started; errorCode: CAPTURE_ERR_*; platformErrorCode: the status of
// the failed call. Called while the capture library holds its controller lock: the callback must
// not call back into this library.
typedef void (*CaptureErrorCb)(int streamId, long errorCode, int platformErrorCode);

namespace com::zentrok::audio {
class AudioRecorder;
}
namespace zent::core {
class SimpleThreadQueue;  // soundtap/ThreadMsgQueue.h
}
class AudioPlayer;

// The controller's capture state record; its address is the user data of every recorder.
struct AQRecorderState {
    unsigned char mDataFormat[40];                  // cleared at every start
    std::atomic<AudioPlayer*> mPlayer;              // play-through player, read on the recorder's thread
    com::zentrok::audio::AudioRecorder* mRecorder;  // the live recorder (controller lock)
};

extern "C" {

// Once per process, before the first capture: system and device inventory log, loopback device
// provisioning (the host process ends when that fails), start of the output switcher.
SOUNDTAP_API void init(void);
SOUNDTAP_API CapturerHandle obtainCapturer(int streamType);
SOUNDTAP_API int getStreamId(void);
SOUNDTAP_API void setAudioDataCaptureCb(CapturerHandle handle, AudioDataCaptureCb callback);
SOUNDTAP_API void setCaptureErrorCb(CapturerHandle handle, CaptureErrorCb callback);
SOUNDTAP_API void startCapture(CapturerHandle handle);
SOUNDTAP_API void stopCapture(int streamType);
SOUNDTAP_API void setAudioDataConverter(CapturerHandle handle, void* converter);
SOUNDTAP_API void releaseCapturer(CapturerHandle handle);

// Library state.
SOUNDTAP_API extern std::atomic<int> gStreamId;  // stream type given to the last obtainCapturer
SOUNDTAP_API extern std::atomic<AudioDataCaptureCb> g_callback;
SOUNDTAP_API extern std::atomic<CaptureErrorCb> gErrorCallback;
SOUNDTAP_API extern zent::core::SimpleThreadQueue threadQueue;

// Capture controller state (written under the controller lock).
SOUNDTAP_API extern int g_stream_id;  // stream type of the capture last started
SOUNDTAP_API extern zent::pal::AudioStreamBasicDescription recordFormat;  // the delivered format
SOUNDTAP_API extern uint32_t realOutputAudioDeviceId;                     // the user's output device
SOUNDTAP_API extern uint32_t virtualOutputAudioDeviceId;  // "zENTROK Audio Device" (0xFFFFFFFF: none)
SOUNDTAP_API extern uint32_t defaultInputAudioDeviceId;   // "Built-in Microphone" (0xFFFFFFFF: none)
SOUNDTAP_API extern AQRecorderState aqr;

// 1 once the output switcher was started in this process.
SOUNDTAP_API extern unsigned char subprocess_created;

}  // extern "C"
