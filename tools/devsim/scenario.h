// The simulator's scenario: what the device does and sends, one JSON object per line, timed from
// the link's first connection. Lines that are empty or begin with '#' are skipped.
//   {"at":200,"type":2,"text":"..."}   a text with its terminating NUL (type defaults to 2)
//   {"at":300,"type":1,"hex":"0a0b"}   bytes given as hex digits
//   {"at":350,"type":1,"pattern":5000} a generated block: byte i is (i * 7 + 3) mod 256
//   {"at":400,"silent":true}           stop (true) or resume (false) answering heartbeats
//   {"at":500,"unplug":true,"replug_after":1200}   unplug; come back after that many ms
// A payload holds at most kMaxPayload bytes, the most one frame carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_protocol.h"

namespace devsim {

inline constexpr size_t kMaxPayload = 65462;

struct Step {
    uint64_t atMs = 0;
    enum Kind { Send, Silent, Speak, Unplug } kind = Send;
    uint8_t type = 2;
    Bytes payload;
    uint64_t replugAfterMs = 0;  // for Unplug: 0 stays unplugged
};

// Either every step of the scenario, or the first fault: "line N: ..." naming the field at fault.
struct Scenario {
    std::vector<Step> steps;
    std::string error;
    bool ok() const { return error.empty(); }
};

Scenario parseScenario(std::string_view text);
// Reads the file and parses it; a file that cannot be read (a folder, say) is an error too:
// "cannot read PATH: " and the system's reason.
Scenario loadScenario(const std::string& path);

}  // namespace devsim
