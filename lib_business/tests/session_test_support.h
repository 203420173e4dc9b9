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
    std::string data;
    int type;
};

struct BlockSent {
    std::string bytes;
    int duringChunk;  // Recorder::currentChunk when it was written
};

// Everything the fakes saw. Guarded by mutex: threaded tests call the fakes from several threads.
struct Recorder {
    std::mutex mutex;
    std::vector<BlockSent> blocks;
    std::vector<std::string> deviceTexts;
    std::vector<std::pair<std::string, int>> hostTexts;
    std::vector<std::string> captureCalls;
    std::vector<SavedChunk> saved;
    std::vector<std::vector<int>> encoderInits;
    int64_t clockMs = 0;
    int currentChunk = -1;

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.clear();
        deviceTexts.clear();
        hostTexts.clear();
        captureCalls.clear();
        saved.clear();
        encoderInits.clear();
        clockMs = 0;
        currentChunk = -1;
    }
    std::vector<std::string> blockBytes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& b : blocks) out.push_back(b.bytes);
        return out;
    }
};

inline Recorder& rec() {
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
    rec().blocks.push_back({std::string(data, static_cast<size_t>(length)), rec().currentChunk});
}
inline void fakeWriteStr(const char* text) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().deviceTexts.emplace_back(text);
}
inline void logCapture(std::string call) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().captureCalls.push_back(std::move(call));
}
// A distinct handle per stream type, so that the test sees it passed on.
inline zent::session::CapturerHandle handleFor(int streamType) {
    return reinterpret_cast<zent::session::CapturerHandle>(static_cast<uintptr_t>(0x1000 + streamType));
}
inline std::string handleName(zent::session::CapturerHandle h) {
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
inline void fakeStop(int streamType) { logCapture("stopCapture " + std::to_string(streamType)); }
inline void fakeSave(const char* data, int length, int type) {
    std::lock_guard<std::mutex> lock(rec().mutex);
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
inline void hostCallback(std::string message, int type) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().hostTexts.emplace_back(std::move(message), type);
}

inline zent::session::SessionPorts fakePorts() {
    zent::session::SessionPorts ports = zent::session::realSessionPorts();
    ports.link = {fakeWriteBin, fakeWriteStr};
    ports.capture = {fakeObtain, fakeSetData, fakeSetError, fakeStart, fakeStop};
    ports.saver = {fakeSave};
    ports.clock = {fakeClock};
    return ports;
}

// The session core as loaded, with fakes behind its ports and the host callback recorded.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        zent::session::sessionPorts() = fakePorts();
        zent::session::resetSessionStateForTest();
        rec().clear();
        js_callback.store(hostCallback);
    }
    void TearDown() override {
        // Encoders go back through the port that made them.
        zent::session::resetSessionStateForTest();
        zent::session::sessionPorts() = zent::session::realSessionPorts();
        rec().clear();
    }
};

// 16 kHz mono 16-bit little-endian PCM of a sine tone.
inline std::string tonePcm(size_t bytes, double hz, double amplitude = 12000.0) {
    std::string pcm(bytes & ~size_t{1}, '\0');
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const int16_t s =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / 16000.0)));
        std::memcpy(&pcm[2 * i], &s, 2);
    }
    return pcm;
}

}  // namespace sessiontest
