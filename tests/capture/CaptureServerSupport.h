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
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureSink.h"
#include "ChildProcess.h"
#include "EnvGuard.h"
#include "Eventually.h"
#include "Files.h"
#include "PulseServerFixture.h"
#include "TempDir.h"
#include "ToneAnalysis.h"

namespace capture_test {

using namespace std::chrono_literals;

using zent::test::eventually;
using zent::test::readFile;
using zent::test::ScopedEnv;
using zent::test::TempDir;
using zent::test::toSamples;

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

// What reaches the exported callbacks.
using Sink = zent::test::CaptureSink;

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

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace capture_test
