// The session core of the business library: the host's types and the functions the library
// exports besides the JSON tree and document.
#pragma once

#include <string>

namespace neb {
class CJsonObject;
}

#define BUSINESS_API __attribute__((visibility("default")))

// Type code of every text between the host and the session core.
enum {
    BRIDGE_MSG_TYPE_LOCAL = 0,  // a local command; to the host: the first "drip_timestamp" data
    BRIDGE_MSG_TYPE_STR = 2,    // a text for / from the device, and every notification
    BRIDGE_MSG_TYPE_CMD = 3,    // a command for / from the device
    BRIDGE_MSG_TYPE_QUIET = 5,  // ignored without a log line
};

// The host's callback: the host gets its own copy of the text.
typedef void (*bridge_callback_func)(std::string message, int type);

// ---- Host bridge: the only door between the host application and the session core ----

extern "C" {
// Sends message to the device (type 2 text, 3 command) or runs the local command it names (type
// 0; "hid_pipe_setup" starts the whole desktop side, once per process). Returns 1 or 0 for
// "hid_pipe_isWorking" and "hid_opposite_isWorking", 0 in every other case.
BUSINESS_API int bridge_invoke_int(const std::string& message, int type);
// "GetHidMsg()": the oldest text queued for the host (empty when none); anything else: empty.
BUSINESS_API std::string bridge_invoke_str(const std::string& message, int type);
// Registers the one host callback (null silences every notification); returns 0.
BUSINESS_API int bridge_set_callback_func(bridge_callback_func callback);
}

// Hands a copy of text to the host callback when one is registered.
BUSINESS_API void doJsCallback(std::string text, int type);
// Texts are UTF-8 already: an unchanged copy.
BUSINESS_API std::string strToUTF8(const std::string& text);
BUSINESS_API bool isGreaterThanWin7();

// ---- Device messages and link events (registered with the device link by the start-up) ----

// Text and command messages: queued and forwarded to the host, then acted on by their "tag".
BUSINESS_API void onHidDataMessageReceived(const char* text);
BUSINESS_API void onHidCmdMessageReceived(const char* text);
BUSINESS_API void onHidMessageReceived(const char* text, int type);
// Speech frames (type 4) to the player; raw device audio (type 1) to the recording while the
// speech-recording app runs on the device.
BUSINESS_API void onHidBinMessageReceived(char* data, int length, unsigned char type);
BUSINESS_API void on_tts_data_received(const char* data, int length);
BUSINESS_API void on_tts_send_start();
BUSINESS_API void on_tts_send_end();
BUSINESS_API void on_mic_connected(std::string data);
BUSINESS_API void on_mic_disconnected(std::string data);
// Link events to host notifications and to the peer-ready flag that gates the uplink.
BUSINESS_API void busnHidPipeOnEventNotify(int eventId);

// ---- Host notifications ----

// Link and peer state: only changes are sent (the first call always sends).
BUSINESS_API void busnNotifyJsHidPipeWorking(bool working);
BUSINESS_API void busnNotifyJsHidOppositeWorking(bool working);
// The audio source the device selected: to the host, and queued for its poll.
BUSINESS_API void busnNotifyJsAppHint(std::string hint);
// Low loopback output volume; at most one warning in any three seconds.
BUSINESS_API void notifyPcVolumeIsLow(float volume);
// The volume watcher's callback: warns when 0 <= volume < 0.4.
BUSINESS_API void onZentAudioVolumeChanged(float volume, std::string deviceName);
BUSINESS_API void judgeVolumeLevelIsLow();
BUSINESS_API void busnNotifyAppPcInfo();

// ---- Audio uplink and capture control ----

// Start-up: creates the two Opus encoders, then starts capture of the computer's sound output.
BUSINESS_API void captureAudioData();
BUSINESS_API void captureSpeakerAudioData();
BUSINESS_API void captureMicAudioData();
// PCM callbacks given to the capture library (16 kHz mono signed 16-bit, any chunk size).
BUSINESS_API void onSpeakerAudioDataCapture(const char* data, int length);
BUSINESS_API void onMicAudioDataCapture(const char* data, int length);
// No capture path feeds the mixed source; kept for the interface.
BUSINESS_API void onMixAudioDataCapture(const char* data, int length);
// Frames one chunk of an audio source into 211-byte blocks for the device while its peer is ready.
BUSINESS_API void onAudioDataCapture(int audioSource, const char* data, int length);
// Error callback given to the capture library; runs while that library holds its own lock, so it
// never calls back into it.
BUSINESS_API void onCaptureError(int streamId, long errorCode, int platformErrorCode);
// "errorCode|platformErrorCode" in decimal.
BUSINESS_API std::string captureErrCode2Descrip(long errorCode, long platformErrorCode);
BUSINESS_API void stopAllCapture();
// Drops the partial frames and blocks of both streams.
BUSINESS_API void cleanupAudioBuffer();

// ---- Latency diagnostics and device notifications ----

// Sends a "pc_active_notify" "pc_event_log" event to the device.
BUSINESS_API void monitorLoggerStat(std::string eventType, std::string eventName, neb::CJsonObject data);
// Measure the delay of a recognition ("onTransText") or translation ("onTransTranslate") result
// and report slow ones to the device.
BUSINESS_API void iatDelayStat(neb::CJsonObject message);
BUSINESS_API void itsDelayStat(neb::CJsonObject message);
// A capture error description to the host and to the device.
BUSINESS_API void busnNotifyPcPcMicErrDescrip(std::string description);
BUSINESS_API void busnNotifyAppPcMicErrDescrip(std::string description);
