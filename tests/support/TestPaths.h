// Where a test finds the source tree (fixtures, scripts) and the built deliverables.
#pragma once

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace zent::test {

inline std::string testBinDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

inline std::string pathLine(int index) {
    std::ifstream in(testBinDir() + "/zent_paths.txt");
    std::string line;
    for (int i = 0; i <= index; ++i) {
        if (!std::getline(in, line)) throw std::runtime_error("zent_paths.txt is incomplete");
    }
    return line;
}

// The checkout's top folder.
inline std::string sourceDir() { return pathLine(0); }
// The folder that holds every deliverable (libraries, programs, tools).
inline std::string outDir() { return pathLine(1); }

}  // namespace zent::test
