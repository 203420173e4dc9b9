#include "device_protocol.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <fstream>

namespace devsim {

uint8_t crc8(const uint8_t* data, size_t n) {
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = ((crc << 1) ^ ((crc & 0x80) ? 0x07u : 0u)) & 0xFFu;
    }
    return static_cast<uint8_t>(crc);
}

Bytes buildFrame(uint8_t type, const Bytes& payload) {
    size_t used = payload.size() + 10;  // header 8, pad count 1, CRC 1
    size_t total = (used + kReport - 1) / kReport * kReport;
    size_t pad = total - used;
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
    f[total - 1] = crc8(f.data(), total - 1);
    return f;
}

std::vector<FrameReader::Frame> FrameReader::add(const uint8_t* data, size_t n) {
    std::vector<Frame> out;
    buf_.insert(buf_.end(), data, data + n);
    size_t pos = 0;
    while (buf_.size() - pos >= 8) {
        const uint8_t* h = buf_.data() + pos;
        if (!(h[0] == 0x00 && h[1] == 0x55 && h[2] == 0xAA && h[3] == 0xFF)) {
            ++errors_;
            pos += std::min(kReport, buf_.size() - pos);  // skip one report
            continue;
        }
        size_t body = h[6] | (h[7] << 8);
        if (body < 2 || (body + 8) % kReport != 0) {
            ++errors_;
            pos += std::min(kReport, buf_.size() - pos);
            continue;
        }
        if (buf_.size() - pos < body + 8) break;
        size_t total = body + 8;
        uint8_t pad = h[total - 2];
        if (crc8(h, total - 1) != h[total - 1] || pad > body - 2) {
            ++errors_;
            pos += total;
            continue;
        }
        out.push_back(Frame{h[5], Bytes(h + 8, h + 8 + (body - 2 - pad))});
        pos += total;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos));
    return out;
}

namespace {

void skipSpace(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
}

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool parseString(const std::string& s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return false;
        char e = s[i++];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'u': {
                if (i + 4 > s.size()) return false;
                appendUtf8(out, static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16)));
                i += 4;
                break;
            }
            default:
                out += e;
                break;
        }
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
}

}  // namespace

bool parseFlatJson(const std::string& line, FlatJson& out) {
    out.clear();
    size_t i = 0;
    skipSpace(line, i);
    if (i >= line.size() || line[i] != '{') return false;
    ++i;
    skipSpace(line, i);
    if (i < line.size() && line[i] == '}') return true;
    while (i < line.size()) {
        std::string key, value;
        skipSpace(line, i);
        if (!parseString(line, i, key)) return false;
        skipSpace(line, i);
        if (i >= line.size() || line[i] != ':') return false;
        ++i;
        skipSpace(line, i);
        if (i < line.size() && line[i] == '"') {
            if (!parseString(line, i, value)) return false;
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ' ') ++i;
            value = line.substr(start, i - start);
            if (value.empty()) return false;
        }
        out[key] = value;
        skipSpace(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        return i < line.size() && line[i] == '}';
    }
    return false;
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

bool fromHex(const std::string& s, Bytes& out) {
    out.clear();
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        std::string two = s.substr(i, 2);
        unsigned long v = strtoul(two.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool loadScenario(const std::string& path, std::vector<Step>& steps, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos ||
            line[line.find_first_not_of(" \t")] == '#')
            continue;
        FlatJson j;
        if (!parseFlatJson(line, j)) {
            error = "line " + std::to_string(n) + ": not a flat JSON object";
            return false;
        }
        Step st;
        st.atMs = j.count("at") ? std::stoull(j["at"]) : 0;
        if (j.count("silent")) {
            st.kind = j["silent"] == "true" ? Step::Silent : Step::Speak;
        } else if (j.count("unplug")) {
            st.kind = Step::Unplug;
            st.replugAfterMs = j.count("replug_after") ? std::stoull(j["replug_after"]) : 0;
        } else {
            st.kind = Step::Send;
            st.type = static_cast<uint8_t>(j.count("type") ? std::stoi(j["type"]) : 2);
            if (j.count("text")) {
                st.payload.assign(j["text"].begin(), j["text"].end());
                st.payload.push_back(0);  // texts travel with their terminator
            } else if (j.count("hex")) {
                if (!fromHex(j["hex"], st.payload)) {
                    error = "line " + std::to_string(n) + ": bad hex";
                    return false;
                }
            } else if (j.count("pattern")) {
                // A generated block: byte i is (i * 7 + 3) mod 256.
                size_t size = std::stoul(j["pattern"]);
                for (size_t i = 0; i < size; ++i) st.payload.push_back(static_cast<uint8_t>(i * 7 + 3));
            }
        }
        steps.push_back(std::move(st));
    }
    return true;
}

uint64_t monoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t utcMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

Device::Device(SendFn send, const std::string& recordPath)
    : send_(std::move(send)), recordPath_(recordPath) {}

bool Device::send(uint8_t type, const Bytes& payload) { return send_(buildFrame(type, payload)); }

void Device::record(const FrameReader::Frame& f) {
    if (recordPath_.empty()) return;
    // Appended and closed per line, so a reader always sees whole lines.
    FILE* out = fopen(recordPath_.c_str(), "a");
    if (!out) return;
    fprintf(out, "{\"t\":%llu,\"type\":%d,\"len\":%zu,\"hex\":\"%s\"}\n",
            static_cast<unsigned long long>(monoMs()), f.type, f.payload.size(), toHex(f.payload).c_str());
    fclose(out);
}

void Device::onHostBytes(const uint8_t* data, size_t n) {
    for (const auto& f : reader_.add(data, n)) {
        record(f);
        if (f.type == 101) {
            ++heartbeats_;
            if (!silent_) {
                std::string now = std::to_string(utcMs());
                Bytes p(now.begin(), now.end());
                p.push_back(0);
                send(101, p);
            }
        }
    }
}

}  // namespace devsim
