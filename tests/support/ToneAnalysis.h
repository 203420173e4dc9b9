// Measures of a captured or decoded signal: its frequency (from zero crossings or by Goertzel) and
// its level. Samples of any arithmetic type, as a pointer and a count or as a contiguous container.
#pragma once

#include <cmath>
#include <cstddef>

namespace zent::test {

template <typename C>
concept SampleRange = requires(const C& c) {
    c.data();
    c.size();
};

// The power of one frequency over the samples (Goertzel).
template <typename T>
double goertzelPower(const T* s, size_t n, double hz, double rate) {
    const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = double(s[i]) + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between 100 Hz and 4 kHz, in steps of stepHz: unlike zero crossings, it
// holds across the short silences of a play-through and the noise of a codec.
template <typename T>
double dominantFrequency(const T* s, size_t n, double rate, double stepHz = 10) {
    double best = 0, bestHz = 0;
    for (double hz = 100; hz <= 4000; hz += stepHz) {
        const double power = goertzelPower(s, n, hz, rate);
        if (power > best) {
            best = power;
            bestHz = hz;
        }
    }
    return bestHz;
}
template <SampleRange C>
double dominantFrequency(const C& s, double rate, double stepHz = 10) {
    return dominantFrequency(s.data(), s.size(), rate, stepHz);
}

// Frequency from the rising zero crossings (a pure tone well above the window's resolution); 0 with
// fewer than two.
template <typename T>
double toneFrequency(const T* s, size_t n, double rate) {
    size_t first = 0, last = 0, count = 0;
    for (size_t i = 1; i < n; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    return count < 2 ? 0 : double(count - 1) * rate / double(last - first);
}
template <SampleRange C>
double toneFrequency(const C& s, double rate) {
    return toneFrequency(s.data(), s.size(), rate);
}

// Root mean square; 0 for no samples.
template <typename T>
double rms(const T* s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(s[i]) * double(s[i]);
    return n ? std::sqrt(sum / double(n)) : 0;
}
template <SampleRange C>
double rms(const C& s) {
    return rms(s.data(), s.size());
}

}  // namespace zent::test
