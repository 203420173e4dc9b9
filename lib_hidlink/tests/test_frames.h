// Frames built by hand from the wire format, apart from the library's writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hidlink::testing {

// Builds device frames for other tests: a bitwise CRC closes each frame, deviceFrame pads it to a
// multiple of 64 bytes, textFrame adds a terminating NUL to the payload first, and reports cuts
// the result into input reports.
inline uint8_t refCrc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : (crc << 1);
    }
    return crc;
}

inline std::vector<uint8_t> deviceFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    size_t n = payload.size();
    size_t pad = (64 - (n + 10) % 64) % 64;
    size_t L = n + pad + 2;
    // Starts out zeroed, so the first flag byte and the padding need no writes of their own.
    std::vector<uint8_t> f(L + 8, 0);
    f[1] = 0x55;
    f[2] = 0xAA;
    f[3] = 0xFF;
    f[4] = 0x02;
    f[5] = type;
    f[6] = static_cast<uint8_t>(L & 0xFF);
    f[7] = static_cast<uint8_t>(L >> 8);
    for (size_t i = 0; i < n; ++i) f[8 + i] = payload[i];
    f[L + 6] = static_cast<uint8_t>(pad);
    f[L + 7] = refCrc8(f.data(), L + 7);
    return f;
}

inline std::vector<uint8_t> textFrame(uint8_t type, const std::string& text) {
    std::vector<uint8_t> p(text.begin(), text.end());
    p.push_back(0);
    return deviceFrame(type, p);
}

// Splits a frame into the 64-byte input reports the device sends.
inline std::vector<std::vector<uint8_t>> reports(const std::vector<uint8_t>& frame) {
    std::vector<std::vector<uint8_t>> out;
    // Always copies 64 bytes, so the frame size must be a multiple of 64, as deviceFrame
    // guarantees.
    for (size_t i = 0; i < frame.size(); i += 64) out.emplace_back(frame.begin() + i, frame.begin() + i + 64);
    return out;
}

}  // namespace hidlink::testing
