// Signals, speech and helpers shared by the codec and player tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.h"

extern char** environ;

namespace zent::test::codecs {

using zent::test::TempDir;

constexpr int kRate = 16000;

// Runs a program by argv (no shell) and returns its exit status, or -1.
inline int runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<int16_t> toSamples(const std::vector<char>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Real speech: espeak-ng, converted by sox to 16 kHz mono signed 16-bit. Made once per process.
inline const std::vector<int16_t>& speech16k() {
    static const std::vector<int16_t> pcm = [] {
        TempDir dir;
        const std::string wav = dir.path() + "/speech.wav";
        const std::string raw = dir.path() + "/speech.raw";
        if (runProgram({"espeak-ng", "-v", "en", "-s", "160", "-w", wav,
                        "The quick brown fox jumps over the lazy dog near the river bank."}) != 0) {
            throw std::runtime_error("espeak-ng failed");
        }
        if (runProgram({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                        raw}) != 0) {
            throw std::runtime_error("sox failed");
        }
        return toSamples(readFile(raw));
    }();
    return pcm;
}

inline std::vector<int16_t> silence(size_t samples) { return std::vector<int16_t>(samples, 0); }

inline std::vector<int16_t> tone(size_t samples, double hz, double amplitude = 12000.0) {
    std::vector<int16_t> s(samples);
    for (size_t i = 0; i < samples; ++i) {
        s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / kRate)));
    }
    return s;
}

inline std::vector<int16_t> noise(size_t samples, uint32_t seed = 7) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-20000, 20000);
    std::vector<int16_t> s(samples);
    for (auto& v : s) v = static_cast<int16_t>(dist(gen));
    return s;
}

// Normalised correlation of a[i] with b[i + lag] over the samples both have.
inline double correlation(const std::vector<double>& a, const std::vector<double>& b, long lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(b.size())) continue;
        ab += a[i] * b[j];
        aa += a[i] * a[i];
        bb += b[j] * b[j];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

inline std::vector<double> toDouble(const std::vector<int16_t>& s) { return {s.begin(), s.end()}; }

}  // namespace zent::test::codecs
