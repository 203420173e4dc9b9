// The session core reaches every outside library through these tables, so that tests can put
// fakes in their place. The real libraries are wired in SessionWiring.cpp, and nowhere else.
#pragma once

#include <cstdint>

struct OpusEncodeHandle;

namespace zent::session {

// What the session core uses of the capture library's interface (the types of soundtap.h).
using CapturerHandle = void*;
using AudioDataCaptureCb = void (*)(const char* data, int byteCount);
using CaptureErrorCb = void (*)(int streamId, long errorCode, int platformErrorCode);

// The device link.
struct LinkPort {
    void (*writeBin)(const char* data, int length);
    void (*writeStr)(const char* text);
};

// The capture library.
struct CapturePort {
    CapturerHandle (*obtainCapturer)(int streamType);
    void (*setAudioDataCaptureCb)(CapturerHandle handle, AudioDataCaptureCb callback);
    void (*setCaptureErrorCb)(CapturerHandle handle, CaptureErrorCb callback);
    void (*startCapture)(CapturerHandle handle);
    void (*stopCapture)(int streamType);
};

// The Opus packet wrapper.
struct OpusPort {
    int (*encodeInit)(int prefixSize, int bitRate, int sampleRate, int channels, int application,
                      int frameDurationMs, int complexity, int signal, int bandwidth, int vbr,
                      int vbrConstraint, int inbandFec, int dtx, int packetLossPercent,
                      OpusEncodeHandle** handle);
    int (*encode)(OpusEncodeHandle* handle, const void* pcm, int pcmBytes, unsigned char* out,
                  int outCapacity);
    // The session keeps its encoders for the life of the process; only tests release them.
    int (*encoderRelease)(OpusEncodeHandle* handle);
};

// The MP3 session saver.
struct SaverPort {
    void (*saveAudio)(const char* data, int length, int type);
};

// Wall-clock time.
struct ClockPort {
    int64_t (*currentTimeMillis)();
};

struct SessionPorts {
    LinkPort link;
    CapturePort capture;
    OpusPort opus;
    SaverPort saver;
    ClockPort clock;
};

// The ports in use: the real libraries unless a test replaced them. Replace them only while no
// other thread is inside the session core.
SessionPorts& sessionPorts();
// The real libraries.
SessionPorts realSessionPorts();

}  // namespace zent::session
