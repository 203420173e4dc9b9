// Fakes of the outside libraries for the session core's unit tests: every call the session core
// makes through its ports is recorded, on the test's own thread, with no real link, capture or
// saver behind it. The Opus port stays real unless a test replaces it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SessionPorts.h"
#include "SessionState.h"
#include "business/businessHid.h"

namespace sessiontest {

struct SavedChunk {
    // Empty when the saver was handed a null pointer or a length of zero or less, so such a call
    // still counts as one entry.
    std::string data;
    int type;
};

struct BlockSent {
    std::string bytes;
    int duringChunk;  // Recorder::currentChunk when it was written
};

// Everything the fakes saw. Guarded by mutex: threaded tests call the fakes from several threads.
struct Recorder {
    // Not recursive: a fake that holds it must not call logCall, logCapture or another fake that
    // locks it again.
    std::mutex mutex;
    std::vector<BlockSent> blocks;
    std::vector<std::string> deviceTexts;
    std::vector<std::pair<std::string, int>> hostTexts;
    // Also found in calls. The list apart lets a test compare the capture sequence without the
    // link, saver and host lines in between; capture.init goes to calls alone.
    std::vector<std::string> captureCalls;
    std::vector<SavedChunk> saved;
    // Filled by a test's own encoder fake, since fakePorts leaves the Opus port real.
    std::vector<std::vector<int>> encoderInits;
    // Every call into the other libraries and to the host, in order, one line each.
    std::vector<std::string> calls;
    std::vector<std::vector<char>> playerFrames;
    // Both clocks stand still until a test moves them, so time limits can be tested without
    // waiting. They are independent: setting the milliseconds does not change the seconds.
    int64_t clockMs = 0;
    int64_t clockSec = 0;
    bool linkWorking = false;
    bool oppositeWorking = false;
    // Set by a test that feeds numbered chunks; -1 means that no chunk has been numbered.
    int currentChunk = -1;

    // Resets every field except the mutex. A field added to the struct must be reset here too, or
    // its value leaks into the next test, because the recorder is shared by the whole process.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.clear();
        deviceTexts.clear();
        hostTexts.clear();
        captureCalls.clear();
        saved.clear();
        encoderInits.clear();
        calls.clear();
        playerFrames.clear();
        clockMs = 0;
        clockSec = 0;
        linkWorking = false;
        oppositeWorking = false;
        currentChunk = -1;
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        // Swapping empties the log under the lock, so the next call returns just the lines added
        // since this one. The other lists keep their contents.
        out.swap(calls);
        return out;
    }
    std::vector<std::string> blockBytes() {
        // Copies under the lock, so the caller can go through the result while other threads keep
        // writing blocks.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& b : blocks) out.push_back(b.bytes);
        return out;
    }
};

inline Recorder& rec() {
    // Allocated once and never deleted, so the fakes can still record when the session core is
    // called after static destruction, as the exit test does.
    static Recorder* recorder = new Recorder;
    return *recorder;
}

inline std::string callbackName(zent::session::AudioDataCaptureCb cb) {
    if (cb == onSpeakerAudioDataCapture) return "speaker";
    if (cb == onMicAudioDataCapture) return "mic";
    return "other";
}

inline void fakeWriteBin(const char* data, int length) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    // Copied by length because blocks contain zero bytes. Blocks are not logged in calls, so a
    // test that counts calls does not see them.
    rec().blocks.push_back({std::string(data, static_cast<size_t>(length)), rec().currentChunk});
}
inline void fakeWriteStr(const char* text) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().deviceTexts.emplace_back(text);
    // Pushed directly, since logCall would lock the mutex a second time. One lock for both lists
    // keeps their order the same.
    rec().calls.push_back(std::string("device str ") + text);
}
inline void logCall(std::string call) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().calls.push_back(std::move(call));
}
inline void logCapture(std::string call) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    // Copied here first, because the next line moves the string away.
    rec().calls.push_back(call);
    rec().captureCalls.push_back(std::move(call));
}
// A distinct handle per stream type, so that the test sees it passed on.
inline zent::session::CapturerHandle handleFor(int streamType) {
    // Stream 0 becomes 0x1000, so even that handle differs from null. The fakes use it just as a
    // number and never dereference it.
    return reinterpret_cast<zent::session::CapturerHandle>(static_cast<uintptr_t>(0x1000 + streamType));
}
inline std::string handleName(zent::session::CapturerHandle h) {
    // Undoes handleFor: 0x1001 gives "1". A handle that did not come from handleFor shows up as an
    // unexpected number in the log.
    return std::to_string(reinterpret_cast<uintptr_t>(h) - 0x1000);
}
inline zent::session::CapturerHandle fakeObtain(int streamType) {
    logCapture("obtainCapturer " + std::to_string(streamType));
    return handleFor(streamType);
}
inline void fakeSetData(zent::session::CapturerHandle h, zent::session::AudioDataCaptureCb cb) {
    logCapture("setAudioDataCaptureCb " + handleName(h) + " " + callbackName(cb));
}
inline void fakeSetError(zent::session::CapturerHandle h, zent::session::CaptureErrorCb cb) {
    logCapture("setCaptureErrorCb " + handleName(h) + (cb == onCaptureError ? " onCaptureError" : " other"));
}
inline void fakeStart(zent::session::CapturerHandle h) { logCapture("startCapture " + handleName(h)); }
// Takes the stream type rather than a handle, yet prints the same number as the start of that
// stream.
inline void fakeStop(int streamType) { logCapture("stopCapture " + std::to_string(streamType)); }
inline void fakeSave(const char* data, int length, int type) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    // The length is checked before the cast: -5 as a size_t would ask for an enormous string.
    rec().saved.push_back(
        {data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : "", type});
}
inline int64_t fakeClock() {
    std::lock_guard<std::mutex> lock(rec().mutex);
    return rec().clockMs;
}
inline void setClock(int64_t ms) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().clockMs = ms;
}
inline int64_t fakeClockSec() {
    std::lock_guard<std::mutex> lock(rec().mutex);
    return rec().clockSec;
}
inline void setClockSec(int64_t s) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().clockSec = s;
}
inline void hostCallback(std::string message, int type) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    // The line is built before the message is moved into hostTexts; the other way round it would
    // log a moved-from string.
    rec().calls.push_back("host " + std::to_string(type) + " " + message);
    rec().hostTexts.emplace_back(std::move(message), type);
}

