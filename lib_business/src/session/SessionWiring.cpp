// The one place where the session core meets the real libraries.
#include <type_traits>

#include "AudioSaveManager.h"
#include "CommonUtils.h"
#include "SessionPorts.h"
#include "hidlink/hid_pipe.h"
#include "marlivoxOpus.h"
#include "soundtap/soundtap.h"

namespace zent::session {

static_assert(std::is_same_v<CapturerHandle, ::CapturerHandle>);
static_assert(std::is_same_v<AudioDataCaptureCb, ::AudioDataCaptureCb>);
static_assert(std::is_same_v<CaptureErrorCb, ::CaptureErrorCb>);

namespace {

void saverSaveAudio(const char* data, int length, int type) {
    AudioSaveManager::getInstance()->saveAudio(data, length, type);
}

}  // namespace

SessionPorts realSessionPorts() {
    SessionPorts ports{};
    ports.link.writeBin = hid_pipe_writeBin;
    ports.link.writeStr = hid_pipe_writeStr;
    ports.capture.obtainCapturer = obtainCapturer;
    ports.capture.setAudioDataCaptureCb = setAudioDataCaptureCb;
    ports.capture.setCaptureErrorCb = setCaptureErrorCb;
    ports.capture.startCapture = startCapture;
    ports.capture.stopCapture = stopCapture;
    ports.opus.encodeInit = marlivoxOpusEncodeInit;
    ports.opus.encode = marlivoxOpusEncode;
    ports.opus.encoderRelease = marlivoxOpusEncoderRelease;
    ports.saver.saveAudio = saverSaveAudio;
    ports.clock.currentTimeMillis = currentTimeMillis;
    return ports;
}

}  // namespace zent::session
