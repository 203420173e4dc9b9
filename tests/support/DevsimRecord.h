// The device simulator's record (devsim --record FILE): one line per frame the device received,
// {"t":<monotonic ms>,"type":<message type>,"len":<bytes>,"hex":"<payload>"}. For tests that link
// the simulator's protocol library.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "device_protocol.h"

namespace zent::test {

struct RecordedFrame {
    uint64_t t;  // monotonic ms
    int type;
    devsim::Bytes payload;
};

// The frames recorded so far; a line not (yet) whole is left out.
inline std::vector<RecordedFrame> readDevsimRecord(const std::string& path) {
    std::vector<RecordedFrame> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        devsim::FlatJson j;
        devsim::Bytes payload;
        if (!devsim::parseFlatJson(line, j) || !devsim::fromHex(j["hex"], payload)) continue;
        out.push_back({std::stoull(j["t"]), std::stoi(j["type"]), std::move(payload)});
    }
    return out;
}

}  // namespace zent::test
