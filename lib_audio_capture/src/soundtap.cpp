// The exported capture interface and its command queue.
#include "soundtap/soundtap.h"

#include "capture_controller.h"
#include "init_module.h"
#include "logger/logger.h"
#include "soundtap/ThreadMsgQueue.h"
#include "thread_text.h"

namespace {
const char* const kTag = "[SoundtapLib]";
}

std::atomic<int> gStreamId{0};
// Constructed by the library's static initialiser: its worker waits from load on.
zent::core::SimpleThreadQueue threadQueue;

void init(void) { init_module(); }

CapturerHandle obtainCapturer(int streamType) {
    gStreamId.store(streamType);
    return nullptr;
}

int getStreamId(void) { return gStreamId.load(); }

void setAudioDataCaptureCb(CapturerHandle, AudioDataCaptureCb callback) { setoutputcallback(callback); }

void setCaptureErrorCb(CapturerHandle, CaptureErrorCb callback) { setCaptureErrorCallback(callback); }

void startCapture(CapturerHandle) {
    ZENTLOG::logINFO(kTag, "startCapture from business streamType: %d, tid: %s", gStreamId.load(),
                     soundtap::threadIdText().c_str());
    // The stream id is read when the task runs, not now: a later obtainCapturer before the worker
    // gets to this task decides the stream.
    threadQueue.post([] { request_microphone_permission(gStreamId.load()); });
}

void stopCapture(int streamType) {
    ZENTLOG::logINFO(kTag, "stopCapture from business streamType: %d, tid: %s", gStreamId.load(),
                     soundtap::threadIdText().c_str());
    threadQueue.post(stop_capture, streamType);
}

void setAudioDataConverter(CapturerHandle, void*) {}

void releaseCapturer(CapturerHandle) {}
