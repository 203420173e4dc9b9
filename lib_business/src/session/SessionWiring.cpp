// The one place where the session core meets the real libraries.
#include <ctime>
#include <type_traits>

#include "AudioSaveManager.h"
#include "CommonUtils.h"
#include "RecordSave.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "hidlink/hid_pipe.h"
#include "logger/logger.h"
#include "marlivoxOpus/marlivoxOpus.h"
#include "soundtap/soundtap.h"
#include "speexdeck/speexdeck.h"

namespace zent::session {

// The port header declares these types itself instead of including the library headers; the checks
// stop the build when the two sides drift apart. The leading :: names the library's global type:
// without it the alias would be compared with itself and the check would always pass.
static_assert(std::is_same_v<CapturerHandle, ::CapturerHandle>);
static_assert(std::is_same_v<AudioDataCaptureCb, ::AudioDataCaptureCb>);
static_assert(std::is_same_v<CaptureErrorCb, ::CaptureErrorCb>);
static_assert(std::is_same_v<LinkBinCb, hid_pipe_read_bin_cb_t>);
static_assert(std::is_same_v<LinkTextCb, hid_pipe_read_text_cb_t>);
static_assert(std::is_same_v<LinkEventCb, hid_pipe_event_cb_t>);

namespace {

// Asked for at each call, not when the table is filled, so building the ports does not touch the
// saver.
AudioSaveManager* saver() { return AudioSaveManager::getInstance(); }

// The table holds plain function pointers, which cannot carry an object, so each member function
// needs a free function that supplies the instance.
void saverSaveAudio(const char* data, int length, int type) { saver()->saveAudio(data, length, type); }
void saverInit() { saver()->init(); }
void saverReset() { saver()->reset(); }
void saverPrepared() { saver()->prepared(); }
void saverStart() { saver()->start(); }
void saverEnd() { saver()->end(); }
void saverAudioType(int type) { saver()->onClientUpdateAudioType(type); }
// The reference is passed straight on, so a change the saver made to appId would reach the caller.
void saverAppId(std::string& appId) { saver()->onClientUpdateAppId(appId); }

// The player wrappers all act on the one mSpeexDeck, so every holder of a port table drives the
// same player.
bool playerInit(int sampleRate, int channels) { return mSpeexDeck.Init(sampleRate, channels); }
void playerFeed(std::vector<char>& frame) { mSpeexDeck.FeedSpeexData(frame); }
void playerStop() { mSpeexDeck.Stop(); }

// Gives std::time the port's signature: no argument and a fixed 64-bit result. It is wall-clock
// time and can step backwards when the system clock is set.
int64_t currentTimeSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// Only stores function addresses and calls no library. Each call returns a fresh table by value,
// so changing it leaves the one held by sessionPorts() alone, and a test can assign it there to
// undo its fakes.
SessionPorts realSessionPorts() {
    // The braces set every pointer to null first. A port added to the header also needs a line
    // here, or it stays null and a call through it crashes.
    SessionPorts ports{};
    ports.link.writeBin = hid_pipe_writeBin;
    ports.link.writeStr = hid_pipe_writeStr;
    ports.link.writeCmd = hid_pipe_writeCmd;
    ports.link.setup = hid_pipe_setup;
    ports.link.giveup = hid_pipe_giveup;
    ports.link.isWorking = hid_pipe_isWorking;
    ports.link.oppositeIsWorking = hid_opposite_isWorking;
    ports.link.setCallbackReadStr = hid_pipe_setCallbackReadStr;
    ports.link.setCallbackReadCmd = hid_pipe_setCallbackReadCmd;
    ports.link.setCallbackEventNotify = hid_pipe_setCallbackEventNotify;
    ports.link.setCallbackReadBin = hid_pipe_setCallbackReadBin;
    ports.capture.obtainCapturer = obtainCapturer;
    ports.capture.setAudioDataCaptureCb = setAudioDataCaptureCb;
    ports.capture.setCaptureErrorCb = setCaptureErrorCb;
    ports.capture.startCapture = startCapture;
    ports.capture.stopCapture = stopCapture;
    // The :: pins the capture library's global function, whatever a nearer scope may declare under
    // such a common name.
    ports.capture.init = ::init;
    ports.opus.encodeInit = marlivoxOpusEncodeInit;
    ports.opus.encode = marlivoxOpusEncode;
    ports.opus.encoderRelease = marlivoxOpusEncoderRelease;
    ports.saver.saveAudio = saverSaveAudio;
    ports.saver.init = saverInit;
    ports.saver.reset = saverReset;
    ports.saver.prepared = saverPrepared;
    ports.saver.start = saverStart;
    ports.saver.end = saverEnd;
    ports.saver.onClientUpdateAudioType = saverAudioType;
    ports.saver.onClientUpdateAppId = saverAppId;
    // Milliseconds and seconds are separate readings, so a pair taken together can fall on either
    // side of a second's boundary.
    ports.clock.currentTimeMillis = currentTimeMillis;
    ports.clock.currentTimeSeconds = currentTimeSeconds;
    // These functions need no object, so their addresses fit the table without wrappers.
    ports.record.reset = RecordSave::reset;
    ports.record.creatNewFile = RecordSave::creatNewFile;
    ports.record.inquireClientAudioSource = RecordSave::inquireClientAudioSource;
    ports.record.onClientUpdateAudioSource = RecordSave::onClientUpdateAudioSource;
    ports.record.inquireClientLanguagePair = RecordSave::inquireClientLanguagePair;
    ports.record.onClientUpdateLanguagePair = RecordSave::onClientUpdateLanguagePair;
    ports.record.storageResult = RecordSave::storageResult;
    ports.record.flushSave = RecordSave::flushSave;
    ports.record.onClientUpdateAppId = RecordSave::onClientUpdateAppId;
    ports.player.init = playerInit;
    ports.player.feed = playerFeed;
    ports.player.stop = playerStop;
    ports.logger.initLogger = com::zentrok::log::initLogger;
    ports.logger.saveSN = com::zentrok::log::saveSN;
    return ports;
}

}  // namespace zent::session
