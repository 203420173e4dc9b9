// Process-wide state of the session core. Everything is built when the library is loaded and is
// never destroyed: link, capture, saver and audio-system threads may still use it while the
// process exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ByteBufOnStdStr.h"
#include "CircleQueue.h"
#include "SessionPorts.h"
#include "business/businessHid.h"

class DeviceVolumeReceiver;
class SpeexDeck;
struct OpusEncodeHandle;

// The host callback (null: nothing reaches the host) and the texts queued for the host's poll.
extern std::atomic<bridge_callback_func> js_callback;
extern zent::core::CircleQueue<std::string>& msgCircularQueue;

// Device session (link receive thread only).
extern bool isGotDripTime;
extern std::string& mCurrentAppId;
// The device's peer software is ready: written on the link's daemon thread, gates the uplink.
extern std::atomic<bool> mIsOppositeWorking;

// Last link and peer states told to the host: -1 none yet, 0 false, 1 true (link daemon thread).
extern int32_t lastNotifyJsHidPipeWorkingStatus;
extern int32_t lastNotifyJsHidOppositeWorkingStatus;
// Seconds since the epoch of the last low-volume warning, 0 none yet; under volumeNotifyMutex.
extern int64_t mLastShowVolumeIsLowTimeSec;
extern std::mutex& volumeNotifyMutex;

// Description of the last capture error ("default" before the first); under errDescripMutex.
extern std::string& lastPcMicErrDescrip;
extern std::mutex& errDescripMutex;

// Latency diagnostics (link receive thread only); times in ms since the epoch.
extern int64_t mTransStartTimestamp;
extern int64_t mLastIatResultTimestamp;
extern std::string& mLastIatResultEndTime;
extern int64_t mLastItsResultTimestamp;
extern std::string& mLastItsResultEndTime;

// Capture handles given back by the capture library.
extern std::atomic<zent::session::CapturerHandle> handleCapturerSpeaker;
extern std::atomic<zent::session::CapturerHandle> handleCapturerMic;

// Uplink: the encoder of every frame (both streams) and the frame and block buffers, all under
// uplinkMutex. The microphone and mix encoders are kept but never used.
extern OpusEncodeHandle* pOutputEncoderHandle;
extern OpusEncodeHandle* pMicEncoderHandle;
extern OpusEncodeHandle* pMixEncoderHandle;
extern const unsigned char audioOutputStreamBase;
extern const unsigned char audioMicStreamBase;
extern const unsigned char audioMixStreamBase;
extern ByteBufOnStdStr& byteBufPcmOutput;
extern ByteBufOnStdStr& byteBufPcmMic;
extern ByteBufOnStdStr& byteBufPcmMix;
extern ByteBufOnStdStr& byteBufOpusOutput;
extern ByteBufOnStdStr& byteBufOpusMic;
extern ByteBufOnStdStr& byteBufOpusMix;
extern std::mutex& uplinkMutex;

// The output-volume watcher, made by the start-up (null before).
extern std::atomic<DeviceVolumeReceiver*> volumeReceiverPtr;
// The one speech player.
extern SpeexDeck& mSpeexDeck;

namespace zent::session {

inline constexpr int kPcmFrameBytes = 640;     // 20 ms of 16 kHz mono 16-bit PCM
inline constexpr int kPacketRecordBytes = 42;  // 2-byte big-endian length and a 40-byte packet
inline constexpr int kUplinkBlockBytes = 211;  // stream byte and five packet records

// Hands a copy of text to the host callback, when one is registered. Call it with no lock held.
void notifyHost(const std::string& text, int type);

// Tests: back to the state at load (the encoders are released through the Opus port).
void resetSessionStateForTest();
// Tests: lets the next "hid_pipe_setup" run the start-up again.
void resetStartUpForTest();

}  // namespace zent::session
