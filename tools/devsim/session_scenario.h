// The simulator's session scenario: one translation session as the device runs it, from the device
// app's introduction to the device leaving. The device's spoken reply is real speech: espeak-ng
// speaks the last translation, and it is sent as 60-byte wideband Speex frames, one per 20 ms.
//
// Timeline (ms after the link's first connection):
//   300   app_info (subtitle app "ZWKYSPE7", serial number), 400 language pair zh -> en,
//   500   app_transSessionBegin, 600 service state "2", 700 switch to the computer's sound output,
//   800   onTransStart,
//   2000  three sentences, 2.5 s apart: recognition (partial, final) and translation (partial,
//         final) for the first two, one onTransSentence for the third,
//   then  "tts" "1", the speech frames, "tts" "0", a stream-type inquiry (capture resumes),
//         service state "0" two seconds later, and the device leaves three seconds after that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_protocol.h"

namespace devsim {

struct SessionSentence {
    std::string text;         // recognised, in Chinese
    std::string translation;  // in English
};

// The three sentences of the session, in order.
const std::vector<SessionSentence>& sessionSentences();

// 16 kHz mono signed 16-bit speech of `text` from espeak-ng (English voice); false with a reason
// when espeak-ng cannot be run or gives nothing.
bool speechPcm16k(const std::string& text, std::vector<int16_t>& pcm, std::string& error);

// Wideband Speex frames of 60 bytes, one per 320 samples (a last partial frame is padded with
// silence).
std::vector<Bytes> speexFrames(const std::vector<int16_t>& pcm);

struct SessionScript {
    std::string text;  // the scenario, one JSON object per line (scenario.h)
    size_t speechFrames = 0;
    uint64_t endsAtMs = 0;  // when the device leaves
    std::string error;      // set when the speech could not be made
};

SessionScript buildSessionScenario();

}  // namespace devsim
