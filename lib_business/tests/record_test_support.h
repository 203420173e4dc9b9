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

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace recordtest
