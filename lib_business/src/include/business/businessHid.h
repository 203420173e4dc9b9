// The session core of the business library: the host's types and the functions the library
// exports besides the JSON tree and document.
#pragma once

#include <string>

#include "CJsonObject.h"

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
