// The device's side of the link protocol, independent of how reports travel (a socket for the
// simulator, /dev/uhid for the kernel-path device). Its frame code is deliberately separate from
// the library's, so that a writer bug and a matching parser bug cannot cancel out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

// One JSON object per line whose values are texts, numbers, true, false or null (the scenario and
// the record). Each field keeps its unescaped value and the value as written.
struct JsonField {
    std::string key;
    enum Kind { Text, Number, True, False, Null } kind = Null;
    std::string value;  // the unescaped text, or the value as written for the other kinds
    std::string raw;    // the value as written, quotes included
};
// Empty when the line is such an object, else what is wrong with it, naming the field at fault.
std::string parseFlatObject(std::string_view line, std::vector<JsonField>& out);

using FlatJson = std::map<std::string, std::string>;
bool parseFlatJson(const std::string& line, FlatJson& out);
std::string jsonEscape(const std::string& s);
std::string toHex(const Bytes& b);
// Exactly an even number of hex digits, nothing else.
bool fromHex(std::string_view s, Bytes& out);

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
    // Frames of that type received from the host.
    int framesReceived(uint8_t type) const { return received_[type]; }

private:
    void record(const FrameReader::Frame& f);
    SendFn send_;
    FrameReader reader_;
    std::string recordPath_;
    bool silent_ = false;
    int heartbeats_ = 0;
    int received_[256] = {};
};

// Milliseconds of the monotonic clock and of UTC.
uint64_t monoMs();
uint64_t utcMs();

}  // namespace devsim
