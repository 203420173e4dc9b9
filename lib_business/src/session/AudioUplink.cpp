// Audio uplink and capture control: captured PCM to 20 ms Opus packets to 211-byte blocks for the
// device, the capture starts, and the capture-error reports.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "SessionConstants.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "business/businessHid.h"
#include "logger/logger.h"

using zent::session::kPacketRecordBytes;
using zent::session::kPcmFrameBytes;
using zent::session::sessionPorts;

namespace {

const char* const kTag = "[business]";

std::string currentThreadIdText() {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::this_thread::get_id();
    return text.str();
}

// Uplink encoder settings: constant 16 kbit/s, so every 20 ms frame is a 40-byte packet.
int createUplinkEncoder(OpusEncodeHandle** handle) {
    return sessionPorts().opus.encodeInit(2,      // 2-byte big-endian length before each packet
                                          16000,  // bit rate
                                          16000,  // sample rate
                                          1,      // channels
                                          2049,   // VoIP application
                                          20,     // frame duration, ms
                                          0,      // complexity
                                          3001,   // voice signal
                                          1103,   // wideband
                                          0,      // no variable bit rate
                                          0,      // no constrained variable bit rate
                                          0,      // no in-band FEC
                                          0,      // no DTX
                                          0,      // expected loss, %
                                          handle);
}

void startStream(int streamType, std::atomic<zent::session::CapturerHandle>& keep,
                 zent::session::AudioDataCaptureCb onData) {
    const auto& capture = sessionPorts().capture;
    zent::session::CapturerHandle handle = capture.obtainCapturer(streamType);
    keep.store(handle);
    capture.setAudioDataCaptureCb(handle, onData);
    capture.setCaptureErrorCb(handle, onCaptureError);
    capture.startCapture(handle);
}

}  // namespace

void captureAudioData() {
    ZENTLOG::logINFO(kTag, "captureAudioData");
    OpusEncodeHandle* output = nullptr;
    int ret = createUplinkEncoder(&output);
    {
        std::lock_guard<std::mutex> lock(uplinkMutex);
        pOutputEncoderHandle = output;
    }
    ZENTLOG::logINFO(kTag, "captureAudioData | marlivoxOpusEncodeInit(), outputEncoder, ret = %d", ret);
    OpusEncodeHandle* mic = nullptr;
    ret = createUplinkEncoder(&mic);
    {
        std::lock_guard<std::mutex> lock(uplinkMutex);
        pMicEncoderHandle = mic;
    }
    ZENTLOG::logINFO(kTag, "captureAudioData | marlivoxOpusEncodeInit(), micEncoder, ret = %d", ret);
    captureSpeakerAudioData();
}

void captureSpeakerAudioData() {
    ZENTLOG::logINFO(kTag, "start capture speaker audio data, tid: %s", currentThreadIdText().c_str());
    startStream(0, handleCapturerSpeaker, onSpeakerAudioDataCapture);
}

void captureMicAudioData() {
    ZENTLOG::logINFO(kTag, "start capture mic audio data, tid: %s", currentThreadIdText().c_str());
    startStream(1, handleCapturerMic, onMicAudioDataCapture);
}

void onSpeakerAudioDataCapture(const char* data, int length) {
    onAudioDataCapture(AUDIO_SOURCE_PC_PLAYBACK, data, length);
}

void onMicAudioDataCapture(const char* data, int length) {
    onAudioDataCapture(AUDIO_SOURCE_PC_MIC, data, length);
}

void onMixAudioDataCapture(const char*, int) {}

void onAudioDataCapture(int audioSource, const char* data, int length) {
    if (!mIsOppositeWorking.load()) return;
    const bool output = audioSource == AUDIO_SOURCE_PC_PLAYBACK;
    ByteBufOnStdStr& pcm = output ? byteBufPcmOutput : byteBufPcmMic;
    ByteBufOnStdStr& block = output ? byteBufOpusOutput : byteBufOpusMic;
    const zent::session::SessionPorts& ports = sessionPorts();

    ports.saver.saveAudio(data, length, audioSource);
    if (length < 1 || data == nullptr) return;

    std::lock_guard<std::mutex> lock(uplinkMutex);
    int position = 0;
    while (position < length) {
        const int piece = std::min(length - position, pcm.getRestCapacity());
        if (piece <= 0) {  // cannot happen while the frame buffer is reset after each frame
            pcm.resetBuf();
            continue;
        }
        pcm.append(data + position, static_cast<size_t>(piece));
        position += piece;
        if (!pcm.isFull()) continue;  // the partial frame waits for the next chunk

        int frameBytes = 0;
        const char* frame = pcm.getBuf(frameBytes);
        unsigned char record[kPacketRecordBytes];
        const int written =
            ports.opus.encode(pOutputEncoderHandle, frame, kPcmFrameBytes, record, sizeof record);
        // Only one whole record goes into a block: anything shorter or longer would leave a length
        // prefix that the bytes after it do not match. Such a frame is dropped.
        if (written == kPacketRecordBytes) {
            block.append(reinterpret_cast<const char*>(record), sizeof record);
            if (block.isFull()) {
                int blockBytes = 0;
                const char* content = block.getBuf(blockBytes);
                ports.link.writeBin(content, blockBytes);
                block.resetBuf();
            }
        }
        pcm.resetBuf();
    }
}

std::string captureErrCode2Descrip(long errorCode, long platformErrorCode) {
    return std::to_string(errorCode) + "|" + std::to_string(platformErrorCode);
}

void onCaptureError(int streamId, long errorCode, int platformErrorCode) {
    ZENTLOG::logINFO(kTag, "onCaptureError(), streamId: %d, errorCode: 0x%08x, platformErrorCode: %d",
                     streamId, static_cast<unsigned>(errorCode), platformErrorCode);
    const std::string description = captureErrCode2Descrip(errorCode, platformErrorCode);
    {
        std::lock_guard<std::mutex> lock(errDescripMutex);
        if (description == lastPcMicErrDescrip) return;
        lastPcMicErrDescrip = description;
    }
    busnNotifyPcPcMicErrDescrip(description);
    busnNotifyAppPcMicErrDescrip(description);
}

void stopAllCapture() {
    const auto& capture = sessionPorts().capture;
    capture.stopCapture(0);
    capture.stopCapture(1);
}

void cleanupAudioBuffer() {
    std::lock_guard<std::mutex> lock(uplinkMutex);
    byteBufPcmOutput.resetBuf();
    byteBufOpusOutput.resetBuf();
    byteBufPcmMic.resetBuf();
    byteBufOpusMic.resetBuf();
}