// The link.
inline void fakeWriteCmd(const char* text) { logCall(std::string("device cmd ") + text); }
inline void fakeLinkSetup() { logCall("link.setup"); }
inline void fakeLinkGiveup() { logCall("link.giveup"); }
inline bool fakeLinkIsWorking() {
    std::lock_guard<std::mutex> lock(rec().mutex);
    // Tests set this flag directly; it is false after clear, so the link counts as down unless a
    // test says otherwise.
    return rec().linkWorking;
}
inline bool fakeOppositeIsWorking() {
    std::lock_guard<std::mutex> lock(rec().mutex);
    return rec().oppositeWorking;
}
inline std::string textCbName(zent::session::LinkTextCb cb) {
    if (cb == onHidDataMessageReceived) return "onHidDataMessageReceived";
    if (cb == onHidCmdMessageReceived) return "onHidCmdMessageReceived";
    // Null has its own name, so taking a callback away can be told apart from setting an unknown
    // one.
    return cb == nullptr ? "null" : "other";
}
inline void fakeSetReadStr(zent::session::LinkTextCb cb) {
    logCall("link.setCallbackReadStr " + textCbName(cb));
}
inline void fakeSetReadCmd(zent::session::LinkTextCb cb) {
    logCall("link.setCallbackReadCmd " + textCbName(cb));
}
inline void fakeSetEvent(zent::session::LinkEventCb cb) {
    logCall(std::string("link.setCallbackEventNotify ") +
            (cb == busnHidPipeOnEventNotify ? "busnHidPipeOnEventNotify" : "other"));
}
inline void fakeSetReadBin(zent::session::LinkBinCb cb) {
    logCall(std::string("link.setCallbackReadBin ") +
            (cb == onHidBinMessageReceived ? "onHidBinMessageReceived" : "other"));
}

// The capture library's set-up.
inline void fakeCaptureInit() { logCall("capture.init"); }

// The MP3 saver.
inline void fakeSaverInit() { logCall("saver.init"); }
inline void fakeSaverReset() { logCall("saver.reset"); }
inline void fakeSaverPrepared() { logCall("saver.prepared"); }
inline void fakeSaverStart() { logCall("saver.start"); }
inline void fakeSaverEnd() { logCall("saver.end"); }
inline void fakeSaverAudioType(int type) { logCall("saver.audioType " + std::to_string(type)); }
inline void fakeSaverAppId(std::string& id) { logCall("saver.appId " + id); }
inline void fakeSaveLogged(const char* data, int length, int type) {
    // Logs the length as passed, while fakeSave may store nothing: null data with length 640 logs
    // 640 and saves an empty string. The mutex is taken twice, so with several threads calling,
    // calls and saved may differ in order.
    logCall("saver.saveAudio " + std::to_string(length) + " " + std::to_string(type));
    fakeSave(data, length, type);
}

