/*
 * Turns a raw byte stream into checked frames and back, and reads the one-line JSON objects and
 * hex texts that go with them. Host bytes enter at Device::onHostBytes, which passes them to
 * FrameReader::add; each whole frame that comes out is counted, recorded and, for type 101,
 * answered through buildFrame and the send callback. The reader keeps an unfinished frame between
 * calls, so bytes have to arrive in order. Builder and reader share one layout and one checksum
 * and must be changed together. The JSON parser accepts a single flat object and otherwise returns
 * the reason as text.
 */
#include "device_protocol.h"

#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include "zent/base/clock.h"
#include "zent/base/text.h"

namespace devsim {

// CRC-8 with polynomial 0x07, highest bit first, starting from 0. The single byte 0x01 is shifted
// seven times to 0x80, and the eighth shift drops that bit and leaves 0x07.
uint8_t crc8(const uint8_t* data, size_t n) {
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = ((crc << 1) ^ ((crc & 0x80) ? 0x07u : 0u)) & 0xFFu;
    }
    return static_cast<uint8_t>(crc);
}

// The frame is filled with zeros up to whole reports. With reports of 64 bytes, a payload of 5
// gives used 15, total 64, pad 49 and body 56.
Bytes buildFrame(uint8_t type, const Bytes& payload) {
    size_t used = payload.size() + 10;  // header 8, pad count 1, CRC 1
    size_t total = (used + kReport - 1) / kReport * kReport;
    size_t pad = total - used;
    // Counts what follows the 8 header bytes: payload, padding, pad count and CRC. It is sent in
    // two bytes, low byte first, so it has to stay below 65536.
    size_t body = total - 8;
    Bytes f(total, 0);
    f[0] = 0x00;
    f[1] = 0x55;
    f[2] = 0xAA;
    f[3] = 0xFF;
    f[4] = 0x02;
    f[5] = type;
    f[6] = static_cast<uint8_t>(body);
    f[7] = static_cast<uint8_t>(body >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    f[total - 2] = static_cast<uint8_t>(pad);
    // Comes last because the CRC covers all the bytes before it, the pad count included.
    f[total - 1] = crc8(f.data(), total - 1);
    return f;
}

std::vector<FrameReader::Frame> FrameReader::add(const uint8_t* data, size_t n) {
    std::vector<Frame> out;
    buf_.insert(buf_.end(), data, data + n);
    size_t pos = 0;
    // The length sits in the last two header bytes, so nothing can be judged before 8 bytes are
    // there.
    while (buf_.size() - pos >= 8) {
        const uint8_t* h = buf_.data() + pos;
        if (!(h[0] == 0x00 && h[1] == 0x55 && h[2] == 0xAA && h[3] == 0xFF)) {
            ++errors_;
            // Frames fill whole reports, so the next one can begin only at a report boundary. The
            // minimum keeps pos within the buffer when less than a report is left.
            pos += std::min(kReport, buf_.size() - pos);  // skip one report
            continue;
        }
        size_t body = h[6] | (h[7] << 8);
        // The body holds at least the pad count and the CRC. A length that fails here cannot tell
        // where the frame ends, so only one report is skipped.
        if (body < 2 || (body + 8) % kReport != 0) {
            ++errors_;
            pos += std::min(kReport, buf_.size() - pos);
            continue;
        }
        // The rest has not arrived yet; the header stays in the buffer and is checked again on the
        // next call.
        if (buf_.size() - pos < body + 8) break;
        size_t total = body + 8;
        uint8_t pad = h[total - 2];
        // The pad limit also keeps the unsigned subtraction below from wrapping: a body of 56 with
        // pad 49 leaves a payload of 5, but a pad of 55 would go below zero.
        if (crc8(h, total - 1) != h[total - 1] || pad > body - 2) {
            ++errors_;
            pos += total;
            continue;
        }
        out.push_back(Frame{h[5], Bytes(h + 8, h + 8 + (body - 2 - pad))});
        pos += total;
    }
    // Drops only what was consumed or skipped and keeps the start of an unfinished frame.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos));
    return out;
}

namespace {

void skipSpace(std::string_view s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
}

// Picks the shortest UTF-8 form: U+4E2D falls in the three-byte range and becomes E4 B8 AD.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Four hex digits at i, or -1.
long hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        int d = zent::base::hexDigitValue(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// A quoted text at i; returns what is wrong with it, or an empty text.
std::string parseString(std::string_view s, size_t& i, std::string& out) {
    // Expects i on the opening quote and, on success, leaves it just past the closing one. After
    // an error, out may hold part of the text.
    out.clear();
    ++i;  // the opening quote
    while (i < s.size() && s[i] != '"') {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20) return "control character in text";
        ++i;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        // A backslash as the very last character ends up in the "unterminated text" error below.
        if (i >= s.size()) break;
        char e = s[i++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                // Back to the backslash, so that the message can quote the whole six-character
                // escape.
                size_t at = i - 2;
                auto bad = [&] { return "invalid \\u escape \"" + std::string(s.substr(at, 6)) + "\""; };
                long cp = hex4(s, i);
                // A low surrogate may only follow a high one, so on its own it is refused.
                if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return bad();
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A character beyond the first plane: a pair of escapes.
                    long low = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? hex4(s, i + 2) : -1;
                    if (low < 0xDC00 || low > 0xDFFF) return bad();
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, static_cast<unsigned>(cp));
                break;
            }
            default:
                return "invalid escape \"\\" + std::string(1, e) + "\"";
        }
    }
    if (i >= s.size()) return "unterminated text";
    ++i;  // the closing quote
    return {};
}

