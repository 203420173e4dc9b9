// Small helpers shared by the log upload tests: files, a Python oracle, a program run.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "EnvGuard.h"
#include "Files.h"
#include "ProgramRun.h"
#include "TempDir.h"

extern char** environ;

namespace zent::test {

inline void writeBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Deterministic bytes that compress somewhat, like a log.
inline std::string sampleBytes(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (i % 7 == 0) ? static_cast<char>(x >> 24) : "INFO log line\n"[i % 14];
    }
    return s;
}

// Runs a Python 3 program with a file argument and returns its standard output.
inline std::string runPython(const std::string& program, const std::string& argPath) {
    TempDir dir;
    std::string script = dir.path() + "/oracle.py";
    writeBytes(script, program);
    const ProgramRun run = runProgram({"python3", script, argPath});
    if (!run.started) throw std::runtime_error("cannot start python3");
    std::string out = run.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Runs argv with only the given environment (plus PATH and the sanitizers' settings), feeding
// input and collecting both outputs; killed after a generous deadline. beforeExec, when given, runs
// in the child just before the program is started (it must be async-signal-safe).
inline ProgramRun runWithEnvironment(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& envIn, const std::string& input,
                                     void (*beforeExec)() = nullptr) {
    std::vector<std::string> env = envIn;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        for (const char* keep :
             {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="}) {
            if (v.rfind(keep, 0) == 0) env.push_back(v);
        }
    }
    RunOptions options;
    options.input = input;
    options.env = std::move(env);
    options.beforeExec = beforeExec;
    return runProgram(argv, options);
}

}  // namespace zent::test