// The transcript writer.
inline void fakeRecordReset() { logCall("record.reset"); }
inline void fakeRecordNewFile() { logCall("record.creatNewFile"); }
inline void fakeRecordInquireSource(int s) { logCall("record.inquireAudioSource " + std::to_string(s)); }
inline void fakeRecordUpdateSource(int s) { logCall("record.updateAudioSource " + std::to_string(s)); }
inline void fakeRecordInquirePair(std::string& src, std::string& dst, std::string& srcName,
                                  std::string& dstName) {
    // The strings arrive by non-const reference, but the fake only reads them, so the caller's
    // values stay as they were.
    logCall("record.inquireLangPair " + src + "|" + dst + "|" + srcName + "|" + dstName);
}
inline void fakeRecordUpdatePair(std::string& src, std::string& dst, std::string& srcName,
                                 std::string& dstName) {
    logCall("record.updateLangPair " + src + "|" + dst + "|" + srcName + "|" + dstName);
}
inline void fakeRecordStore(std::string text, std::string translation, bool isIat, bool isFinal,
                            std::string srcLang, std::string dstLang, int micIndex) {
    // Fields are joined by bars in parameter order, with the flags spelled out, for example
    // "record.storageResult hi|hallo|iat|final|en|de|0".
    logCall("record.storageResult " + text + "|" + translation + "|" + (isIat ? "iat" : "its") + "|" +
            (isFinal ? "final" : "partial") + "|" + srcLang + "|" + dstLang + "|" + std::to_string(micIndex));
}
inline void fakeRecordFlush() { logCall("record.flushSave"); }
inline void fakeRecordAppId(std::string& id) { logCall("record.appId " + id); }

// The speech player.
inline bool fakePlayerInit(int rate, int channels) {
    logCall("player.init " + std::to_string(rate) + " " + std::to_string(channels));
    // Reports success every time; a test of a failing player has to put its own function in the
    // port.
    return true;
}
inline void fakePlayerFeed(std::vector<char>& frame) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().calls.push_back("player.feed " + std::to_string(frame.size()));
    // Stores a copy and leaves the caller's vector unchanged, so reusing that buffer does not
    // alter the recorded frame.
    rec().playerFrames.push_back(frame);
}
inline void fakePlayerStop() { logCall("player.stop"); }

// The logger.
inline bool fakeInitLogger(const std::string& app, const std::string& folder) {
    logCall("logger.init " + app + " " + folder);
    return true;
}
inline void fakeSaveSN(std::string sn) { logCall("logger.saveSN " + sn); }

inline zent::session::SessionPorts fakePorts() {
    // Starts from the real ports so that what is not replaced below, the Opus port, keeps working.
    zent::session::SessionPorts ports = zent::session::realSessionPorts();
    // Entries are matched by position. Two functions of the same type, such as setup and giveup,
    // would compile when swapped and then record the wrong call.
    ports.link = {fakeWriteBin,   fakeWriteStr,      fakeWriteCmd,          fakeLinkSetup,
                  fakeLinkGiveup, fakeLinkIsWorking, fakeOppositeIsWorking, fakeSetReadStr,
                  fakeSetReadCmd, fakeSetEvent,      fakeSetReadBin};
    ports.capture = {fakeObtain, fakeSetData, fakeSetError, fakeStart, fakeStop, fakeCaptureInit};
    ports.saver = {fakeSaveLogged, fakeSaverInit, fakeSaverReset,     fakeSaverPrepared,
                   fakeSaverStart, fakeSaverEnd,  fakeSaverAudioType, fakeSaverAppId};
    ports.clock = {fakeClock, fakeClockSec};
    ports.record = {fakeRecordReset,        fakeRecordNewFile,     fakeRecordInquireSource,
                    fakeRecordUpdateSource, fakeRecordInquirePair, fakeRecordUpdatePair,
                    fakeRecordStore,        fakeRecordFlush,       fakeRecordAppId};
    ports.player = {fakePlayerInit, fakePlayerFeed, fakePlayerStop};
    ports.logger = {fakeInitLogger, fakeSaveSN};
    return ports;
}

// The session core as loaded, with fakes behind its ports and the host callback recorded.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ports come first because the reset may call through them. The recorder is cleared
        // after the reset, so a test starts with an empty log, and the callback is stored last so
        // that the reset cannot undo it.
        zent::session::sessionPorts() = fakePorts();
        zent::session::resetSessionStateForTest();
        rec().clear();
        js_callback.store(hostCallback);
    }
    void TearDown() override {
        // Encoders go back through the port that made them.
        zent::session::resetSessionStateForTest();
        // Also takes back any single port function a test replaced, such as a scripted encoder; it
        // must follow the reset, which still needs the test's ports.
        zent::session::sessionPorts() = zent::session::realSessionPorts();
        rec().clear();
    }
};

// 16 kHz mono 16-bit little-endian PCM of a sine tone.
inline std::string tonePcm(size_t bytes, double hz, double amplitude = 12000.0) {
    // An odd size is rounded down to whole 2-byte samples: 1235 gives 1234 bytes.
    std::string pcm(bytes & ~size_t{1}, '\0');
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        // The tone starts at phase zero on every call, so equal arguments give identical bytes.
        // The amplitude must not exceed 32767, or the peaks no longer fit in 16 bits.
        const int16_t s =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / 16000.0)));
        // Copies the sample in the machine's own byte order, which is little-endian only on a
        // little-endian host.
        std::memcpy(&pcm[2 * i], &s, 2);
    }
    return pcm;
}

}  // namespace sessiontest
