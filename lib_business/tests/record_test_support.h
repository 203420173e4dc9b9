// Helpers shared by the recording tests.
#pragma once

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace recordtest {

// Local time now, formatted as the savers name their files and title lines.
inline std::string localNow(const char* format) {
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    char buf[64];
    strftime(buf, sizeof buf, format, &parts);
    return buf;
}

// Whether got equals golden where each "<T>" in golden stands for a time text shaped like
// `earliest` (digits where it has digits, its other characters as they are) that lies between
// earliest and latest, both read from the clock around the call. Each marker is matched on its
// own, so a minute, hour or day that turns during the call fails nothing.
inline bool matchesAroundNow(const std::string& got, const std::string& golden, const std::string& earliest,
                             const std::string& latest) {
    size_t at = 0;
    for (size_t pos = 0;;) {
        const size_t marker = golden.find("<T>", pos);
        const std::string fixed =
            golden.substr(pos, marker == std::string::npos ? std::string::npos : marker - pos);
        if (got.compare(at, fixed.size(), fixed) != 0) return false;
        at += fixed.size();
        if (marker == std::string::npos) return at == got.size();
        if (got.size() - at < earliest.size()) return false;
        const std::string t = got.substr(at, earliest.size());
        for (size_t i = 0; i < t.size(); ++i) {
            const bool digit = earliest[i] >= '0' && earliest[i] <= '9';
            if (digit ? !(t[i] >= '0' && t[i] <= '9') : t[i] != earliest[i]) return false;
        }
        if (t < earliest || t > latest) return false;
        at += t.size();
        pos = marker + 3;
    }
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace recordtest
