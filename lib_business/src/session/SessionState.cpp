/*
 * Defines the shared variables of the session core, a routine that passes text to the host and one
 * that restores the load-time state for tests. Threads use the variables directly, so protection
 * is per item: an atomic, a named mutex or a single owning thread. The reset takes the mutexes one
 * after another and never nests them.
 */
#include "SessionState.h"

#include "SessionPorts.h"
#include "speexdeck/speexdeck.h"

// Each object is made on the heap and never freed (see the header); the references keep the
// names the rest of the session core uses.
std::atomic<bridge_callback_func> js_callback{nullptr};
// References like this one are bound while the library loads. Static initialisers in other source
// files must not use them, since the order between source files is not fixed.
zent::core::CircleQueue<std::string>& msgCircularQueue = *new zent::core::CircleQueue<std::string>(50);

bool isGotDripTime = false;
std::string& mCurrentAppId = *new std::string();
std::atomic<bool> mIsOppositeWorking{false};

// -1 differs from both real states, so the first state seen can be told from a repeat.
int32_t lastNotifyJsHidPipeWorkingStatus = -1;
int32_t lastNotifyJsHidOppositeWorkingStatus = -1;
int64_t mLastShowVolumeIsLowTimeSec = 0;
std::mutex& volumeNotifyMutex = *new std::mutex();

std::string& lastPcMicErrDescrip = *new std::string("default");
std::mutex& errDescripMutex = *new std::mutex();

int64_t mTransStartTimestamp = 0;
int64_t mLastIatResultTimestamp = 0;
std::string& mLastIatResultEndTime = *new std::string();
int64_t mLastItsResultTimestamp = 0;
std::string& mLastItsResultEndTime = *new std::string();

std::atomic<zent::session::CapturerHandle> handleCapturerSpeaker{nullptr};
std::atomic<zent::session::CapturerHandle> handleCapturerMic{nullptr};

OpusEncodeHandle* pOutputEncoderHandle = nullptr;
OpusEncodeHandle* pMicEncoderHandle = nullptr;
OpusEncodeHandle* pMixEncoderHandle = nullptr;
const unsigned char audioOutputStreamBase = 0;
const unsigned char audioMicStreamBase = 1;
const unsigned char audioMixStreamBase = 2;
// The PCM buffers have a capacity and no prefix: they start empty and are full at 640 bytes.
ByteBufOnStdStr& byteBufPcmOutput = *new ByteBufOnStdStr(zent::session::kPcmFrameBytes);
ByteBufOnStdStr& byteBufPcmMic = *new ByteBufOnStdStr(zent::session::kPcmFrameBytes);
ByteBufOnStdStr& byteBufPcmMix = *new ByteBufOnStdStr(zent::session::kPcmFrameBytes);
// The prefix is built by count and character because this stream byte is 0, which a C string would
// take as its end. The prefix counts towards the capacity: 211 less 1 leaves 210 bytes, five
// records of 42.
ByteBufOnStdStr& byteBufOpusOutput = *new ByteBufOnStdStr(
    std::string(1, static_cast<char>(audioOutputStreamBase)), zent::session::kUplinkBlockBytes);
ByteBufOnStdStr& byteBufOpusMic = *new ByteBufOnStdStr(std::string(1, static_cast<char>(audioMicStreamBase)),
                                                       zent::session::kUplinkBlockBytes);
ByteBufOnStdStr& byteBufOpusMix = *new ByteBufOnStdStr(std::string(1, static_cast<char>(audioMixStreamBase)),
                                                       zent::session::kUplinkBlockBytes);
std::mutex& uplinkMutex = *new std::mutex();

std::atomic<DeviceVolumeReceiver*> volumeReceiverPtr{nullptr};
SpeexDeck& mSpeexDeck = *new SpeexDeck();

namespace zent::session {

void notifyHost(const std::string& text, int type) {
    // Loaded once: a host that swaps its callback keeps the old one callable for calls under way.
    bridge_callback_func callback = js_callback.load();
    // The callback runs on the calling thread before notifyHost returns; with none registered the
    // text is dropped, not queued.
    if (callback != nullptr) callback(text, type);
}

// Call it only while no other thread is in the session core: several of these variables are plain
// ones, written here without a lock. The start-up flag is separate and has its own reset.
void resetSessionStateForTest() {
    js_callback.store(nullptr);
    msgCircularQueue.clear();
    isGotDripTime = false;
    mCurrentAppId.clear();
    mIsOppositeWorking.store(false);
    lastNotifyJsHidPipeWorkingStatus = -1;
    lastNotifyJsHidOppositeWorkingStatus = -1;
    {
        std::lock_guard<std::mutex> lock(volumeNotifyMutex);
        mLastShowVolumeIsLowTimeSec = 0;
    }
    {
        std::lock_guard<std::mutex> lock(errDescripMutex);
        lastPcMicErrDescrip = "default";
    }
    mTransStartTimestamp = 0;
    mLastIatResultTimestamp = 0;
    mLastIatResultEndTime.clear();
    mLastItsResultTimestamp = 0;
    mLastItsResultEndTime.clear();
    handleCapturerSpeaker.store(nullptr);
    handleCapturerMic.store(nullptr);
    volumeReceiverPtr.store(nullptr);
    // The handles are moved out under uplinkMutex and released after it is unlocked, so no encoder
    // call can pick up a handle being freed and the port is never entered with the lock held.
    OpusEncodeHandle* encoders[3];
    {
        std::lock_guard<std::mutex> lock(uplinkMutex);
        encoders[0] = pOutputEncoderHandle;
        encoders[1] = pMicEncoderHandle;
        encoders[2] = pMixEncoderHandle;
        pOutputEncoderHandle = pMicEncoderHandle = pMixEncoderHandle = nullptr;
        for (ByteBufOnStdStr* b : {&byteBufPcmOutput, &byteBufPcmMic, &byteBufPcmMix, &byteBufOpusOutput,
                                   &byteBufOpusMic, &byteBufOpusMix}) {
            // The Opus buffers go back to their single stream byte, the PCM buffers to empty.
            b->resetBuf();
        }
    }
    auto release = sessionPorts().opus.encoderRelease;
    for (OpusEncodeHandle* e : encoders) {
        if (e != nullptr && release != nullptr) release(e);
    }
}

}  // namespace zent::session
