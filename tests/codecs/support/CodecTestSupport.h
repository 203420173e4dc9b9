// Signals, speech and helpers shared by the codec and player tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "SoundFiles.h"
#include "TempDir.h"

namespace zent::test::codecs {

using zent::test::TempDir;

constexpr int kRate = 16000;

// Real speech at 16 kHz mono signed 16-bit. Made once per process.
inline const std::vector<int16_t>& speech16k() {
    static const std::vector<int16_t> pcm = [] {
        TempDir dir;
        return zent::test::speech16k("The quick brown fox jumps over the lazy dog near the river bank.",
                                     dir.path());
    }();
    return pcm;
}

inline std::vector<int16_t> silence(size_t samples) { return std::vector<int16_t>(samples, 0); }

// Keep amplitude within 32767, or peaks no longer fit the 16-bit cast.
inline std::vector<int16_t> tone(size_t samples, double hz, double amplitude = 12000.0) {
    std::vector<int16_t> s(samples);
    for (size_t i = 0; i < samples; ++i) {
        s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / kRate)));
    }
    return s;
}

// The same seed repeats the same samples on each call.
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
        // Signed, since lag may be negative: at -3, a[0] to a[2] have no partner and are skipped.
        long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(b.size())) continue;
        ab += a[i] * b[j];
        aa += a[i] * a[i];
        bb += b[j] * b[j];
    }
    // Dividing by both energies cancels volume, so a half-loud copy still scores about 1; silence
    // or no overlap gives 0.
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

inline std::vector<double> toDouble(const std::vector<int16_t>& s) { return {s.begin(), s.end()}; }

}  // namespace zent::test::codecs
