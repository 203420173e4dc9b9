// The session core reaches every outside library through these tables, so that tests can put
// fakes in their place. The real libraries are wired in SessionWiring.cpp, and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OpusEncodeHandle;

namespace zent::session {

// What the session core uses of the capture library's interface (the types of soundtap.h).
using CapturerHandle = void*;
using AudioDataCaptureCb = void (*)(const char* data, int byteCount);
using CaptureErrorCb = void (*)(int streamId, long errorCode, int platformErrorCode);

// What the session core uses of the device link's callback types (those of hid_pipe.h).
using LinkBinCb = void (*)(char* data, int length, unsigned char type);
using LinkTextCb = void (*)(const char* text);
using LinkEventCb = void (*)(int eventId);

// The device link.
struct LinkPort {
    void (*writeBin)(const char* data, int length);
    void (*writeStr)(const char* text);
    void (*writeCmd)(const char* text);
    void (*setup)();
    void (*giveup)();
    bool (*isWorking)();
    bool (*oppositeIsWorking)();
    void (*setCallbackReadStr)(LinkTextCb callback);
    void (*setCallbackReadCmd)(LinkTextCb callback);
    void (*setCallbackEventNotify)(LinkEventCb callback);
    void (*setCallbackReadBin)(LinkBinCb callback);
};

// The capture library.
struct CapturePort {
    CapturerHandle (*obtainCapturer)(int streamType);
    void (*setAudioDataCaptureCb)(CapturerHandle handle, AudioDataCaptureCb callback);
    void (*setCaptureErrorCb)(CapturerHandle handle, CaptureErrorCb callback);
    void (*startCapture)(CapturerHandle handle);
    void (*stopCapture)(int streamType);
    // Once per process, before the first capture (may end the process when the loopback device
    // cannot be provided).
    void (*init)();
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
    void (*init)();
    void (*reset)();
    void (*prepared)();
    void (*start)();
    void (*end)();
    void (*onClientUpdateAudioType)(int type);
    void (*onClientUpdateAppId)(std::string& appId);
};

// The transcript writer.
struct RecordPort {
    void (*reset)();
    void (*creatNewFile)();
    void (*inquireClientAudioSource)(int source);
    void (*onClientUpdateAudioSource)(int source);
    void (*inquireClientLanguagePair)(std::string& srcCode, std::string& dstCode, std::string& srcName,
                                      std::string& dstName);
    void (*onClientUpdateLanguagePair)(std::string& srcCode, std::string& dstCode, std::string& srcName,
                                       std::string& dstName);
    void (*storageResult)(std::string text, std::string translation, bool isIat, bool isFinal,
                          std::string srcLang, std::string dstLang, int micIndex);
    void (*flushSave)();
    void (*onClientUpdateAppId)(std::string& appId);
};

// The speech player (the session core's one SpeexDeck).
struct PlayerPort {
    bool (*init)(int sampleRate, int channels);
    void (*feed)(std::vector<char>& frame);
    void (*stop)();
};

// The logging framework's set-up calls.
struct LoggerPort {
    bool (*initLogger)(const std::string& applicationName, const std::string& logFolder);
    void (*saveSN)(std::string serialNumber);
};

// Wall-clock time.
struct ClockPort {
    int64_t (*currentTimeMillis)();
    int64_t (*currentTimeSeconds)();
};

struct SessionPorts {
    LinkPort link;
    CapturePort capture;
    OpusPort opus;
    SaverPort saver;
    ClockPort clock;
    RecordPort record;
    PlayerPort player;
    LoggerPort logger;
};

// The ports in use: the real libraries unless a test replaced them. Replace them only while no
// other thread is inside the session core.
SessionPorts& sessionPorts();
// The real libraries.
SessionPorts realSessionPorts();

}  // namespace zent::session
