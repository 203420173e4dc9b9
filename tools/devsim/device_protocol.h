// The device's side of the link protocol, independent of how reports travel (a socket for the
// simulator, /dev/uhid for the kernel-path device). Its frame code is deliberately separate from
// the library's, so that a writer bug and a matching parser bug cannot cancel out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kReport = 64;

// Frame for one message: start flag, 0x02, type, body length, payload, zero padding, pad count, CRC.
Bytes buildFrame(uint8_t type, const Bytes& payload);
uint8_t crc8(const uint8_t* data, size_t n);

// Reassembles frames from 64-byte reports; a report that should start a frame but does not is
// dropped, so the stream finds its footing again at the next frame.
class FrameReader {
public:
    struct Frame {
        uint8_t type;
        Bytes payload;
    };
    // Adds received bytes; returns the frames they completed. Bad frames count in errors().
    std::vector<Frame> add(const uint8_t* data, size_t n);
    int errors() const { return errors_; }

private:
    Bytes buf_;
    int errors_ = 0;
};

// A flat JSON object of strings, integers and booleans (one scenario line).
using FlatJson = std::map<std::string, std::string>;
bool parseFlatJson(const std::string& line, FlatJson& out);
std::string jsonEscape(const std::string& s);
std::string toHex(const Bytes& b);
bool fromHex(const std::string& s, Bytes& out);

// One scenario step: at "at" ms after the first connection, send a frame or change behaviour.
struct Step {
    uint64_t atMs = 0;
    enum Kind { Send, Silent, Speak, Unplug } kind = Send;
    uint8_t type = 2;
    Bytes payload;
    uint64_t replugAfterMs = 0;  // for Unplug: 0 stays unplugged
};
bool loadScenario(const std::string& path, std::vector<Step>& steps, std::string& error);

// The device's behaviour: answers heartbeats unless silent, records every frame it receives.
class Device {
public:
    using SendFn = std::function<bool(const Bytes& frame)>;
    Device(SendFn send, const std::string& recordPath);
    // Bytes from the host (reports without report id).
    void onHostBytes(const uint8_t* data, size_t n);
    void setSilent(bool silent) { silent_ = silent; }
    bool send(uint8_t type, const Bytes& payload);
    int heartbeatsReceived() const { return heartbeats_; }

private:
    void record(const FrameReader::Frame& f);
    SendFn send_;
    FrameReader reader_;
    std::string recordPath_;
    bool silent_ = false;
    int heartbeats_ = 0;
};

// Milliseconds of the monotonic clock and of UTC.
uint64_t monoMs();
uint64_t utcMs();

}  // namespace devsim
