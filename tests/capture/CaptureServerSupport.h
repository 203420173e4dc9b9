// Helpers of the capture tests against a real sound server: programs started in the background,
// a sink for the exported callbacks, and the analysis of captured tones and speech.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "EnvGuard.h"
#include "PulseServerFixture.h"
#include "TempDir.h"
#include "ToneAnalysis.h"

namespace capture_test {

using namespace std::chrono_literals;

using zent::test::TempDir;

// One variable set for the object's life, put back as it was after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) { env_.set(name, value); }

private:
    zent::test::EnvGuard env_;
};

// A program started in the background (no shell), its output discarded, ended by its own pid when
// the object goes: SIGINT lets parec and paplay flush what they hold; SIGKILL after 5 s.
class Background : public zent::test::ChildProcess {
public:
    explicit Background(const std::vector<std::string>& argv) : ChildProcess(argv, options()) {}
    bool running() const { return started(); }
    void stop() { end(); }

private:
    static zent::test::ChildOptions options() {
        zent::test::ChildOptions o;
        o.stdoutFile = "/dev/null";
        o.stopSignal = SIGINT;
        return o;
    }
};

inline std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<int16_t> toSamples(const std::vector<char>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
    return s;
}

// What reaches the exported callbacks.
class Sink {
public:
    static Sink& get() {
        static Sink* s = new Sink;
        return *s;
    }
    static void onPcm(const char* data, int length) {
        Sink& s = get();
        std::lock_guard lock(s.m_);
        s.bytes_.insert(s.bytes_.end(), data, data + length);
        if (length % 2) s.oddChunks_ = true;
        s.cv_.notify_all();
    }
    static void onError(int stream, long code, int status) {
        Sink& s = get();
        std::lock_guard lock(s.m_);
        s.errors_.emplace_back(stream, code, status);
    }
    void clear() {
        std::lock_guard lock(m_);
        bytes_.clear();
        errors_.clear();
        oddChunks_ = false;
    }
    std::vector<int16_t> samples() {
        std::lock_guard lock(m_);
        return toSamples(bytes_);
    }
    bool oddChunks() {
        std::lock_guard lock(m_);
        return oddChunks_;
    }
    std::vector<std::tuple<int, long, int>> errors() {
        std::lock_guard lock(m_);
        return errors_;
    }
    // Waits until pred(samples so far) holds.
    bool waitFor(const std::function<bool(const std::vector<int16_t>&)>& pred,
                 std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(m_);
        for (;;) {
            if (pred(toSamples(bytes_))) return true;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return pred(toSamples(bytes_));
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<char> bytes_;
    bool oddChunks_ = false;
    std::vector<std::tuple<int, long, int>> errors_;
};

// The longest stretch of 20 ms windows whose level is above `level` (a tone among silence).
inline std::vector<int16_t> longestLoudRun(const std::vector<int16_t>& s, double rate, double level = 2000) {
    size_t window = size_t(rate / 50);
    size_t bestStart = 0, bestLength = 0, start = 0;
    bool in = false;
    for (size_t w = 0; w * window + window <= s.size(); ++w) {
        double sum = 0;
        for (size_t i = 0; i < window; ++i) sum += double(s[w * window + i]) * s[w * window + i];
        bool loud = std::sqrt(sum / double(window)) > level;
        if (loud && !in) start = w * window;
        if (!loud && in && w * window - start > bestLength) {
            bestStart = start;
            bestLength = w * window - start;
        }
        in = loud;
    }
    size_t end = s.size() / window * window;
    if (in && end - start > bestLength) {
        bestStart = start;
        bestLength = end - start;
    }
    return std::vector<int16_t>(s.begin() + long(bestStart), s.begin() + long(bestStart + bestLength));
}

using zent::test::dominantFrequency;
using zent::test::rms;

// Where `fed` starts in `got` (by the best correlation of a probe from its loudest part), or -1.
inline long findSignal(const std::vector<int16_t>& got, const std::vector<int16_t>& fed) {
    const size_t probe = 800;
    if (fed.size() < probe * 2 || got.size() < probe) return -1;
    size_t at = 0;
    double loudest = 0;
    for (size_t i = 0; i + probe <= fed.size(); i += probe) {
        double e = 0;
        for (size_t k = 0; k < probe; ++k) e += double(fed[i + k]) * fed[i + k];
        if (e > loudest) {
            loudest = e;
            at = i;
        }
    }
    double best = 0;
    long bestOffset = -1;
    for (size_t j = 0; j + probe <= got.size(); ++j) {
        double dot = 0, energy = 0;
        for (size_t k = 0; k < probe; ++k) {
            dot += double(got[j + k]) * fed[at + k];
            energy += double(got[j + k]) * got[j + k];
        }
        double score = energy > 0 ? dot / std::sqrt(energy * loudest) : 0;
        if (score > best) {
            best = score;
            bestOffset = long(j) - long(at);
        }
    }
    return best > 0.99 ? bestOffset : -1;
}

// Polls until f() holds (the sound server reports changes asynchronously).
inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace capture_test