// Follows the JSON grammar, which is stricter than strtod: "-0.5e3" passes, while "01", "1.", ".5"
// and "+1" do not.
bool isJsonNumber(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size() || !isdigit(static_cast<unsigned char>(t[i]))) return false;
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i;
    }
    if (i < t.size() && t[i] == '.') {
        size_t start = ++i;
        while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i == start) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t start = i;
        while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i == start) return false;
    }
    return i == t.size();
}

}  // namespace

// Returns an empty text on success. After an error, out keeps the fields read before it, so the
// result has to be checked first.
std::string parseFlatObject(std::string_view line, std::vector<JsonField>& out) {
    out.clear();
    size_t i = 0;
    skipSpace(line, i);
    if (i >= line.size() || line[i] != '{') return "not a JSON object";
    ++i;
    skipSpace(line, i);
    bool empty = i < line.size() && line[i] == '}';
    // After a comma the loop demands another name, so a trailing comma as in {"a":1,} is refused.
    while (!empty) {
        JsonField f;
        if (i >= line.size() || line[i] != '"') return "expected a field name in double quotes";
        if (std::string err = parseString(line, i, f.key); !err.empty()) return "field name: " + err;
        const std::string field = "field \"" + f.key + "\": ";
        skipSpace(line, i);
        if (i >= line.size() || line[i] != ':') return field + "expected ':'";
        ++i;
        skipSpace(line, i);
        size_t start = i;
        if (i < line.size() && line[i] == '"') {
            if (std::string err = parseString(line, i, f.value); !err.empty()) return field + err;
            f.kind = JsonField::Text;
        } else {
            // A bare value runs to the next comma, brace or blank. Nested values fail for that
            // reason: [1,2] is cut to "[1", which is no valid value.
            while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ' ' && line[i] != '\t' &&
                   line[i] != '\r' && line[i] != '\n')
                ++i;
            f.value = std::string(line.substr(start, i - start));
            if (f.value.empty()) return field + "missing value";
            if (f.value == "true")
                f.kind = JsonField::True;
            else if (f.value == "false")
                f.kind = JsonField::False;
            else if (f.value == "null")
                f.kind = JsonField::Null;
            else if (isJsonNumber(f.value))
                f.kind = JsonField::Number;
            else
                return field + "invalid value " + f.value;
        }
        // Keeps the value as it was written, quotes and escapes included, whereas value holds the
        // decoded text.
        f.raw = std::string(line.substr(start, i - start));
        out.push_back(std::move(f));
        skipSpace(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            skipSpace(line, i);
            continue;
        }
        if (i >= line.size() || line[i] != '}') return field + "expected ',' or '}' after the value";
        break;
    }
    ++i;  // the closing brace
    skipSpace(line, i);
    if (i < line.size()) return "text after the closing '}'";
    return {};
}

bool parseFlatJson(const std::string& line, FlatJson& out) {
    out.clear();
    std::vector<JsonField> fields;
    if (!parseFlatObject(line, fields).empty()) return false;
    // With a repeated key the last value wins. The kind is dropped, so the number 1 and the text
    // "1" look alike here.
    for (auto& f : fields) out[f.key] = f.value;
    return true;
}

std::string jsonEscape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string toHex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Refuses an odd length. On a bad digit it returns false with the bytes before it still in out,
// and an empty text gives true and no bytes.
bool fromHex(std::string_view s, Bytes& out) {
    out.clear();
    if (s.size() % 2) return false;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = zent::base::hexDigitValue(s[i]), lo = zent::base::hexDigitValue(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

uint64_t monoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t utcMs() { return static_cast<uint64_t>(zent::base::epochMillis()); }

Device::Device(SendFn send, const std::string& recordPath)
    : send_(std::move(send)), recordPath_(recordPath) {}

bool Device::send(uint8_t type, const Bytes& payload) { return send_(buildFrame(type, payload)); }

void Device::record(const FrameReader::Frame& f) {
    if (recordPath_.empty()) return;
    // Appended and closed per line, so a reader always sees whole lines.
    FILE* out = fopen(recordPath_.c_str(), "a");
    if (!out) return;
    // Hex digits need no JSON escaping, so the payload can go between the quotes as it is.
    fprintf(out, "{\"t\":%llu,\"type\":%d,\"len\":%zu,\"hex\":\"%s\"}\n",
            static_cast<unsigned long long>(monoMs()), f.type, f.payload.size(), toHex(f.payload).c_str());
    fclose(out);
}

void Device::onHostBytes(const uint8_t* data, size_t n) {
    for (const auto& f : reader_.add(data, n)) {
        ++received_[f.type];
        record(f);
        if (f.type == 101) {
            ++heartbeats_;
            // A silent device still counts and records the heartbeat; it only leaves out the
            // answer.
            if (!silent_) {
                std::string now = std::to_string(utcMs());
                Bytes p(now.begin(), now.end());
                // The answer is the UTC time in milliseconds as decimal text, and the closing zero
                // byte is sent as part of the payload.
                p.push_back(0);
                send(101, p);
            }
        }
    }
}

}  // namespace devsim
