// Device app ids and audio sources shared by the session core and the history savers.
#pragma once

#include <array>
#include <string>
#include <string_view>

// The only device app whose raw audio is recorded (the speech-recording app).
inline constexpr std::string_view SPEECH_RECORD_APP_ID = "XSW4CA6R";
// The subtitle apps: their history files carry the subtitle suffix.
inline constexpr std::array<std::string_view, 3> SUBTITLE_APP_IDS = {"J2TWAV7Z", "ZWKYSPE7", "LUPGG0KX"};

// Audio sources as the device reports them.
inline constexpr int AUDIO_SOURCE_LAPEL_MIC = 0;
inline constexpr int AUDIO_SOURCE_PC_MIC = 1;
inline constexpr int AUDIO_SOURCE_PC_PLAYBACK = 2;
inline constexpr int AUDIO_SOURCE_PC_MIX = 3;

// Ids compare as whole strings: a one-character difference or a shorter id does not match.
inline bool isSpeechRecordAppId(const std::string& appId) { return appId == SPEECH_RECORD_APP_ID; }

inline bool isSubtitleAppId(const std::string& appId) {
    for (std::string_view id : SUBTITLE_APP_IDS) {
        if (appId == id) return true;
    }
    return false;
}
