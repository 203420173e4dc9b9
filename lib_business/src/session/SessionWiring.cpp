// The one place where the session core meets the real libraries.
#include <atomic>

#include "AudioSaveManager.h"
#include "CommonUtils.h"
#include "SessionPorts.h"
#include "hidlink/hid_pipe.h"
#include "logger/logger.h"
#include "marlivoxOpus.h"

namespace zent::session {

namespace {

// The capture library is not part of this build yet: starts and stops are logged and dropped, and
// no audio arrives.
void logMissingCapture(const char* what) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) ZENTLOG::logINFO("[business]", "capture library not available: %s", what);
}
CapturerHandle noCaptureObtain(int) { return nullptr; }
void noCaptureDataCb(CapturerHandle, AudioDataCaptureCb) {}
void noCaptureErrorCb(CapturerHandle, CaptureErrorCb) {}
void noCaptureStart(CapturerHandle) { logMissingCapture("startCapture"); }
void noCaptureStop(int) { logMissingCapture("stopCapture"); }

void saverSaveAudio(const char* data, int length, int type) {
    AudioSaveManager::getInstance()->saveAudio(data, length, type);
}

}  // namespace

SessionPorts realSessionPorts() {
    SessionPorts ports{};
    ports.link.writeBin = hid_pipe_writeBin;
    ports.link.writeStr = hid_pipe_writeStr;
    ports.capture.obtainCapturer = noCaptureObtain;
    ports.capture.setAudioDataCaptureCb = noCaptureDataCb;
    ports.capture.setCaptureErrorCb = noCaptureErrorCb;
    ports.capture.startCapture = noCaptureStart;
    ports.capture.stopCapture = noCaptureStop;
    ports.opus.encodeInit = marlivoxOpusEncodeInit;
    ports.opus.encode = marlivoxOpusEncode;
    ports.opus.encoderRelease = marlivoxOpusEncoderRelease;
    ports.saver.saveAudio = saverSaveAudio;
    ports.clock.currentTimeMillis = currentTimeMillis;
    return ports;
}

}  // namespace zent::session
